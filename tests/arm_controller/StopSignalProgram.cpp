// A program built on the component frame whose runtime can be made to stop
// on SIGINT only, as OpenRTM-aist 1.2's manager does: STOP_PROBE_RUNTIME=
// sigint-only puts SIGTERM back to its default action after the manager has
// started; sigint-ignored also leaves the process no SIGINT path at all.
// Its component prints each lifecycle step it reaches.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include <rtm/Manager.h>
#include <rtm/DataFlowComponentBase.h>

#include "ComponentFrame.h"

namespace
{
  const char* stopper_spec[] = {"implementation_id", "Stopper", "type_name", "Stopper", "category", "Test", ""};

  class Stopper : public RTC::DataFlowComponentBase
  {
  public:
    explicit Stopper(RTC::Manager* manager) : RTC::DataFlowComponentBase(manager) {}
    RTC::ReturnCode_t onActivated(RTC::UniqueId) override { return say("activated"); }
    RTC::ReturnCode_t onDeactivated(RTC::UniqueId) override { return say("deactivated"); }
    RTC::ReturnCode_t onFinalize() override { return say("finalized"); }

  private:
    RTC::ReturnCode_t say(const char* what)
    {
      std::cout << what << std::endl;
      return RTC::RTC_OK;
    }
  };

  void StopperInit(RTC::Manager* manager)
  {
    registerComponentFactory<Stopper>(manager, stopper_spec);
    manager->createComponent("Stopper");
  }
} // namespace

int main(int argc, char** argv)
{
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  const char* runtime = std::getenv("STOP_PROBE_RUNTIME");
  if (runtime && std::strncmp(runtime, "sigint-", 7) == 0)
    signal(SIGTERM, SIG_DFL);
  if (runtime && std::strcmp(runtime, "sigint-ignored") == 0)
    signal(SIGINT, SIG_IGN);
  manager->setModuleInitProc(StopperInit);
  manager->activateManager();
  std::cout << "ready" << std::endl;
  manager->runManager(false);
  return 0;
}
