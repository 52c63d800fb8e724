// The manager: options and rtc.conf, the ORB, factories, components,
// modules, preconnect and preactivation, signals and shutdown.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <rtm/Manager.h>

#include "Internal.h"
#include "remote/Remote.h"

namespace rtm_internal
{
  namespace
  {
    // Guards the start of the ORB and g_current. The signal watcher holds it while it uses the
    // current manager, and ~Manager takes it before the core is deleted, so a signal cannot reach
    // a core that is being freed.
    std::mutex g_process_mutex;
    CORBA::ORB_var g_orb;
    PortableServer::POA_var g_poa;
    // Set by each successful create, so the newest manager is the current one. ~Manager clears it
    // only if it still points to itself.
    RTC::Manager* g_current = nullptr;

    // The manager's defaults, with OpenRTM-aist 1.2's meaning.
    const char* kDefaults[] = {
      "naming.enable", "YES",
      "naming.formats", "%h.host_cxt/%n.rtc",
      "corba.nameservers", "localhost",
      "exec_cxt.periodic.rate", "1000",
      "manager.modules.load_path", "./",
      "logger.enable", "YES",
      "logger.log_level", "INFO",
      "manager.name", "manager",
      ""};

    // "key: value" or "key = value"; false when the line has no key.
    bool splitEntry(const std::string& line, std::string& key, std::string& value)
    {
      // The first of either sign splits the line, so a value may hold more of them:
      // "corba.nameservers: localhost:2809" gives the value "localhost:2809".
      std::size_t sep = line.find_first_of(":=");
      if (sep == std::string::npos)
        return false;
      key = trim(line.substr(0, sep));
      value = trim(line.substr(sep + 1));
      if (key.empty())
        return false;
      // A blank inside the key marks plain text rather than an entry, so "some words: x" is
      // refused.
      for (char c : key)
        if (std::isspace(static_cast<unsigned char>(c)))
          return false;
      return true;
    }

    // An rtc.conf: "key: value" lines, "#" comments, a trailing backslash
    // continues the line.
    bool readConf(const std::string& file, Options& out, std::string& error)
    {
      std::ifstream in(file);
      if (!in)
      {
        error = "cannot read the configuration file " + file;
        return false;
      }
      std::string line, logical;
      // first keeps the number of the physical line where the logical line began, so an error in a
      // continued entry points at its start.
      int number = 0, first = 0;
      while (std::getline(in, line))
      {
        ++number;
        // getline leaves the '\r' of a CRLF file in place, and it would hide a trailing backslash
        // from the test below.
        if (!line.empty() && line.back() == '\r')
          line.pop_back();
        if (logical.empty())
          first = number;
        // A continued line goes on without its leading blanks.
        const std::string part = logical.empty() ? line : line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
        // "a: 1," ending in a backslash, followed by "  2", becomes the one entry "a: 1,2".
        if (!part.empty() && part.back() == '\\')
        {
          logical += part.substr(0, part.size() - 1);
          continue;
        }
        logical += part;
        std::string text = trim(logical);
        logical.clear();
        // Comments are recognised only after joining, so a comment that ends in a backslash takes
        // the next line with it.
        if (text.empty() || text[0] == '#' || text[0] == '!')
          continue;
        std::string key, value;
        if (!splitEntry(text, key, value))
        {
          error = file + ":" + std::to_string(first) + ": malformed line '" + text + "' (expected key: value)";
          return false;
        }
        out.emplace_back(key, value);
      }
      // The file ended while a continuation was still open. Blank leftovers are ignored, but real
      // text is an error rather than a half-read entry.
      if (!trim(logical).empty())
      {
        error = file + ":" + std::to_string(first) + ": the last line ends in a continuation";
        return false;
      }
      return true;
    }

    // Entries are set in order, so of two with the same key the later one is set last.
    void applyOptions(coil::Properties& config, const Options& options)
    {
      for (const auto& kv : options)
        config.setProperty(kv.first, kv.second);
    }

    // Signals: a byte down a pipe, read by the watcher thread.
    int g_signal_pipe[2] = {-1, -1};

    // Runs in signal context, where locks and allocation are not allowed. It therefore only calls
    // write(), which is async-signal-safe, and leaves the shutdown itself to the watcher thread.
    void onSignal(int sig)
    {
      const unsigned char byte = static_cast<unsigned char>(sig);
      ssize_t ignored = write(g_signal_pipe[1], &byte, 1);
      (void)ignored;
    }

    // Completes a bare endpoint for the ORB: ":2810" becomes "giop:tcp::2810", while one that
    // starts with "giop:" passes unchanged.
    std::string endpointArg(const std::string& endpoint)
    {
      if (endpoint.find("giop:") == 0)
        return endpoint;
      return "giop:tcp:" + endpoint;
    }
  } // namespace

  PortableServer::POA_ptr processPOA() { return g_poa.in(); }
  CORBA::ORB_ptr processORB() { return g_orb.in(); }

