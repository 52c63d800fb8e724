// Program frame of the stand-ins: the component frame's start-up, with the
// stand-in's own options taken off the command line before the manager
// sees the rest.
#ifndef STANDIN_MAIN_H
#define STANDIN_MAIN_H

#include <rtm/Manager.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace standin
{
  struct Frame
  {
    const char* type;
    void (*registration)(RTC::Manager*);
  };

  inline const Frame*& current()
  {
    static const Frame* frame = nullptr;
    return frame;
  }

  inline void moduleInit(RTC::Manager* manager)
  {
    current()->registration(manager);
    if (manager->createComponent(current()->type) == nullptr)
    {
      std::cerr << "Component create failed." << std::endl;
      std::abort();
    }
  }

  // Runs the manager with args (argv[0] first) until it shuts down.
  inline int run(const Frame& frame, std::vector<char*> args)
  {
    current() = &frame;
    int argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    RTC::Manager* manager = RTC::Manager::init(argc, args.data());
    manager->setModuleInitProc(moduleInit);
    manager->activateManager();
    manager->runManager(false);
    return 0;
  }
} // namespace standin

#endif // STANDIN_MAIN_H
