// The component base, its lifecycle and its periodic execution context.
#include <sys/prctl.h>

#include <future>
#include <sstream>

#include <rtm/DataFlowComponentBase.h>
#include <rtm/Manager.h>

#include "Internal.h"

namespace rtm_internal
{
  namespace
  {
    // Drives a component through Inactive, Active and Error, running its callbacks on a periodic
    // thread or, when stepped, on the caller's. Requests to activate, deactivate or reset are
    // queued to that thread while it runs, so they fall between ticks. call() turns a bad return
    // code or an exception into a logged failure, and its callers decide which state follows.
    // lifecycle_mutex serialises transitions, ticks and parameter changes, while ec_mutex guards
    // the request queue and the stop flag. The rest registers ports and binds parameters for
    // RTObject_impl.
    const char* codeName(RTC::ReturnCode_t code)
    {
      switch (code)
      {
      case RTC::RTC_OK: return "RTC_OK";
      case RTC::RTC_ERROR: return "RTC_ERROR";
      case RTC::BAD_PARAMETER: return "BAD_PARAMETER";
      case RTC::UNSUPPORTED: return "UNSUPPORTED";
      case RTC::OUT_OF_RESOURCES: return "OUT_OF_RESOURCES";
      case RTC::PRECONDITION_NOT_MET: return "PRECONDITION_NOT_MET";
      }
      return "an unknown code";
    }
  } // namespace

  PortEntry* ComponentState::findPort(const std::string& name)
  {
    for (PortEntry& p : ports)
      if (p.name == name)
        return &p;
    return nullptr;
  }

  // True only for RTC_OK. It logs a failure but leaves the state alone, so a caller that wants the
  // Error state must call enterError() itself. SystemException is caught before its base
  // CORBA::Exception, or the minor code would be lost.
  bool ComponentState::call(const char* callback, RTC::ReturnCode_t (RTC::RTObject_impl::*fn)(RTC::UniqueId),
                            RTC::ReturnCode_t& result)
  {
    std::string failure;
    try
    {
      result = (self->*fn)(0);
      if (result == RTC::RTC_OK)
        return true;
      failure = std::string("returned ") + codeName(result);
    }
    catch (const CORBA::SystemException& e)
    {
      std::ostringstream s;
      s << "threw CORBA::" << e._name() << " (minor 0x" << std::hex << e.minor() << std::dec;
      if (const char* minor = e.NP_minorString())
        s << " " << minor;
      s << ")";
      failure = s.str();
    }
    catch (const CORBA::Exception& e)
    {
      failure = std::string("threw CORBA exception ") + e._name();
    }
    catch (const std::exception& e)
    {
      failure = std::string("threw ") + e.what();
    }
    catch (...)
    {
      failure = "threw an unknown exception";
    }
    // After an exception, result still holds what the caller put there, usually RTC_OK, so it is
    // overwritten. A returned code stays as it is.
    if (failure.compare(0, 5, "threw") == 0)
      result = RTC::RTC_ERROR;
    logLine(instance_name + ": " + callback + " " + failure +
            (state == State::Error ? ": staying in the Error state" : ": entering the Error state"));
    return false;
  }

  void ComponentState::enterError()
  {
    // Must be read before state is overwritten. It decides whether onDeactivated is still owed;
    // onAborting itself waits for the next tick or reset.
    error_from_active = state == State::Active;
    state = State::Error;
    error_pending = true;
  }

  RTC::ReturnCode_t ComponentState::doActivate()
  {
    std::lock_guard<std::recursive_mutex> lock(lifecycle_mutex);
    if (state != State::Inactive)
      return RTC::PRECONDITION_NOT_MET;
    // Set before the callback, so a failing onActivated counts as an error from Active and
    // onDeactivated runs before onAborting.
    state = State::Active;
    RTC::ReturnCode_t result = RTC::RTC_OK;
    if (!call("onActivated", &RTC::RTObject_impl::onActivated, result))
      enterError();
    return result;
  }

  RTC::ReturnCode_t ComponentState::doDeactivate()
  {
    std::lock_guard<std::recursive_mutex> lock(lifecycle_mutex);
    if (state != State::Active)
      return RTC::PRECONDITION_NOT_MET;
    // Set before the callback, so a failing onDeactivated enters Error from Inactive and is not
    // called a second time on the way to onAborting.
    state = State::Inactive;
    RTC::ReturnCode_t result = RTC::RTC_OK;
    if (!call("onDeactivated", &RTC::RTObject_impl::onDeactivated, result))
      enterError();
    return result;
  }