  CORBA::ORB_ptr startORB(const coil::Properties& config, std::string& error)
  {
    // Held over the whole start, so two managers created at once cannot both initialise the ORB.
    std::lock_guard<std::mutex> lock(g_process_mutex);
    // Once the ORB runs, the corba.* settings of a later manager no longer influence it.
    if (!CORBA::is_nil(g_orb))
      return g_orb.in();
    // ORB_init takes argv[0] as the program name, so the real arguments start at the second place.
    std::vector<std::string> args{"rtm"};
    // The text is split at white space, so no single argument can contain a blank. Arguments from
    // the command line follow those from the configuration.
    std::istringstream corba_args(config.getProperty("corba.args") + " " +
                                  config.getProperty("corba.args.command_line"));
    for (std::string a; corba_args >> a;)
      args.push_back(a);
    std::vector<std::string> endpoints = splitList(config.getProperty("corba.endpoints"));
    for (const std::string& e : splitList(config.getProperty("corba.endpoint")))
      endpoints.push_back(e);
    for (const std::string& e : endpoints)
    {
      args.push_back("-ORBendPoint");
      args.push_back(endpointArg(e));
    }
    // ORB_init wants writable char pointers. They point into the strings of args, so args must not
    // grow or change from here on.
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(&a[0]);
    // Counted before the closing null pointer is added, as argc does not include it.
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    try
    {
      g_orb = CORBA::ORB_init(argc, argv.data());
      CORBA::Object_var object = g_orb->resolve_initial_references("RootPOA");
      g_poa = PortableServer::POA::_narrow(object.in());
      // A POAManager starts in the holding state, where incoming requests are queued. Without
      // activate() no servant would ever answer.
      PortableServer::POAManager_var poa_manager = g_poa->the_POAManager();
      poa_manager->activate();
    }
    catch (const CORBA::Exception& e)
    {
      error = std::string("the ORB did not start (") + e._name() + ")";
      // Back to nil, so callers see the failure and a later call tries the start again.
      g_orb = CORBA::ORB::_nil();
      return CORBA::ORB::_nil();
    }
    return g_orb.in();
  }

  // manager is filled in by createComponent after the constructor has returned and before
  // onInitialize, so this must not be used from a component's constructor.
  ManagerCore& managerOf(RTC::RTObject_impl* component) { return *component->state().manager; }

  // The defaults go in first, so what create applies afterwards overrides them and an unset key
  // still has a value.
  ManagerCore::ManagerCore(RTC::Manager& o, bool h) : owner(o), host(h), config(kDefaults) {}

  // The hooks share ownership of the remote runtime. Clearing them lets go of it while the orb and
  // poa members still exist. After shutdownAll they are empty already.
  ManagerCore::~ManagerCore()
  {
    created_hooks.clear();
    destroying_hooks.clear();
    remote_preconnect = nullptr;
    remote_preactivate = nullptr;
    shutdown_hook = nullptr;
  }

  RTC::Manager* ManagerCore::create(const Options& options, const std::string& conf_file, bool read_default_file,
                                    bool host, std::string& error)
  {
    Options file_options;
    // A file that was asked for by name must be readable, or creation fails. The default rtc.conf
    // in the working directory is optional, but if it is there it must parse.
    if (!conf_file.empty())
    {
      if (!readConf(conf_file, file_options, error))
        return nullptr;
    }
    else if (read_default_file && access("rtc.conf", R_OK) == 0)
    {
      if (!readConf("rtc.conf", file_options, error))
        return nullptr;
    }
    RTC::Manager* manager = new RTC::Manager();
    manager->m_core = new ManagerCore(*manager, host);
    ManagerCore& core = *manager->m_core;
    // The order sets the precedence: defaults, then file, then options. With a rate of 1000 by
    // default, 500 in the file and 200 as an option, 200 counts.
    applyOptions(core.config, file_options);
    applyOptions(core.config, options);
    // Comes after both, so neither the file nor an option can switch naming on in a test host.
    if (host)
      core.config.setProperty("naming.enable", "NO");
    // The core holds a reference of its own, because its _var releases it on destruction and g_orb
    // must keep the one it has.
    core.orb = CORBA::ORB::_duplicate(startORB(core.config, error));
    if (CORBA::is_nil(core.orb))
    {
      // ~Manager also shuts down and deletes the core that was attached above.
      delete manager;
      return nullptr;
    }
    core.poa = PortableServer::POA::_duplicate(g_poa.in());
    {
      std::lock_guard<std::mutex> lock(g_process_mutex);
      g_current = manager;
    }
    if (!host)
    {
      // The runtime reads settings through this callback at the time it asks, straight from the
      // core's config. The core must therefore outlive the runtime.
      auto remote = std::make_shared<rtm_remote::RemoteRuntime>(
        core.orb.in(), core.poa.in(),
        [&core](const std::string& key, const std::string& def) { return core.config.getProperty(key, def); },
        std::cerr);
      // Each of these hooks holds a shared pointer, and together they keep the runtime alive. It
      // has no other owner here once this block ends.
      core.created_hooks.push_back(
        [remote](RTC::RTObject_impl* c) { remote->componentCreated(makeCoreAdapter(c)); });
      core.destroying_hooks.push_back(
        [remote](RTC::RTObject_impl* c) { remote->componentDestroyed(c->getInstanceName()); });
      core.remote_preconnect = [remote](const std::string& entry) { return remote->preconnect(entry); };
      core.remote_preactivate = [remote](const std::string& entry) { return remote->preactivate(entry); };
      // The shutdown hook holds only a weak pointer. It does not prolong the runtime's life and
      // does nothing if the runtime has gone.
      std::weak_ptr<rtm_remote::RemoteRuntime> weak = remote;
      core.shutdown_hook = [weak] {
        if (auto r = weak.lock())
          r->shutdown();
      };

      // The pipe, the handlers and the watcher are set up once per process, and later managers use
      // them too. If pipe() fails, no handler is installed and the signals keep their former
      // effect.
      if (g_signal_pipe[0] < 0 && pipe(g_signal_pipe) == 0)
      {
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        // Whichever manager is current when the signal comes shuts down.
        // With none (a program that ended its manager), the signal does what
        // it would have done.
        std::thread([] {
          while (true)
          {
            unsigned char sig = 0;
            const ssize_t n = read(g_signal_pipe[0], &sig, 1);
            // A read interrupted by a signal is no error, so the watcher waits again. On any other
            // failure or end of file it stops.
            if (n < 0 && errno == EINTR)
              continue;
            if (n <= 0)
              return;
            // Kept until the request is made, which only sets a flag and wakes waiters, so the
            // lock is not held during the shutdown itself.
            std::lock_guard<std::mutex> lock(g_process_mutex);
            if (g_current && !g_current->core().host)
              g_current->core().requestShutdown();
            else
            {
              // The handler must go first, or raise() would only put another byte into the pipe
              // and this loop would go round again.
              signal(sig, SIG_DFL);
              raise(sig);
            }
          }
        }).detach();
      }
    }
    return manager;
  }

