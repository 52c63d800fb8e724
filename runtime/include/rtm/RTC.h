// Basic definitions shared by every runtime header.
#ifndef RTM_RTC_H
#define RTM_RTC_H

#include <omniORB4/CORBA.h>

#ifndef DLL_EXPORT
#  ifdef _WIN32
#    define DLL_EXPORT __declspec(dllexport)
#  else
#    define DLL_EXPORT
#  endif
#endif

namespace RTC
{
  enum ReturnCode_t
  {
    RTC_OK,
    RTC_ERROR,
    BAD_PARAMETER,
    UNSUPPORTED,
    OUT_OF_RESOURCES,
    PRECONDITION_NOT_MET
  };

  typedef CORBA::ULong ExecutionContextHandle_t;
  typedef ExecutionContextHandle_t UniqueId;
} // namespace RTC

#endif // RTM_RTC_H
