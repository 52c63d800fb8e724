// A fixture component whose one OutPort "out" claims the data type T but
// sends only the time stamp, so the receiving InPort cannot decode the
// sample: the stand-in for a peer that sends a malformed sample.
#ifndef UNREADABLE_SENDER_H
#define UNREADABLE_SENDER_H

#include <ComponentFrame.h>

#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataOutPort.h>

#include <omniORB4/CORBA.h>

template <class T>
class UnreadableSender : public RTC::DataFlowComponentBase
{
public:
  explicit UnreadableSender(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager), m_out(), m_outOut("out", m_out)
  {
  }

  RTC::ReturnCode_t onInitialize() override
  {
    addOutPort("out", m_outOut);
    return RTC::RTC_OK;
  }

  bool send() { return m_outOut.write(); }

private:
  class TruncatedOut : public RTC::OutPort<T>
  {
  public:
    TruncatedOut(const char* name, T& value) : RTC::OutPort<T>(name, value) {}

  protected:
    void encode(cdrMemoryStream& stream, const void* value) override
    {
      static_cast<const T*>(value)->tm >>= stream;
    }
  };

  T m_out;
  TruncatedOut m_outOut;
};

template <class T>
void unreadableSenderInit(RTC::Manager* manager)
{
  static const char* spec[] = {
    "implementation_id", "UnreadableSender", "type_name", "UnreadableSender", "description", "fixture",
    "version", "1.0.0", "vendor", "test", "category", "test", "activity_type", "PERIODIC",
    "kind", "DataFlowComponent", "max_instance", "1", "language", "C++", "lang_type", "compile", ""};
  registerComponentFactory<UnreadableSender<T>>(manager, spec);
}

#endif // UNREADABLE_SENDER_H
