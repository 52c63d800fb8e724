// A manager program for the runtime's process tests: components come from
// modules and the manager's own keys. It prints the configuration keys named
// in PROBE_KEYS, loads PROBE_LOAD ("file:function") with Manager::load, lists
// its components, says "ready" and serves until a signal.
#include <cstdlib>
#include <iostream>

#include <rtm/Manager.h>

#include "Internal.h"

int main(int argc, char** argv)
{
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  manager->activateManager();
  if (const char* load = std::getenv("PROBE_LOAD"))
  {
    const std::string text = load;
    const std::size_t colon = text.find(':');
    const RTC::ReturnCode_t r = manager->load(text.substr(0, colon), text.substr(colon + 1));
    std::cout << "load " << (r == RTC::RTC_OK ? "ok" : "failed") << std::endl;
  }
  if (const char* keys = std::getenv("PROBE_KEYS"))
    for (const std::string& key : rtm_internal::splitList(keys))
      std::cout << key << "=" << manager->getConfig().getProperty(key) << std::endl;
  for (RTC::RTObject_impl* c : manager->getComponents())
  {
    rtm_internal::ComponentState& s = c->state();
    std::cout << "component " << s.instance_name << " " << rtm_internal::stateName(s.state) << " rate " << s.rate;
    for (const rtm_internal::Parameter& p : s.parameters)
      if (p.name == "name")
        std::cout << " name " << p.value;
    std::cout << std::endl;
  }
  std::cout << "ready" << std::endl;
  manager->runManager(false);
  return 0;
}
