// The type-independent half of an OutPort: its connections.
#ifndef RTM_OUTPORTBASE_H
#define RTM_OUTPORTBASE_H

#include <rtm/PortBase.h>

class cdrMemoryStream;

namespace rtm_internal
{
  struct OutPortCore;
}

namespace RTC
{
  class OutPortBase : public PortBase
  {
  public:
    // data_type: the repository identifier of the port's record.
    OutPortBase(const char* name, const char* data_type);
    virtual ~OutPortBase();
    rtm_internal::OutPortCore& core();

  protected:
    // Encodes *value into the stream, whose byte order is already set.
    virtual void encode(cdrMemoryStream& stream, const void* value) = 0;
    // Delivers *value to every connection; false with no connection or when
    // any connection refused it.
    bool writeValue(const void* value);

  private:
    rtm_internal::OutPortCore* m_core;
  };
} // namespace RTC

#endif // RTM_OUTPORTBASE_H