  void ComponentState::doTick()
  {
    std::lock_guard<std::recursive_mutex> lock(lifecycle_mutex);
    RTC::ReturnCode_t result = RTC::RTC_OK;
    if (state == State::Active)
    {
      // When onExecute fails, onStateUpdate is skipped for this period, and either failure enters
      // Error once.
      if (!call("onExecute", &RTC::RTObject_impl::onExecute, result) ||
          !call("onStateUpdate", &RTC::RTObject_impl::onStateUpdate, result))
        enterError();
    }
    else if (state == State::Error)
    {
      if (error_pending)
      {
        // Leaving Active, then entering Error; onError from the next period on.
        error_pending = false;
        // Failures of these two callbacks are only logged, as the component is in Error already.
        if (error_from_active)
          call("onDeactivated", &RTC::RTObject_impl::onDeactivated, result);
        call("onAborting", &RTC::RTObject_impl::onAborting, result);
      }
      else
      {
        // Quiet here: a failing onError would print a line every period.
        try
        {
          self->onError(0);
        }
        catch (...)
        {
        }
      }
    }
  }

  RTC::ReturnCode_t ComponentState::doReset()
  {
    std::lock_guard<std::recursive_mutex> lock(lifecycle_mutex);
    if (state != State::Error)
      return RTC::PRECONDITION_NOT_MET;
    RTC::ReturnCode_t result = RTC::RTC_OK;
    // A reset can arrive before the tick that would have handled the error. The callbacks still
    // owed run here first, so onReset comes after onAborting.
    if (error_pending)
    {
      error_pending = false;
      if (error_from_active)
        call("onDeactivated", &RTC::RTObject_impl::onDeactivated, result);
      call("onAborting", &RTC::RTObject_impl::onAborting, result);
    }
    // If onReset fails, the component stays in Error and, with error_pending now false, the next
    // tick goes to onError.
    if (call("onReset", &RTC::RTObject_impl::onReset, result))
      state = State::Inactive;
    return result;
  }

  void ComponentState::doStartup()
  {
    std::lock_guard<std::recursive_mutex> lock(lifecycle_mutex);
    if (started)
      return;
    // Set before the callback, so a component whose onStartup failed still gets its onShutdown.
    started = true;
    RTC::ReturnCode_t result = RTC::RTC_OK;
    if (!call("onStartup", &RTC::RTObject_impl::onStartup, result))
      enterError();
  }

  void ComponentState::doShutdown()
  {
    std::lock_guard<std::recursive_mutex> lock(lifecycle_mutex);
    if (!started)
      return;
    started = false;
    RTC::ReturnCode_t result = RTC::RTC_OK;
    call("onShutdown", &RTC::RTObject_impl::onShutdown, result);
  }

  // Runs the transition on the context thread and blocks until it is done, or runs it right here
  // when there is no thread, it is stopping, or the caller is that thread. A callback that waited
  // for its own thread would never return.
  RTC::ReturnCode_t ComponentState::runOnContext(std::function<RTC::ReturnCode_t()> transition)
  {
    {
      std::unique_lock<std::mutex> lock(ec_mutex);
      if (!stepped && thread.joinable() && !ec_stop && std::this_thread::get_id() != thread.get_id())
      {
        // std::function needs a copyable target and packaged_task can only be moved, hence the
        // shared_ptr.
        auto task = std::make_shared<std::packaged_task<RTC::ReturnCode_t()>>(std::move(transition));
        std::future<RTC::ReturnCode_t> done = task->get_future();
        requests.push_back([task] { (*task)(); });
        lock.unlock();
        ec_cv.notify_all();
        return done.get();
      }
    }
    return transition();
  }

  RTC::ReturnCode_t ComponentState::activate()
  {
    return runOnContext([this] { return doActivate(); });
  }

  RTC::ReturnCode_t ComponentState::deactivate()
  {
    return runOnContext([this] { return doDeactivate(); });
  }

  RTC::ReturnCode_t ComponentState::reset()
  {
    return runOnContext([this] { return doReset(); });
  }

  // True means that the attempt finished, not that it succeeded: the code from doDeactivate is
  // dropped. On a timeout the request stays queued and may still run later, so this state must
  // outlive it. The limit does not apply when the transition runs inline.
  bool ComponentState::deactivateWithin(std::chrono::milliseconds limit)
  {
    std::unique_lock<std::mutex> lock(ec_mutex);
    if (stepped || !thread.joinable() || ec_stop || std::this_thread::get_id() == thread.get_id())
    {
      lock.unlock();
      doDeactivate();
      return true;
    }
    auto task = std::make_shared<std::packaged_task<RTC::ReturnCode_t()>>([this] { return doDeactivate(); });
    std::future<RTC::ReturnCode_t> done = task->get_future();
    requests.push_back([task] { (*task)(); });
    lock.unlock();
    ec_cv.notify_all();
    // The future of a packaged_task does not block when destroyed, so a timeout returns at once.
    return done.wait_for(limit) == std::future_status::ready;
  }

