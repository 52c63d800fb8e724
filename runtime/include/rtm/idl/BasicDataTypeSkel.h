// The standard data types, as generated from BasicDataType.idl.
#ifndef RTM_IDL_BASICDATATYPESKEL_H
#define RTM_IDL_BASICDATATYPESKEL_H

#include <BasicDataType.hh>

#endif
