// The manager: configuration, factories, components, modules, shutdown.
#ifndef RTM_MANAGER_H
#define RTM_MANAGER_H

#include <string>
#include <vector>

#include <coil/Properties.h>
#include <rtm/Factory.h>
#include <rtm/RTC.h>
#include <rtm/RTObject.h>

namespace rtm_internal
{
  class ManagerCore;
}

namespace RTC
{
  class Manager
  {
  public:
    typedef void (*ModuleInitProc)(Manager* manager);

    // Reads the options (-f FILE, -o "key: value"), starts the ORB; a bad
    // option ends the process with status 1.
    static Manager* init(int argc, char** argv);
    static Manager& instance();

    void setModuleInitProc(ModuleInitProc proc);
    // Loads the preloaded modules, runs the module init procedure, then
    // precreate, preconnect and preactivation.
    bool activateManager();
    // Serves until SIGINT or SIGTERM (or shutdown()); with no_block, returns
    // at once and the signal still shuts the process down.
    void runManager(bool no_block = false);
    void shutdown();

    ReturnCode_t load(const std::string& fname, const std::string& initfunc);
    bool registerFactory(coil::Properties& profile, RtcNewFunc new_func, RtcDeleteFunc delete_func);
    // "Type" or "Type?conf.default.X=v&..."; null on failure.
    RTObject_impl* createComponent(const char* comp_args);
    void deleteComponent(const char* instance_name);
    RTObject_impl* getComponent(const char* instance_name);
    std::vector<RTObject_impl*> getComponents();

    coil::Properties& getConfig();
    CORBA::ORB_ptr getORB();
    PortableServer::POA_ptr getPOA();
    PortableServer::POAManager_ptr getPOAManager();

    rtm_internal::ManagerCore& core();
    ~Manager();

  private:
    friend class rtm_internal::ManagerCore;
    Manager();
    Manager(const Manager&);
    Manager& operator=(const Manager&);
    rtm_internal::ManagerCore* m_core;
  };
} // namespace RTC

#endif // RTM_MANAGER_H