  void ComponentState::startContext()
  {
    if (stepped)
    {
      doStartup();
      return;
    }
    std::lock_guard<std::mutex> lock(ec_mutex);
    if (thread.joinable())
      return;
    // Cleared before the thread starts; left set by an earlier stop, it would end the new loop
    // before its first tick.
    ec_stop = false;
    thread = std::thread([this] { contextLoop(); });
  }

  void ComponentState::stopContext()
  {
    if (stepped)
    {
      doShutdown();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(ec_mutex);
      if (!thread.joinable())
        return;
      // Set under ec_mutex, so the loop cannot miss it between testing its wait condition and
      // going to sleep.
      ec_stop = true;
    }
    ec_cv.notify_all();
    // Joined without ec_mutex, which the loop needs in order to finish. This waits for a running
    // callback and for onShutdown, so it must not be called from the context thread.
    thread.join();
  }

  void ComponentState::contextLoop()
  {
    using clock = std::chrono::steady_clock;
    // The rate is in ticks per second: 200 gives 1.0 / 200 = 0.005 s, a period of 5 ms.
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / rate));
    // Wake at the deadline, not up to 50 us after it (the default slack).
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    doStartup();
    // Counted from the end of onStartup, so a slow start does not use up the first period.
    auto deadline = clock::now() + period;
    std::unique_lock<std::mutex> lock(ec_mutex);
    while (true)
    {
      ec_cv.wait_until(lock, deadline, [this] { return ec_stop || !requests.empty(); });
      while (!requests.empty())
      {
        std::function<void()> request = std::move(requests.front());
        requests.pop_front();
        // Unlocked while the request runs, so other threads can queue more and a callback can call
        // activate() or reset(), which lock ec_mutex themselves.
        lock.unlock();
        request();
        lock.lock();
      }
      // Tested once the queue is drained, so a request accepted before the stop is carried out and
      // its caller does not wait in vain. No tick follows a stop.
      if (ec_stop)
        break;
      // A request woke the loop early. Waiting again for the same deadline keeps requests from
      // shifting the ticks.
      if (clock::now() < deadline)
        continue;
      lock.unlock();
      doTick();
      // Absolute deadlines keep the rate from drifting; after an overrun the
      // next period starts now rather than catching up in a burst.
      deadline += period;
      // With a 10 ms period and a deadline at 100, a tick that ends at 105 leaves the next
      // deadline at 110. One that ends at 125 finds 110 already past, so the deadline becomes 125
      // and the next tick follows at once.
      const auto now = clock::now();
      if (deadline < now)
        deadline = now;
      lock.lock();
    }
    // Requests that came in while stopping still get their answer.
    while (!requests.empty())
    {
      std::function<void()> request = std::move(requests.front());
      requests.pop_front();
      lock.unlock();
      request();
      lock.lock();
    }
    lock.unlock();
    doShutdown();
  }

  bool ComponentState::setParameter(const std::string& name, const std::string& value, std::string& error)
  {
    for (Parameter& p : parameters)
    {
      if (p.name != name)
        continue;
      // Waits for a running callback to return, so a variable does not change in the middle of
      // onExecute.
      std::lock_guard<std::recursive_mutex> lock(lifecycle_mutex);
      if (!p.setter->set(value.c_str()))
      {
        error = instance_name + ": configuration parameter " + name + ": '" + value +
                "' does not convert: keeping '" + p.value + "'";
        return false;
      }
      // Stored only after a successful conversion, since this is the text that configuration()
      // reports.
      p.value = value;
      return true;
    }
    error = instance_name + " has no configuration parameter " + name;
    return false;
  }
} // namespace rtm_internal

namespace RTC
{
  using namespace rtm_internal;

  RTObject_impl::RTObject_impl(Manager* manager) : m_pManager(manager), m_state(new ComponentState)
  {
    // Lets call() reach the callbacks overridden in the derived class.
    m_state->self = this;
    if (manager)
      m_state->manager = &manager->core();
  }

  RTObject_impl::~RTObject_impl() { delete m_state; }