  // Only records the wish and returns, so it can be called from a component callback or the
  // watcher. The work is done by the thread that waits in runManager.
  void ManagerCore::requestShutdown()
  {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    shutdown_requested_ = true;
    shutdown_cv_.notify_all();
  }

  void ManagerCore::waitForShutdown()
  {
    std::unique_lock<std::mutex> lock(shutdown_mutex_);
    // The predicate covers spurious wakeups and also a request made before the wait began, which
    // would otherwise be missed.
    shutdown_cv_.wait(lock, [this] { return shutdown_requested_; });
  }

  std::string ManagerCore::newConnectionId()
  {
    // Gives "local1", "local2" and so on. The counter is atomic, so two threads connecting at once
    // get different ids.
    return "local" + std::to_string(next_id_++);
  }

  // Takes the registry mutex, which is not recursive, so it must not be called with that mutex
  // held. A component appears here only after its onInitialize succeeded.
  RTC::RTObject_impl* ManagerCore::find(const std::string& instance)
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (RTC::RTObject_impl* c : components)
      if (c->state().instance_name == instance)
        return c;
    return nullptr;
  }

  namespace
  {
    // Keys under prefix ("Category.Type.") with the prefix taken off.
    void collect(const coil::Properties& config, const std::string& prefix, coil::Properties& out)
    {
      // With the prefix "demo.Motor." the key "demo.Motor.gain" is stored as "gain". The size test
      // drops a key that is nothing but the prefix.
      for (const std::string& key : config.propertyNames())
        if (key.compare(0, prefix.size(), prefix) == 0 && key.size() > prefix.size())
          out.setProperty(key.substr(prefix.size()), config.getProperty(key));
    }

    // One deployment level: its config_file first, its direct keys over it.
    void levelProperties(const coil::Properties& config, const std::string& prefix, const std::string& who,
                         coil::Properties& out)
    {
      coil::Properties direct;
      collect(config, prefix, direct);
      const std::string file = direct.getProperty("config_file");
      if (!file.empty())
      {
        // Entries are gathered apart and applied only if the whole file was read, so a file with
        // an error in the middle contributes nothing.
        Options entries;
        std::string error;
        if (readConf(file, entries, error))
          applyOptions(out, entries);
        else
          logLine(who + ": " + error + ": going on without it");
      }
      for (const std::string& key : direct.propertyNames())
        out.setProperty(key, direct.getProperty(key));
    }
  } // namespace

  // Works in three steps: reserve a name and a place under the mutex, construct and initialise
  // without it, then publish the component. Component code runs unlocked because it may call back
  // into the manager, which takes the same mutex.
  RTC::RTObject_impl* ManagerCore::createComponent(const std::string& args)
  {
    // "Motor?instance_name=left&gain=2" gives the type "Motor" and two arguments. Without a '?'
    // the whole text is the type.
    const std::size_t q = args.find('?');
    const std::string type = trim(args.substr(0, q));
    const Options arguments = q == std::string::npos ? Options() : parseOptionString(args.substr(q + 1));
    Factory* factory = nullptr;
    std::string instance;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto f = factories.find(type);
      if (f == factories.end())
      {
        logLine("createComponent: no factory for component type '" + type + "': not created");
        return nullptr;
      }
      // The pointer is used after the lock is released. That works because a std::map does not
      // move its elements when others are inserted.
      factory = &f->second;
      long max = 0;
      coil::stringTo(max, factory->profile.getProperty("max_instance").c_str());
      // A max_instance of 0 or less means no limit. live also counts instances still under
      // construction.
      if (max > 0 && factory->live >= max)
      {
        logLine("createComponent: " + type + " has its " + std::to_string(max) + " instance" +
                (max == 1 ? "" : "s") + " already (max_instance): not created");
        return nullptr;
      }
      instance = optionValue(arguments, "instance_name", "");
      if (instance.empty())
      {
        // The lowest number no live instance of the type has.
        for (int n = 0;; ++n)
        {
          // With Motor0 and Motor2 present the next one is Motor1. The search looks at the names
          // in use, not at the created counter, so numbers are used again.
          const std::string candidate = type + std::to_string(n);
          bool taken = false;
          for (RTC::RTObject_impl* c : components)
            taken = taken || c->state().instance_name == candidate;
          if (!taken)
          {
            instance = candidate;
            break;
          }
        }
      }
      else
      {
        for (RTC::RTObject_impl* c : components)
          if (c->state().instance_name == instance)
          {
            logLine("createComponent: an instance named " + instance + " exists already: not created");
            return nullptr;
          }
      }
      // Counted before the instance exists, so another thread creating the same type meanwhile
      // sees the place as taken. Each failure below must give it back through undo().
      factory->live++;
      factory->created++;
    }

    const coil::Properties profile = factory->profile;
    const std::string category = profile.getProperty("category");
    // Lowest to highest: the profile, the create arguments, the type's
    // deployment keys, the instance's.
    coil::Properties props;
    for (const std::string& key : profile.propertyNames())
      props.setProperty(key, profile.getProperty(key));
    for (const auto& kv : arguments)
      if (kv.first != "instance_name")
        props.setProperty(kv.first, kv.second);
    // Factories are keyed by implementation_id where there is one, so the deployment keys go by
    // the profile's type_name and fall back to the requested name.
    const std::string type_name = profile.getProperty("type_name", type);
    // For the category "demo" these two read "demo.Motor." and then "demo.Motor0.". The closing
    // dot keeps keys of Motor0 out of the type's level.
    levelProperties(config, category + "." + type_name + ".", instance, props);
    levelProperties(config, category + "." + instance + ".", instance, props);
    // Set last, so that no deployment key can make the property differ from the name that was
    // checked above.
    props.setProperty("instance_name", instance);

    RTC::RTObject_impl* component = nullptr;
    try
    {
      // A throwing constructor and a null result end the same way: component stays null and the
      // reserved place is returned below.
      component = factory->new_func(&owner);
    }
    catch (const std::exception& e)
    {
      logLine("createComponent: constructing " + instance + " threw " + e.what() + ": not created");
    }
    catch (...)
    {
      logLine("createComponent: constructing " + instance + " threw: not created");
    }
    // Takes back live only. created goes on counting failed attempts as well.
    auto undo = [this, factory] {
      std::lock_guard<std::mutex> lock(mutex);
      factory->live--;
    };
    if (!component)
    {
      undo();
      return nullptr;
    }
    // The state and properties are complete before onInitialize runs, since the component may
    // already ask for its name, manager or settings there.
    ComponentState& s = component->state();
    s.manager = this;
    s.instance_name = instance;
    s.type_name = type_name;
    s.category = category;
    s.delete_func = factory->delete_func;
    s.stepped = host;
    component->getProperties() = props;

    // The component's own rate comes first, then the manager's general one.
    const std::string rate_text = props.getProperty("exec_cxt.periodic.rate", config.getProperty("exec_cxt.periodic.rate"));
    double rate = 0;
    // Written as !(rate > 0) so that NaN is refused too, because each comparison with NaN is
    // false. Zero, negative values and rates above 1e6 also fall back to 1000.
    if (!coil::stringTo(rate, rate_text.c_str()) || !(rate > 0) || rate > 1e6)
    {
      logLine(instance + ": exec_cxt.periodic.rate '" + rate_text + "' is not a rate in Hz: running at 1000");
      rate = 1000;
    }
    s.rate = rate;

    RTC::ReturnCode_t result = RTC::RTC_ERROR;
    std::string failure;
    try
    {
      result = component->onInitialize();
      if (result != RTC::RTC_OK)
        failure = "returned an error";
    }
    catch (const CORBA::Exception& e)
    {
      failure = std::string("threw CORBA::") + e._name();
    }
    catch (const std::exception& e)
    {
      failure = std::string("threw ") + e.what();
    }
    catch (...)
    {
      failure = "threw an unknown exception";
    }
    // failure stays empty only if onInitialize returned RTC_OK, so this covers error returns and
    // exceptions alike.
    if (!failure.empty())
    {
      logLine(instance + ": onInitialize " + failure + ": not created");
      // Services added before the failure leave the POA first, so that no call is dispatched to a
      // component that has been deleted.
      for (PortEntry& p : s.ports)
        if (p.kind == rtm_remote::Kind::Service)
          static_cast<RTC::CorbaPort*>(p.port)->core().deactivateProviders();
      s.delete_func(component);
      undo();
      return nullptr;
    }
    // Set before the component is listed and its context starts, so nobody who finds it still sees
    // Created.
    s.state = State::Inactive;
    {
      std::lock_guard<std::mutex> lock(mutex);
      components.push_back(component);
    }
    // The context starts before the hooks run, because a hook makes the component known to others
    // and an activation needs the context to carry it out.
    s.startContext();
    for (auto& hook : created_hooks)
      hook(component);
    return component;
  }

  void ManagerCore::destroyComponent(RTC::RTObject_impl* component)
  {
    {
      // Taking the component off the list first decides who destroys it. A second call with the
      // same pointer finds nothing and returns without touching it.
      std::lock_guard<std::mutex> lock(mutex);
      auto it = std::find(components.begin(), components.end(), component);
      if (it == components.end())
        return;
      components.erase(it);
    }
    ComponentState& s = component->state();
    for (auto& hook : destroying_hooks)
      hook(component);
    // Deactivation runs on the context's thread, so it must come before stopContext, and
    // onFinalize follows only after that.
    if (s.state == State::Active)
      s.deactivate();
    s.stopContext();
    try
    {
      component->onFinalize();
    }
    catch (...)
    {
      logLine(s.instance_name + ": onFinalize threw: finalizing anyway");
    }
    // Data connections of the other components to this one end here.
    for (PortEntry& p : s.ports)
    {
      if (p.kind == rtm_remote::Kind::Service)
        static_cast<RTC::CorbaPort*>(p.port)->core().deactivateProviders();
      else
      {
        // The far ends of this port's connections in the other components.
        const rtm_remote::Kind far = p.kind == rtm_remote::Kind::In ? rtm_remote::Kind::Out : rtm_remote::Kind::In;
        // The ids are copied so that this port's mutex is free again before the registry mutex and
        // the other components' ports are used.
        std::vector<std::string> ids;
        if (p.kind == rtm_remote::Kind::In)
        {
          InPortCore& in = static_cast<RTC::InPortBase*>(p.port)->core();
          std::lock_guard<std::mutex> lock(in.mutex);
          for (auto& c : in.connections)
            ids.push_back(c.id);
        }
        else
        {
          OutPortCore& out = static_cast<RTC::OutPortBase*>(p.port)->core();
          std::lock_guard<std::mutex> lock(out.mutex);
          for (auto& c : out.connections)
            ids.push_back(c.id);
        }
        // This component has left the list already, so only the others are searched. Trying each
        // id on each opposite port is enough, since closeData just returns false for an unknown
        // id.
        std::lock_guard<std::mutex> lock(mutex);
        for (RTC::RTObject_impl* other : components)
          for (PortEntry& op : other->state().ports)
            if (op.kind == far)
              for (const std::string& id : ids)
                op.closeData(id);
      }
    }
    // Copied out before the component is deleted, because s must not be read afterwards.
    const std::string type = s.type_name;
    RTC::RtcDeleteFunc del = s.delete_func;
    del(component);
    std::lock_guard<std::mutex> lock(mutex);
    // The state does not keep the factory's key, so the factory is recognised by its delete
    // function and type name together. Only the first match is counted down.
    for (auto& f : factories)
      if (f.second.delete_func == del && f.second.profile.getProperty("type_name", f.first) == type)
      {
        f.second.live--;
        break;
      }
  }

  bool ManagerCore::loadModule(const std::string& file, const std::string& init_func, std::string& error)
  {
    std::vector<std::string> candidates;
    // "Motor" yields "Motor" and "Motor.so", in that order. A name that already ends in ".so"
    // yields only itself.
    auto add = [&candidates](const std::string& path) {
      candidates.push_back(path);
      if (path.size() < 3 || path.compare(path.size() - 3, 3, ".so") != 0)
        candidates.push_back(path + ".so");
    };
    // A name with a slash is taken as a path and skips the load path.
    if (file.find('/') != std::string::npos)
      add(file);
    else
      for (std::string dir : splitList(config.getProperty("manager.modules.load_path")))
      {
        if (dir.back() != '/')
          dir += '/';
        // The path given to dlopen contains a slash, which keeps it from searching the system's
        // library directories.
        add(dir + file);
      }
    void* handle = nullptr;
    std::string last_error = "not found";
    for (const std::string& path : candidates)
    {
      // Absent candidates are passed over silently, so last_error stays "not found" unless a file
      // was there and dlopen refused it.
      if (access(path.c_str(), R_OK) != 0)
        continue;
      // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later callback.
      // RTLD_GLOBAL lets modules loaded afterwards use this one's symbols.
      handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
      if (handle)
        break;
      const char* e = dlerror();
      last_error = e ? e : "dlopen failed";
    }
    if (!handle)
    {
      error = "module " + file + ": " + last_error;
      return false;
    }
    std::string function = init_func;
    if (function.empty())
    {
      // "lib/Motor.so" leads to "MotorInit". Without a slash rfind gives npos, and adding 1 wraps
      // to 0, so the whole name is kept.
      std::string stem = file.substr(file.rfind('/') + 1);
      if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, ".so") == 0)
        stem.resize(stem.size() - 3);
      function = stem + "Init";
    }
    void* symbol = dlsym(handle, function.c_str());
    if (!symbol)
    {
      error = "module " + file + " has no function " + function;
      return false;
    }
    modules_.push_back(handle);
    // Called without the manager's mutex, because an init function normally registers factories
    // and registerFactory takes that mutex.
    reinterpret_cast<RTC::Manager::ModuleInitProc>(symbol)(&owner);
    return true;
  }

  namespace
  {
    // Both pointers are borrowed. port points into the component's list of ports, so it should not
    // be kept across a change to that list.
    struct Resolved
    {
      RTC::RTObject_impl* component = nullptr;
      PortEntry* port = nullptr;
    };

    // Calls find(), which locks the registry, so the caller must not hold the manager's mutex.
    bool resolve(ManagerCore& m, const std::string& name, Resolved& out, std::string& error)
    {
      std::string instance, port;
      if (!splitPortName(name, instance, port))
      {
        error = "'" + name + "' is not Instance.port";
        return false;
      }
      out.component = m.find(instance);
      if (!out.component)
      {
        error = "no component '" + instance + "' in this process";
        return false;
      }
      out.port = out.component->state().findPort(port);
      if (!out.port)
      {
        error = "component " + instance + " has no port '" + port + "'";
        return false;
      }
      return true;
    }
  } // namespace

  bool ManagerCore::connect(const std::string& from, const std::string& to, const Options& options,
                            std::string& id, std::string& error)
  {
    Resolved a, b;
    if (!resolve(*this, from, a, error) || !resolve(*this, to, b, error))
      return false;
    std::string out_name = from, in_name = to;
    // The ends may be given in either order. The names are swapped along with the ports, so
    // messages and peer records still fit.
    if (a.port->kind == rtm_remote::Kind::In && b.port->kind == rtm_remote::Kind::Out)
    {
      std::swap(a, b);
      std::swap(out_name, in_name);
    }
    // An id from the options is used as it stands. One is generated only when none was given.
    id = optionValue(options, "id", "");
    if (id.empty())
      id = newConnectionId();
    if (a.port->kind == rtm_remote::Kind::Out && b.port->kind == rtm_remote::Kind::In)
    {
      OutPortCore& out = static_cast<RTC::OutPortBase*>(a.port->port)->core();
      InPortCore& in = static_cast<RTC::InPortBase*>(b.port->port)->core();
      // The types are compared as text and must be identical, as no conversion takes place between
      // ports.
      if (out.data_type != in.data_type)
      {
        error = "cannot connect " + out_name + " (" + out.data_type + ") to " + in_name + " (" + in.data_type + ")";
        return false;
      }
      ConnectorOptions co;
      // Checked before either port is touched, so a bad option leaves no half-made connection
      // behind.
      if (!ConnectorOptions::parse(options, co, error))
      {
        error = "connecting " + out_name + " to " + in_name + ": " + error;
        return false;
      }
      // The InPort's ring exists before the OutPort gets its sink, so the first sample written
      // already has a place to go. Both ends hold the ring, and each records the other's name
      // under the shared id.
      auto ring = in.open(id, out_name, co);
      out.attach(id, in_name, co.little, std::make_shared<LocalOutbound>(ring));
      return true;
    }
    if (a.port->kind == rtm_remote::Kind::Service && b.port->kind == rtm_remote::Kind::Service)
    {
      CorbaPortCore& pa = static_cast<RTC::CorbaPort*>(a.port->port)->core();
      CorbaPortCore& pb = static_cast<RTC::CorbaPort*>(b.port->port)->core();
      // Each consumer gets the peer's provider of the same interface type.
      auto give = [](CorbaPortCore& consumers, CorbaPortCore& providers) {
        // Matches are collected under the locks and handed over after they are released, so
        // setObject does not run with a port mutex held. The duplicated references stay valid in
        // between.
        std::vector<std::pair<RTC::CorbaConsumerBase*, CORBA::Object_var>> todo;
        {
          // Both at once: two opposite connects must not take them in opposite orders.
          std::scoped_lock both(providers.mutex, consumers.mutex);
          for (auto& p : providers.providers)
            for (auto& c : consumers.consumers)
              if (c.type_name == p.type_name)
                todo.emplace_back(c.consumer, CORBA::Object::_duplicate(p.ref.in()));
        }
        for (auto& t : todo)
          t.first->setObject(t.second.in());
      };
      // A port connected to itself has nothing to exchange, and give would try to lock the same
      // mutex twice.
      if (&pa != &pb)
      {
        // Service connections work both ways, since each port may have providers as well as
        // consumers.
        give(pa, pb);
        give(pb, pa);
      }
      std::lock_guard<std::mutex> la(pa.mutex);
      // Only the port named first records the connection. disconnect therefore has to search the
      // ports of all components for the id.
      pa.connections.emplace_back(id, to);
      return true;
    }
    error = "cannot connect " + from + " to " + to + ": not an OutPort and an InPort, nor two service ports";
    return false;
  }

  bool ManagerCore::disconnect(const std::string& port_name, const std::string& id)
  {
    Resolved r;
    std::string error;
    // The port only has to exist. The id alone decides what is closed, at both ends.
    if (!resolve(*this, port_name, r, error))
      return false;
    bool found = false;
    // A service connection: the port that holds its record, and the peer's name.
    std::vector<std::pair<CorbaPortCore*, std::string>> services;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (RTC::RTObject_impl* c : components)
        for (PortEntry& p : c->state().ports)
        {
          // closeData stands on the left of the ||, so it still runs when an earlier port has
          // matched. Otherwise the second end of a data connection would stay open.
          if (p.kind != rtm_remote::Kind::Service)
            found = p.closeData(id) || found;
          else
          {
            CorbaPortCore& core = static_cast<RTC::CorbaPort*>(p.port)->core();
            std::lock_guard<std::mutex> l(core.mutex);
            for (auto it = core.connections.begin(); it != core.connections.end(); ++it)
              if (it->first == id)
              {
                // The references are given back later, because finding the peer locks the registry
                // mutex held here.
                services.emplace_back(&core, it->second);
                core.connections.erase(it);
                break;
              }
          }
        }
    }
    // Each side's consumers give back the other side's references, so calls
    // through them raise again as with no connection.
    auto release = [](CorbaPortCore& consumers, CorbaPortCore& providers) {
      // The provider references are copied under one lock before the other is taken, so the two
      // port mutexes are never held together here.
      std::vector<std::pair<std::string, CORBA::Object_var>> refs;
      {
        std::lock_guard<std::mutex> l(providers.mutex);
        for (auto& p : providers.providers)
          refs.emplace_back(p.type_name, CORBA::Object::_duplicate(p.ref.in()));
      }
      std::lock_guard<std::mutex> l(consumers.mutex);
      // A consumer is released only if it still holds a reference of this very peer. One that has
      // since been given another object keeps it.
      for (auto& c : consumers.consumers)
        for (auto& r : refs)
          if (c.type_name == r.first && !CORBA::is_nil(c.consumer->getObject()) &&
              c.consumer->getObject()->_is_equivalent(r.second.in()))
            c.consumer->releaseObject();
    };
    for (auto& s : services)
    {
      found = true;
      Resolved peer;
      std::string ignored;
      // If the peer has gone, the record is already erased and the disconnect still counts as
      // found.
      if (!resolve(*this, s.second, peer, ignored) || peer.port->kind != rtm_remote::Kind::Service)
        continue;
      CorbaPortCore& other = static_cast<RTC::CorbaPort*>(peer.port->port)->core();
      if (&other == s.first)
        continue;
      release(*s.first, other);
      release(other, *s.first);
    }
    return found;
  }

  bool parsePreconnect(const std::string& entry, Preconnect& out, std::string& error)
  {
    // Cleared first, so a reused object does not keep targets or options of an earlier entry.
    out = Preconnect();
    out.text = trim(entry);
    const std::size_t q = out.text.find('?');
    if (q == std::string::npos)
    {
      error = "preconnect '" + out.text + "' has no ?port=";
      return false;
    }
    out.from = trim(out.text.substr(0, q));
    // "Comp0.out?port=Comp1.in&port=Comp2.in&inport.buffer.length=4" gives two targets and one
    // option, which applies to both.
    for (const auto& kv : parseOptionString(out.text.substr(q + 1)))
    {
      if (kv.first == "port")
        out.to.push_back(kv.second);
      else
        out.options.push_back(kv);
    }
    if (out.from.empty() || out.to.empty())
    {
      error = "preconnect '" + out.text + "' names no port to connect to";
      return false;
    }
    return true;
  }

  // Problems are logged and the target is skipped, so one bad entry does not hold up the rest of
  // the start.
  void ManagerCore::preconnect(const std::string& entry)
  {
    Preconnect p;
    std::string error;
    if (!parsePreconnect(entry, p, error))
    {
      logLine(error + ": skipped");
      return;
    }
    // The options are turned back into text, such as "&inport.buffer.length=4", because the remote
    // hook takes a whole entry.
    std::string rest;
    for (const auto& kv : p.options)
      rest += "&" + kv.first + "=" + kv.second;
    for (const std::string& target : p.to)
    {
      std::string instance, port, target_instance;
      // A "://" in either end means the connection leaves this process, even if the other end is
      // local.
      const bool remote = target.find("://") != std::string::npos || p.from.find("://") != std::string::npos;
      if (!remote && splitPortName(p.from, instance, port) && find(instance) &&
          splitPortName(target, target_instance, port) && find(target_instance))
      {
        std::string id;
        if (!connect(p.from, target, p.options, id, error))
          logLine("preconnect " + p.from + " to " + target + ": " + error + ": skipped");
        continue;
      }
      if (remote && remote_preconnect)
      {
        // The hook gets one entry per target, so a failure with one does not affect the others. It
        // reports its own errors, so the result is not needed.
        remote_preconnect(p.from + "?port=" + target + rest);
        continue;
      }
      std::string from_instance, ignored;
      splitPortName(p.from, from_instance, ignored);
      // If the source exists, the target must be the missing one. An empty instance name falls
      // back to the whole target text in the message.
      const std::string missing = find(from_instance) ? target_instance : from_instance;
      logLine("preconnect " + p.from + " to " + target + ": no component '" + (missing.empty() ? target : missing) +
              "' in this process: skipped");
    }
  }

  void ManagerCore::preactivate(const std::string& entry)
  {
    const std::string name = trim(entry);
    if (name.find("://") != std::string::npos)
    {
      if (remote_preactivate)
        remote_preactivate(name);
      else
        logLine("preactivation " + name + ": no remote components in this process: skipped");
      return;
    }
    RTC::RTObject_impl* c = find(name);
    if (!c)
    {
      logLine("preactivation: no component '" + name + "' in this process: skipped");
      return;
    }
    // Waits until the transition has run on the component's context, so entries are activated one
    // after another in the order listed.
    RTC::ReturnCode_t r = c->state().activate();
    if (r == RTC::PRECONDITION_NOT_MET)
      logLine("preactivation: " + name + " is not inactive: not activated");
  }

  void ManagerCore::shutdownAll()
  {
    {
      // runManager and later ~Manager both come here. The flag makes the second call return at
      // once.
      std::lock_guard<std::mutex> lock(shutdown_mutex_);
      if (shut_down_)
        return;
      shut_down_ = true;
    }
    std::vector<RTC::RTObject_impl*> all;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A copy, because destroyComponent removes entries from the list and locks the mutex itself.
      all = components;
    }
    // Every active component is deactivated first, so none keeps acting on
    // peers that are already finalized. One whose thread is held inside a
    // callback without end (a wait for an operator) cannot be: the process
    // ends without it rather than hang.
    const std::chrono::seconds grace(3);
    std::vector<RTC::RTObject_impl*> held;
    // The wait applies to each component in turn, so three blocked ones take about 9 seconds.
    for (RTC::RTObject_impl* c : all)
      if (c->state().state == State::Active && !c->state().deactivateWithin(grace))
      {
        logLine(c->state().instance_name + ": still inside a callback " + std::to_string(grace.count()) +
                " s into the shutdown: ending without its deactivation");
        held.push_back(c);
      }
    // Runs after the deactivations and before any component is destroyed, while the ORB still
    // works.
    if (shutdown_hook)
      shutdown_hook();
    // Destroyed in reverse order of creation. Components in held are left alone, because a thread
    // is still running inside their code.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (std::find(held.begin(), held.end(), *it) == held.end())
        destroyComponent(*it);
    // Only now, since destroyComponent above still calls the destroying hooks. This also drops the
    // references that keep the remote runtime alive.
    created_hooks.clear();
    destroying_hooks.clear();
    remote_preconnect = nullptr;
    remote_preactivate = nullptr;
    shutdown_hook = nullptr;
    // Modules stay loaded (never dlclose'd): the ORB may still hold their
    // type codes and proxy factories.
  }
} // namespace rtm_internal

