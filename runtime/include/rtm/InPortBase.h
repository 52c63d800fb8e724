// The type-independent half of an InPort: its connections, each with its
// own ring buffer of CDR-encoded samples.
#ifndef RTM_INPORTBASE_H
#define RTM_INPORTBASE_H

#include <rtm/PortBase.h>

namespace rtm_internal
{
  struct InPortCore;
}

namespace RTC
{
  class InPortBase : public PortBase
  {
  public:
    // data_type: the repository identifier of the port's record.
    InPortBase(const char* name, const char* data_type);
    virtual ~InPortBase();

    // True when some connection holds a sample not read yet.
    bool isNew();
    bool isEmpty();
    rtm_internal::InPortCore& core();

  protected:
    // Decodes one sample into the port's value; false when it does not decode.
    virtual bool decode(const unsigned char* data, unsigned long length, bool little_endian) = 0;
    // The next sample, or the last one again when the buffers are empty and
    // the policy is readback; false when there is nothing to read.
    bool readNext();

  private:
    rtm_internal::InPortCore* m_core;
  };
} // namespace RTC

#endif // RTM_INPORTBASE_H
