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

  template <class _Delete>
  void Delete(RTObject_impl* rtc)
  {
    delete rtc;
  }
} // namespace RTC

#endif // RTM_FACTORY_H