namespace RTC
{
  using namespace rtm_internal;

  Manager::Manager() : m_core(nullptr) {}

  Manager::~Manager()
  {
    if (m_core)
    {
      // Done before the process mutex is taken, because component code running in the shutdown may
      // call instance(), which locks it.
      m_core->shutdownAll();
      std::lock_guard<std::mutex> lock(g_process_mutex);
      if (g_current == this)
        g_current = nullptr;
    }
    delete m_core;
  }

  ManagerCore& Manager::core() { return *m_core; }

  // Never returns null: each error prints a message and ends the process with status 1.
  Manager* Manager::init(int argc, char** argv)
  {
    Options options;
    std::string file, orb_args;
    for (int i = 1; i < argc; ++i)
    {
      const std::string arg = argv[i];
      // Checked before argv[++i] is read, so the index cannot run past the last argument.
      if ((arg == "-f" || arg == "-o") && i + 1 >= argc)
      {
        std::cerr << "rtm: option " << arg << " needs a value: exiting" << std::endl;
        std::exit(1);
      }
      if (arg == "-f")
        file = argv[++i];
      else if (arg == "-o")
      {
        const std::string entry = argv[++i];
        std::string key, value;
        if (!splitEntry(entry, key, value))
        {
          std::cerr << "rtm: option -o '" << entry << "' is not \"key: value\": exiting" << std::endl;
          std::exit(1);
        }
        options.emplace_back(key, value);
      }
      else if (arg.compare(0, 4, "-ORB") == 0 && i + 1 < argc)
      {
        // omniORB's own options go through to the ORB.
        orb_args += " " + arg + " " + argv[++i];
      }
      else
      {
        // An -ORB option without a value also ends up here.
        std::cerr << "rtm: unknown option '" << arg << "' (use -f FILE or -o \"key: value\"): exiting"
                  << std::endl;
        std::exit(1);
      }
    }
    // Stored under a key of its own, so that arguments from the command line add to corba.args in
    // the file instead of replacing it.
    if (!orb_args.empty())
      options.emplace_back("corba.args.command_line", orb_args);
    std::string error;
    Manager* manager = ManagerCore::create(options, file, true, false, error);
    if (!manager)
    {
      std::cerr << "rtm: " << error << ": exiting" << std::endl;
      std::exit(1);
    }
    return manager;
  }

