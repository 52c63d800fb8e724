// Arbitrary text as a manager's rtc.conf, read the way `-f FILE` reads it,
// and the values the manager parses further: the preconnect entries with
// their connector options. A bad file or entry gives one error line and no
// manager; a good file gives a manager whose every key reads back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Internal.h"

namespace
{
  bool oneLine(const std::string& error)
  {
    return !error.empty() && error.find('\n') == std::string::npos;
  }

  void parseEntries(const std::string& list)
  {
    for (const std::string& entry : rtm_internal::splitList(list))
    {
      rtm_internal::Preconnect preconnect;
      std::string error;
      if (!rtm_internal::parsePreconnect(entry, preconnect, error))
      {
        if (!oneLine(error))
          std::abort();
        continue;
      }
      if (preconnect.to.empty())
        std::abort();
      rtm_internal::ConnectorOptions options;
      if (!rtm_internal::ConnectorOptions::parse(preconnect.options, options, error) && !oneLine(error))
        std::abort();
    }
  }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // The ORB is started once per process, by the first manager: with fixed
  // options, so that no input chooses them.
  std::string error;
  RTC::Manager* first = rtm_internal::ManagerCore::create(
      {{"corba.endpoints", "127.0.0.1:"}}, "", false, true, error);
  if (first == nullptr)
    std::abort();
  delete first;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const std::string text(reinterpret_cast<const char*>(data), size);
  // ORB options would only reach an ORB that is already running.
  if (text.find("corba") != std::string::npos)
    return 0;
  const int fd = ::memfd_create("rtc.conf", 0);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size))
    std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  std::string error;
  RTC::Manager* manager = rtm_internal::ManagerCore::create({}, path, false, true, error);
  ::close(fd);
  if (manager == nullptr)
  {
    if (!oneLine(error))
      std::abort();
    return 0;
  }
  coil::Properties& config = manager->getConfig();
  for (const std::string& key : config.propertyNames())
  {
    if (key.empty())
      std::abort();
    config.getProperty(key);
  }
  parseEntries(config.getProperty("manager.components.preconnect"));
  delete manager;
  return 0;
}