  // The defaults report success, so a callback that is not overridden never leads to the Error
  // state.
  ReturnCode_t RTObject_impl::onInitialize() { return RTC_OK; }
  ReturnCode_t RTObject_impl::onFinalize() { return RTC_OK; }
  ReturnCode_t RTObject_impl::onStartup(RTC::UniqueId) { return RTC_OK; }
  ReturnCode_t RTObject_impl::onShutdown(RTC::UniqueId) { return RTC_OK; }
  ReturnCode_t RTObject_impl::onActivated(RTC::UniqueId) { return RTC_OK; }
  ReturnCode_t RTObject_impl::onDeactivated(RTC::UniqueId) { return RTC_OK; }
  ReturnCode_t RTObject_impl::onExecute(RTC::UniqueId) { return RTC_OK; }
  ReturnCode_t RTObject_impl::onAborting(RTC::UniqueId) { return RTC_OK; }
  ReturnCode_t RTObject_impl::onError(RTC::UniqueId) { return RTC_OK; }
  ReturnCode_t RTObject_impl::onReset(RTC::UniqueId) { return RTC_OK; }
  ReturnCode_t RTObject_impl::onStateUpdate(RTC::UniqueId) { return RTC_OK; }
  ReturnCode_t RTObject_impl::onRateChanged(RTC::UniqueId) { return RTC_OK; }

  namespace
  {
    // Names are unique across all kinds: an OutPort cannot reuse the name of an InPort. A refused
    // port keeps its old name and owner.
    bool addEntry(ComponentState& s, const std::string& name, rtm_remote::Kind kind, PortBase& port)
    {
      if (name.empty() || s.findPort(name))
      {
        logLine(s.instance_name + ": a port named '" + name + "' is already there: not added");
        return false;
      }
      port.setName(name.c_str());
      port.setOwner(s.self);
      s.ports.push_back(PortEntry{name, kind, &port});
      return true;
    }
  } // namespace

  bool RTObject_impl::addPort(PortBase& port)
  {
    rtm_remote::Kind kind = rtm_remote::Kind::Service;
    // The kind must match the real type, because the adapter later uses it to choose a
    // static_cast.
    if (dynamic_cast<InPortBase*>(&port))
      kind = rtm_remote::Kind::In;
    else if (dynamic_cast<OutPortBase*>(&port))
      kind = rtm_remote::Kind::Out;
    else if (!dynamic_cast<CorbaPort*>(&port))
      return false;
    return addEntry(*m_state, port.getName(), kind, port);
  }

  bool RTObject_impl::addPort(CorbaPort& port)
  {
    return addEntry(*m_state, port.getName(), rtm_remote::Kind::Service, port);
  }

  bool RTObject_impl::addInPort(const char* name, InPortBase& inport)
  {
    return addEntry(*m_state, name ? name : "", rtm_remote::Kind::In, inport);
  }

  bool RTObject_impl::addOutPort(const char* name, OutPortBase& outport)
  {
    return addEntry(*m_state, name ? name : "", rtm_remote::Kind::Out, outport);
  }

  // False only for an empty or repeated name. Text that does not convert is logged, and the
  // parameter is still registered.
  bool RTObject_impl::bindParameterText(const char* name, const char* def_val, ParameterSetter* raw)
  {
    // Owned from the first line, so the early returns free it too.
    std::unique_ptr<ParameterSetter> setter(raw);
    if (!name || !*name)
      return false;
    const std::string def = def_val ? def_val : "";
    for (const Parameter& p : m_state->parameters)
      if (p.name == name)
        return false;
    Parameter p;
    p.name = name;
    const std::string key = std::string("conf.default.") + name;
    // A marker that tells a parameter that is not configured from one configured as empty text.
    const std::string none("\x01");
    const std::string& configured = m_properties.getProperty(key, none);
    bool ok = true;
    if (&configured != &none && configured != none)
    {
      if (setter->set(configured.c_str()))
        p.value = configured;
      else
      {
        logLine(m_state->instance_name + ": configuration parameter " + name + ": '" + configured +
                "' does not convert: keeping the default '" + def + "'");
        ok = false;
      }
    }
    else
      ok = false;
    // Reached with nothing configured or with a bad value: if 'abc' does not convert and the
    // default is '5', the variable is set from '5' and '5' is recorded.
    if (!ok)
    {
      if (!setter->set(def.c_str()))
        logLine(m_state->instance_name + ": configuration parameter " + name + ": the default '" + def +
                "' does not convert: the variable keeps its value");
      p.value = def;
    }
    p.setter = std::move(setter);
    m_state->parameters.push_back(std::move(p));
    return true;
  }

  // The pointer refers to the string inside the state, so it is valid only while that string is
  // unchanged and the component exists.
  const char* RTObject_impl::getInstanceName() const { return m_state->instance_name.c_str(); }
  const char* RTObject_impl::getTypeName() const { return m_state->type_name.c_str(); }
  const char* RTObject_impl::getCategory() const { return m_state->category.c_str(); }
  coil::Properties& RTObject_impl::getProperties() { return m_properties; }
  ComponentState& RTObject_impl::state() { return *m_state; }

  DataFlowComponentBase::DataFlowComponentBase(Manager* manager) : RTObject_impl(manager) {}
  DataFlowComponentBase::~DataFlowComponentBase() {}
  void DataFlowComponentBase::init() {}
} // namespace RTC
