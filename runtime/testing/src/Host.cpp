// The test host: one manager with stepped contexts, and the probes' wiring.
#include <stdexcept>

#include <rtm_testing/Host.h>

#include "Internal.h"

namespace rtmtest
{
  using namespace rtm_internal;

  // Runs components inside the test process: one manager is created from the given options, and
  // lifecycle calls go to a component's state on the calling thread. Port names of the form
  // Instance.port are split, looked up in the manager's core and then in the component, and the
  // port is cast to its class only after its kind matched. Probes build on that lookup: a writer
  // feeds the InPort's ring through LocalOutbound, a reader receives from the OutPort through
  // SinkOutbound. Each connection has an id from the manager's core, which detach later uses to
  // close it.
  struct Host::Impl
  {
    // Owned by the Host, whose destructor deletes it.
    RTC::Manager* manager = nullptr;
  };

  namespace
  {
    // Keeps the entries in order. An entry without a separator throws, which makes the Host
    // constructor fail.
    rtm_internal::Options hostOptions(const std::vector<std::string>& entries)
    {
      rtm_internal::Options out;
      bool endpoint = false;
      for (const std::string& e : entries)
      {
        std::size_t sep = e.find_first_of(":=");
        if (sep == std::string::npos)
          throw std::invalid_argument("host option '" + e + "' is not \"key: value\"");
        out.emplace_back(trim(e.substr(0, sep)), trim(e.substr(sep + 1)));
        // Compares the first 14 characters, so a longer key that starts with corba.endpoint also
        // suppresses the loopback default.
        endpoint = endpoint || out.back().first.compare(0, 14, "corba.endpoint") == 0;
      }
      // Tests listen on the loopback interface only.
      if (!endpoint)
        out.insert(out.begin(), {"corba.endpoint", "127.0.0.1:"});
      return out;
    }

    // Returns null at whichever step fails; provided() turns that into nil and provide() into
    // false.
    CorbaPortCore* servicePort(Host& host, const std::string& name)
    {
      std::string instance, port;
      if (!splitPortName(name, instance, port))
        return nullptr;
      RTC::RTObject_impl* c = host.manager().core().find(instance);
      if (!c)
        return nullptr;
      PortEntry* p = c->state().findPort(port);
      if (!p || p->kind != rtm_remote::Kind::Service)
        return nullptr;
      // The cast relies on the kind check just above.
      return &static_cast<RTC::CorbaPort*>(p->port)->core();
    }

    // The same walk as servicePort, but each failing step throws its own message, since a probe's
    // constructor has no other way to report it.
    PortEntry* dataPort(Host& host, const std::string& name, rtm_remote::Kind kind)
    {
      std::string instance, port;
      if (!splitPortName(name, instance, port))
        throw std::runtime_error("'" + name + "' is not Instance.port");
      RTC::RTObject_impl* c = host.manager().core().find(instance);
      if (!c)
        throw std::runtime_error("no hosted component '" + instance + "'");
      PortEntry* p = c->state().findPort(port);
      if (!p || p->kind != kind)
        throw std::runtime_error(instance + " has no " + (kind == rtm_remote::Kind::In ? "InPort" : "OutPort") +
                                 " '" + port + "'");
      return p;
    }

    // Adapts a probe's SampleSink to the interface an OutPort writes to. It shares ownership, so
    // the sink lives as long as either the connection or the probe still holds it.
    class SinkOutbound : public rtm_remote::Outbound
    {
    public:
      explicit SinkOutbound(std::shared_ptr<detail::SampleSink> sink) : sink_(std::move(sink)) {}
      bool push(const unsigned char* data, std::size_t length, bool little) override
      {
        // False here means the octets did not decode as the probe's type.
        return sink_->push(data, length, little);
      }

    private:
      std::shared_ptr<detail::SampleSink> sink_;
    };
  } // namespace

  Host::Host(const std::vector<std::string>& options) : impl_(new Impl)
  {
    std::string error;
    // A null result comes with its reason in error, which the exception carries to the test.
    impl_->manager = ManagerCore::create(hostOptions(options), "", false, true, error);
    if (!impl_->manager)
      throw std::runtime_error("test host: " + error);
  }

  // Probes reach the manager through their Host when they detach, so they must be destroyed before
  // it. Declaring them after the Host gives that order.
  Host::~Host() { delete impl_->manager; }

  Host::Impl& Host::impl() { return *impl_; }
  RTC::Manager& Host::manager() { return *impl_->manager; }
  CORBA::ORB_ptr Host::orb() { return impl_->manager->core().orb.in(); }

  // A null registration skips that step, for a further instance of a type that is already
  // registered.
  RTC::RTObject_impl* Host::create(void (*registration)(RTC::Manager*), const std::string& type_and_args)
  {
    if (registration)
      registration(impl_->manager);
    return impl_->manager->createComponent(type_and_args.c_str());
  }