  Manager& Manager::instance()
  {
    {
      // The lock ends with this block, because init goes through create, which takes the same
      // mutex.
      std::lock_guard<std::mutex> lock(g_process_mutex);
      if (g_current)
        return *g_current;
    }
    // init wants writable strings, hence the local array. With only a program name there are no
    // options, but an rtc.conf in the working directory is still read.
    char name[] = "rtm";
    char* argv[] = {name, nullptr};
    return *init(1, argv);
  }

  void Manager::setModuleInitProc(ModuleInitProc proc) { m_core->init_proc = proc; }

  // The order is needed: modules and init_proc supply factories, precreate uses them, preconnect
  // needs the components, and activation comes last so that the connections exist before data
  // flows. Only a failed preload makes the result false.
  bool Manager::activateManager()
  {
    ManagerCore& m = *m_core;
    bool ok = true;
    for (const std::string& module : splitList(m.config.getProperty("manager.modules.preload")))
    {
      std::string error;
      if (!m.loadModule(module, "", error))
      {
        logLine("manager.modules.preload: " + error + ": skipped");
        ok = false;
      }
    }
    if (m.init_proc)
      m.init_proc(this);
    for (const std::string& args : splitList(m.config.getProperty("manager.components.precreate")))
      if (!m.createComponent(args))
        logLine("manager.components.precreate: " + args + " not created: going on");
    for (const std::string& entry : splitList(m.config.getProperty("manager.components.preconnect")))
      m.preconnect(entry);
    for (const std::string& entry : splitList(m.config.getProperty("manager.components.preactivation")))
      m.preactivate(entry);
    return ok;
  }

