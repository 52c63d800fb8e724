// A data port's type as OpenRTM-aist names it: the repository identifier of
// the record's TypeCode ("IDL:RTC/TimedShort:1.0"), taken through the Any
// insertion that omniORB generates with the record.
#ifndef RTM_DATATYPEID_H
#define RTM_DATATYPEID_H

#include <string>

#include <omniORB4/CORBA.h>

// omniORB declares each record's Any insertion at global scope, after this
// header may have been read; a carrier of the global namespace lets
// argument-dependent lookup find it at instantiation, whatever the include
// order of the component's headers.
template <class DataType>
struct rtm_DataTypeCarrier : CORBA::Any
{
};

namespace RTC
{
  template <class DataType>
  std::string repositoryIdOf()
  {
    rtm_DataTypeCarrier<DataType> any;
    const DataType sample = DataType();
    any <<= sample;
    CORBA::TypeCode_var type = any.type();
    return type->id();
  }
} // namespace RTC

#endif // RTM_DATATYPEID_H
