// OutPort<T>: write() encodes the value for each connection in its byte order.
#ifndef RTM_OUTPORT_H
#define RTM_OUTPORT_H

#include <rtm/DataTypeId.h>
#include <rtm/OutPortBase.h>

namespace RTC
{
  template <class DataType>
  class OutPort : public OutPortBase
  {
  public:
    OutPort(const char* name, DataType& value)
      : OutPortBase(name, repositoryIdOf<DataType>().c_str()), m_value(value)
    {
    }
    virtual ~OutPort() {}

    virtual bool write(DataType& value) { return writeValue(&value); }
    bool write() { return write(m_value); }
    bool operator<<(DataType& value) { return write(value); }

  protected:
    virtual void encode(cdrMemoryStream& stream, const void* value)
    {
      *static_cast<const DataType*>(value) >>= stream;
    }

  private:
    DataType& m_value;
  };
} // namespace RTC

#endif // RTM_OUTPORT_H
