// InPort<T>: samples arrive CDR-encoded and are decoded into the bound value
// by read().
#ifndef RTM_INPORT_H
#define RTM_INPORT_H

#include <rtm/DataTypeId.h>
#include <rtm/InPortBase.h>

namespace RTC
{
  // omniORB checks a sequence length against the octets left with a 32-bit
  // product of length and element size, so a garbled length of 2^30 longs
  // passes and allocates 4 GiB before the decoding fails. The product is
  // checked in 64 bits here first.
  class CheckedInputStream : public cdrMemoryStream
  {
  public:
    CheckedInputStream(void* data, size_t length) : cdrMemoryStream(data, length) {}
    CORBA::Boolean checkInputOverrun(CORBA::ULong itemSize, CORBA::ULong nItems,
                                     omni::alignment_t align = omni::ALIGN_1) override
    {
      const unsigned long long left =
          static_cast<const char*>(pd_inb_end) - static_cast<const char*>(pd_inb_mkr);
      if (static_cast<unsigned long long>(itemSize) * nItems > left)
        return 0;
      return cdrMemoryStream::checkInputOverrun(itemSize, nItems, align);
    }
  };

  template <class DataType>
  class InPort : public InPortBase
  {
  public:
    // The buffer settings belong to each connection (inport.buffer.*), so
    // bufsize and the blocking arguments do not change them.
    InPort(const char* name, DataType& value, int bufsize = 64, bool read_block = false,
           bool write_block = false, int read_timeout = 0, int write_timeout = 0)
      : InPortBase(name, repositoryIdOf<DataType>().c_str()), m_value(value), m_scratch()
    {
      (void)bufsize;
      (void)read_block;
      (void)write_block;
      (void)read_timeout;
      (void)write_timeout;
    }
    virtual ~InPort() {}

    // True when a sample was decoded into the bound value.
    bool read() { return readNext(); }
    DataType& operator>>(DataType& rhs)
    {
      read();
      rhs = m_value;
      return m_value;
    }

  protected:
    virtual bool decode(const unsigned char* data, unsigned long length, bool little_endian)
    {
      try
      {
        CheckedInputStream stream(const_cast<unsigned char*>(data), length);
        stream.setByteSwapFlag(little_endian);
        // A sample that fails half way must not leave the value half written,
        // so it goes to the scratch record first. Kept between reads, its
        // sequences (and then the value's) are reused: a read allocates only
        // when a sample holds more elements than any before it.
        m_scratch <<= stream;
        m_value = m_scratch;
        return true;
      }
      catch (const CORBA::SystemException&)
      {
        return false;
      }
    }

  private:
    DataType& m_value;
    DataType m_scratch;
  };
} // namespace RTC

#endif // RTM_INPORT_H