  // The component is dereferenced unchecked here and in the methods below, so a null from create()
  // must be caught by the test first.
  RTC::ReturnCode_t Host::activate(RTC::RTObject_impl* component) { return component->state().doActivate(); }
  RTC::ReturnCode_t Host::deactivate(RTC::RTObject_impl* component) { return component->state().doDeactivate(); }
  RTC::ReturnCode_t Host::reset(RTC::RTObject_impl* component) { return component->state().doReset(); }

  // A count of zero or less runs nothing.
  void Host::tick(RTC::RTObject_impl* component, int periods)
  {
    for (int i = 0; i < periods; ++i)
      component->state().doTick();
  }

  std::string Host::state(RTC::RTObject_impl* component) { return stateName(component->state().state); }

  // The new connection's id is dropped; a failure is logged with its reason and reported as false.
  bool Host::connect(const std::string& from, const std::string& to, const std::string& options)
  {
    std::string id, error;
    if (!impl_->manager->core().connect(from, to, parseOptionString(options), id, error))
    {
      logLine("test host: " + error);
      return false;
    }
    return true;
  }

  // The reference is duplicated while the lock is held, so the caller owns its own count and
  // releases it through the _var. The first matching provider wins.
  CORBA::Object_var Host::provided(const std::string& port, const std::string& instance_name)
  {
    CorbaPortCore* core = servicePort(*this, port);
    if (core)
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      for (auto& p : core->providers)
        if (p.instance_name == instance_name)
          return CORBA::Object::_duplicate(p.ref.in());
    }
    return CORBA::Object::_nil();
  }

  // The lock covers only the search. setObject runs after it is released, so its work does not
  // hold the port's mutex. If several consumers share the name, the last one is used.
  bool Host::provide(const std::string& port, const std::string& instance_name, CORBA::Object_ptr object)
  {
    CorbaPortCore* core = servicePort(*this, port);
    if (!core)
      return false;
    RTC::CorbaConsumerBase* consumer = nullptr;
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      for (auto& c : core->consumers)
        if (c.instance_name == instance_name)
          consumer = c.consumer;
    }
    return consumer && consumer->setObject(object);
  }

  namespace detail
  {
    // All checks come before an id is drawn or a ring opened, so a throw leaves no half-made
    // connection behind.
    std::string attachWriter(Host& host, RTC::OutPortBase& probe, const std::string& inport,
                             const std::string& options)
    {
      PortEntry* p = dataPort(host, inport, rtm_remote::Kind::In);
      InPortCore& in = static_cast<RTC::InPortBase*>(p->port)->core();
      if (in.data_type != probe.core().data_type)
        throw std::runtime_error("probe of " + probe.core().data_type + " cannot write to " + inport + " (" +
                                 in.data_type + ")");
      ConnectorOptions co;
      std::string error;
      const rtm_internal::Options opts = parseOptionString(options);
      if (!ConnectorOptions::parse(opts, co, error))
        throw std::runtime_error("probe of " + inport + ": " + error);
      const std::string id = host.manager().core().newConnectionId();
      // The InPort's side opens first because the outbound needs its ring. After attach, a write
      // on the probe goes through LocalOutbound into that ring.
      auto ring = in.open(id, "probe", co);
      probe.core().attach(id, inport, co.little, std::make_shared<LocalOutbound>(ring));
      return id;
    }

    // Mirrors attachWriter with the probe as receiver: no ring is opened, and each sample goes
    // straight to the sink.
    std::string attachReader(Host& host, const std::string& data_type, std::shared_ptr<SampleSink> sink,
                             const std::string& outport, const std::string& options)
    {
      PortEntry* p = dataPort(host, outport, rtm_remote::Kind::Out);
      OutPortCore& out = static_cast<RTC::OutPortBase*>(p->port)->core();
      if (data_type != out.data_type)
        throw std::runtime_error("probe of " + data_type + " cannot read " + outport + " (" + out.data_type + ")");
      ConnectorOptions co;
      std::string error;
      if (!ConnectorOptions::parse(parseOptionString(options), co, error))
        throw std::runtime_error("probe of " + outport + ": " + error);
      const std::string id = host.manager().core().newConnectionId();
      out.attach(id, "probe", co.little, std::make_shared<SinkOutbound>(std::move(sink)));
      return id;
    }

    // Missing components and ports end this quietly. The probes call it from their destructors,
    // where an escaping exception would terminate the process.
    void detach(Host& host, const std::string& port, const std::string& id)
    {
      std::string instance, name;
      if (!splitPortName(port, instance, name))
        return;
      RTC::RTObject_impl* c = host.manager().core().find(instance);
      if (!c)
        return;
      if (PortEntry* p = c->state().findPort(name))
        p->closeData(id);
    }
  } // namespace detail
} // namespace rtmtest
