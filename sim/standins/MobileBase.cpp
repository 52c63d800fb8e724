#include "MobileBase.h"

#include "ComponentFrame.h"
#include "StandinProfile.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

namespace
{
  // Wall-clock time of day with milliseconds, and seconds since the epoch,
  // so a reader can line the samples up with other processes' logs.
  std::string arrivalTime()
  {
    const auto now = std::chrono::system_clock::now();
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local;
    localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d (%lld.%03d)", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(ms % 1000), ms / 1000, static_cast<int>(ms % 1000));
    return text;
  }
} // namespace

MobileBase::MobileBase(RTC::Manager* manager)
  : RTC::DataFlowComponentBase(manager),
    m_velocityIn("velocity", m_velocity)
{
}

MobileBase::~MobileBase()
{
}

RTC::ReturnCode_t MobileBase::onInitialize()
{
  addInPort("velocity", m_velocityIn);
  return RTC::RTC_OK;
}

RTC::ReturnCode_t MobileBase::onExecute(RTC::UniqueId)
{
  // Every sample, not one per cycle: a command that is never shown would
  // hide a fault of the sender.
  while (m_velocityIn.isNew())
  {
    m_velocityIn.read();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%u.%09u", static_cast<unsigned>(m_velocity.tm.sec),
                  static_cast<unsigned>(m_velocity.tm.nsec));
    std::cout << "velocity vx " << m_velocity.data.vx << " vy " << m_velocity.data.vy << " va "
              << m_velocity.data.va << " at " << arrivalTime() << " tm " << stamp << std::endl;
  }
  return RTC::RTC_OK;
}

extern "C"
{
  void MobileBaseInit(RTC::Manager* manager)
  {
    static std::vector<const char*> profile = standin::profile("MobileBase", "Prints the velocity commands it is given");
    registerComponentFactory<MobileBase>(manager, profile.data());
  }
}
