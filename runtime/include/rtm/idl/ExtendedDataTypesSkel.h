// The extended standard data types, as generated from ExtendedDataTypes.idl.
#ifndef RTM_IDL_EXTENDEDDATATYPESSKEL_H
#define RTM_IDL_EXTENDEDDATATYPESSKEL_H

#include <rtm/idl/BasicDataTypeSkel.h>
#include <ExtendedDataTypes.hh>

#endif