  void Manager::runManager(bool no_block)
  {
    ManagerCore& m = *m_core;
    if (no_block)
    {
      // The thread keeps a reference to the core, so the manager must exist until the process
      // ends.
      std::thread([&m] {
        m.waitForShutdown();
        m.shutdownAll();
        // _exit skips static destructors and exit handlers, so the streams are flushed by hand.
        std::cout.flush();
        std::cerr.flush();
        _exit(0);
      }).detach();
      return;
    }
    m.waitForShutdown();
    m.shutdownAll();
    try
    {
      // Comes after the components are gone, as their finalizing may still use the ORB. An
      // exception at this point is ignored because the program is ending.
      m.orb->destroy();
    }
    catch (const CORBA::Exception&)
    {
    }
  }

  // Returns before anything has been shut down. Without a thread in runManager the request only
  // stays recorded.
  void Manager::shutdown() { m_core->requestShutdown(); }

  ReturnCode_t Manager::load(const std::string& fname, const std::string& initfunc)
  {
    std::string error;
    if (!m_core->loadModule(fname, initfunc, error))
    {
      logLine("load: " + error + ": not loaded");
      return RTC_ERROR;
    }
    return RTC_OK;
  }

  bool Manager::registerFactory(coil::Properties& profile, RtcNewFunc new_func, RtcDeleteFunc delete_func)
  {
    // This id becomes the key that createComponent looks up. type_name serves only when there is
    // no implementation_id.
    std::string id = profile.getProperty("implementation_id");
    if (id.empty())
      id = profile.getProperty("type_name");
    if (id.empty() || !new_func || !delete_func)
    {
      logLine("registerFactory: the profile has no implementation_id: not registered");
      return false;
    }
    std::lock_guard<std::mutex> lock(m_core->mutex);
    // The first registration stays, and a second one under the same id is refused without a
    // message.
    if (m_core->factories.count(id))
      return false;
    m_core->factories[id] = Factory{profile, new_func, delete_func, 0, 0};
    return true;
  }

