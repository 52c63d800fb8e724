// Template parts of the test host's probes (included by Host.h).
#ifndef RTM_TESTING_HOSTPROBES_H
#define RTM_TESTING_HOSTPROBES_H

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <rtm/OutPort.h>

namespace rtmtest
{
  namespace detail
  {
    // Receives the CDR octets of each sample an OutPort writes.
    class SampleSink
    {
    public:
      virtual ~SampleSink() {}
      virtual bool push(const unsigned char* data, std::size_t length, bool little_endian) = 0;
    };

    // Each returns the connection's id; they throw std::runtime_error when
    // the port is unknown, of another type, or the options are bad.
    std::string attachWriter(Host& host, RTC::OutPortBase& probe, const std::string& inport,
                             const std::string& options);
    std::string attachReader(Host& host, const std::string& data_type, std::shared_ptr<SampleSink> sink,
                             const std::string& outport, const std::string& options);
    // Ends the connection if the hosted component is still there.
    void detach(Host& host, const std::string& port, const std::string& id);

    // One sample from the octets a SampleSink receives; false when they do
    // not decode as T.
    template <class T>
    bool decodeSample(const unsigned char* data, std::size_t length, bool little_endian, T& sample)
    {
      try
      {
        cdrMemoryStream stream(const_cast<unsigned char*>(data), length);
        stream.setByteSwapFlag(little_endian);
        sample <<= stream;
        return true;
      }
      catch (const CORBA::SystemException&)
      {
        return false;
      }
    }

    template <class T>
    class Collector : public SampleSink
    {
    public:
      bool push(const unsigned char* data, std::size_t length, bool little_endian) override
      {
        T sample;
        if (!decodeSample(data, length, little_endian, sample))
          return false;
        std::lock_guard<std::mutex> lock(mutex);
        samples.push_back(sample);
        return true;
      }
      std::mutex mutex;
      std::vector<T> samples;
    };
  } // namespace detail

  template <class T>
  struct ProbeWriter<T>::Impl
  {
    Host& host;
    std::string inport;
    T value;
    RTC::OutPort<T> port;
    std::string id;
    Impl(Host& h, const std::string& in) : host(h), inport(in), value(), port("probe", value) {}
  };

  template <class T>
  ProbeWriter<T>::ProbeWriter(Host& host, const std::string& inport, const std::string& options)
    : impl_(new Impl(host, inport))
  {
    impl_->id = detail::attachWriter(host, impl_->port, inport, options);
  }

  template <class T>
  ProbeWriter<T>::~ProbeWriter()
  {
    detail::detach(impl_->host, impl_->inport, impl_->id);
  }

  template <class T>
  bool ProbeWriter<T>::write(const T& sample)
  {
    impl_->value = sample;
    return impl_->port.write(impl_->value);
  }

  template <class T>
  struct ProbeReader<T>::Impl
  {
    Host& host;
    std::string outport;
    std::shared_ptr<detail::Collector<T>> collector;
    std::string id;
  };

  template <class T>
  ProbeReader<T>::ProbeReader(Host& host, const std::string& outport, const std::string& options)
    : impl_(new Impl{host, outport, std::make_shared<detail::Collector<T>>(), ""})
  {
    impl_->id = detail::attachReader(host, RTC::repositoryIdOf<T>(), impl_->collector, outport, options);
  }

  template <class T>
  ProbeReader<T>::~ProbeReader()
  {
    detail::detach(impl_->host, impl_->outport, impl_->id);
  }

  template <class T>
  std::vector<T> ProbeReader<T>::take()
  {
    std::lock_guard<std::mutex> lock(impl_->collector->mutex);
    std::vector<T> out;
    out.swap(impl_->collector->samples);
    return out;
  }

  template <class T>
  std::size_t ProbeReader<T>::count()
  {
    std::lock_guard<std::mutex> lock(impl_->collector->mutex);
    return impl_->collector->samples.size();
  }
} // namespace rtmtest

#endif // RTM_TESTING_HOSTPROBES_H
