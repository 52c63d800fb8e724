// One log of the writes of several output ports, in the order in which the
// ports delivered them. Each probe sees only its own port, so the order of
// writes across ports is visible only here.
#ifndef WRITE_LOG_H
#define WRITE_LOG_H

#include <rtm_testing/Host.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

class WriteLog
{
public:
  // Logs every sample that `outport` ("Instance.port") writes as its port
  // name, followed by the value that `describe` gives for it.
  template <class T>
  void watch(rtmtest::Host& host, const std::string& outport, std::string (*describe)(const T&))
  {
    const std::string port = outport.substr(outport.find('.') + 1);
    rtmtest::detail::attachReader(host, RTC::repositoryIdOf<T>(), std::make_shared<Sink<T>>(entries_, port, describe),
                                  outport, "");
  }

  // The writes logged since the last call.
  std::vector<std::string> take()
  {
    std::lock_guard<std::mutex> lock(entries_->mutex);
    std::vector<std::string> taken;
    taken.swap(entries_->lines);
    return taken;
  }

private:
  struct Entries
  {
    std::mutex mutex;
    std::vector<std::string> lines;
  };

  template <class T>
  class Sink : public rtmtest::detail::SampleSink
  {
  public:
    Sink(std::shared_ptr<Entries> entries, const std::string& port, std::string (*describe)(const T&))
      : entries_(entries), port_(port), describe_(describe)
    {
    }

    bool push(const unsigned char* data, std::size_t length, bool little_endian) override
    {
      T sample;
      if (!rtmtest::detail::decodeSample(data, length, little_endian, sample))
        return false;
      std::lock_guard<std::mutex> lock(entries_->mutex);
      entries_->lines.push_back(port_ + " " + describe_(sample));
      return true;
    }

  private:
    std::shared_ptr<Entries> entries_;
    std::string port_;
    std::string (*describe_)(const T&);
  };

  std::shared_ptr<Entries> entries_ = std::make_shared<Entries>();
};

inline std::string shortValue(const RTC::TimedShort& sample)
{
  return std::to_string(sample.data);
}

#endif // WRITE_LOG_H
