// Component factories: what registerFactory takes.
#ifndef RTM_FACTORY_H
#define RTM_FACTORY_H

namespace RTC
{
  class Manager;
  class RTObject_impl;

  typedef RTObject_impl* (*RtcNewFunc)(Manager* manager);
  typedef void (*RtcDeleteFunc)(RTObject_impl* rtc);

  template <class _New>
  RTObject_impl* Create(Manager* manager)
  {
    return new _New(manager);
  }

  // Deleted as the component class, which is complete where this is
  // instantiated; RTObject_impl may not be complete here.
  template <class _Delete>
  void Delete(RTObject_impl* rtc)
  {
    delete static_cast<_Delete*>(rtc);
  }
} // namespace RTC

#endif // RTM_FACTORY_H