  RTObject_impl* Manager::createComponent(const char* comp_args)
  {
    return comp_args ? m_core->createComponent(comp_args) : nullptr;
  }

  void Manager::deleteComponent(const char* instance_name)
  {
    // A null name becomes an empty one, which matches no component because createComponent
    // replaces an empty name.
    if (RTObject_impl* c = m_core->find(instance_name ? instance_name : ""))
      m_core->destroyComponent(c);
  }

  RTObject_impl* Manager::getComponent(const char* instance_name)
  {
    return m_core->find(instance_name ? instance_name : "");
  }

  std::vector<RTObject_impl*> Manager::getComponents()
  {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    // Returns a copy of the list as it is now. The pointers in it still belong to the manager.
    return m_core->components;
  }

  coil::Properties& Manager::getConfig() { return m_core->config; }
  // Duplicated, so the caller owns the reference and has to release it, unlike the one from
  // processORB().
  CORBA::ORB_ptr Manager::getORB() { return CORBA::ORB::_duplicate(m_core->orb.in()); }
  PortableServer::POA_ptr Manager::getPOA() { return PortableServer::POA::_duplicate(m_core->poa.in()); }
  PortableServer::POAManager_ptr Manager::getPOAManager() { return m_core->poa->the_POAManager(); }
} // namespace RTC
