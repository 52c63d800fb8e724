// rtcd: the manager daemon. Hosts the modules and components that its
// configuration names (manager.modules.preload, manager.components.precreate),
// makes the preconnect and preactivation entries, and serves until SIGINT or
// SIGTERM.
#include <rtm/Manager.h>

int main(int argc, char** argv)
{
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  if (!manager)
    return 1;
  // A module that does not load has had its line; the others serve on.
  manager->activateManager();
  manager->runManager(false);
  return 0;
}
