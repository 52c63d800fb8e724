// The hosted component as the layer across processes sees it.
#include "Internal.h"

namespace rtm_internal
{
  namespace
  {
    // Presents a component to the rtm_remote layer as a ComponentCore, reading from its
    // ComponentState and passing transitions and parameter changes on to it. Samples from another
    // process enter through openInbound, whose result pushes them into the ring of a new
    // connection, and leave through a connector given to attachOutbound. Service references are
    // handed out by provided and bound to or taken from consumers by acceptService and
    // releaseService. Connections inside the process go through the manager. The lists in a port's
    // core are read under that core's mutex.
    class Inbound : public rtm_remote::Inbound
    {
    public:
      explicit Inbound(std::shared_ptr<Ring> ring) : ring_(std::move(ring)) {}
      bool push(const unsigned char* data, std::size_t length, bool little) override
      {
        return ring_->push(data, length, little);
      }

    private:
      // Shared, so the ring stays alive for a late push even if the port has dropped its
      // connection.
      std::shared_ptr<Ring> ring_;
    };

    // Words for an error message: codes other than these two are reported as a failed callback.
    const char* codeText(RTC::ReturnCode_t code)
    {
      switch (code)
      {
      case RTC::RTC_OK: return "RTC_OK";
      case RTC::PRECONDITION_NOT_MET: return "not in a state that allows it";
      default: return "its callback failed";
      }
    }

    // Holds only a reference to the state, so the component must outlive its adapter.
    class Adapter : public rtm_remote::ComponentCore
    {
    public:
      explicit Adapter(RTC::RTObject_impl* c) : s_(c->state()) {}

      std::string instanceName() override { return s_.instance_name; }
      std::string typeName() override { return s_.type_name; }
      std::string state() override { return stateName(s_.state); }

      std::vector<rtm_remote::PortInfo> ports() override
      {
        std::vector<rtm_remote::PortInfo> out;
        for (PortEntry& p : s_.ports)
        {
          rtm_remote::PortInfo info{p.name, p.kind, "", {}};
          // The kind was fixed when the port was added, which is what makes these static_casts
          // valid.
          if (p.kind == rtm_remote::Kind::In)
            info.data_type = static_cast<RTC::InPortBase*>(p.port)->core().data_type;
          else if (p.kind == rtm_remote::Kind::Out)
            info.data_type = static_cast<RTC::OutPortBase*>(p.port)->core().data_type;
          else
          {
            CorbaPortCore& core = static_cast<RTC::CorbaPort*>(p.port)->core();
            std::lock_guard<std::mutex> lock(core.mutex);
            // The flag tells the two apart: true for an interface the port provides, false for one
            // it consumes.
            for (auto& pr : core.providers)
              info.interfaces.push_back({pr.instance_name, pr.type_name, true});
            for (auto& co : core.consumers)
              info.interfaces.push_back({co.instance_name, co.type_name, false});
          }
          out.push_back(std::move(info));
        }
        return out;
      }

      std::vector<std::pair<std::string, std::pair<std::string, std::string>>> localConnections() override
      {
        std::vector<std::pair<std::string, std::pair<std::string, std::string>>> out;
        for (PortEntry& p : s_.ports)
        {
          if (p.kind == rtm_remote::Kind::In)
          {
            InPortCore& core = static_cast<RTC::InPortBase*>(p.port)->core();
            std::lock_guard<std::mutex> lock(core.mutex);
            // A port's list can also hold connections opened by openInbound or attachOutbound
            // under the id given there; the prefix picks out the local ones.
            for (auto& c : core.connections)
              if (c.id.compare(0, 5, "local") == 0)
                out.push_back({p.name, {c.id, c.peer}});
          }
          else if (p.kind == rtm_remote::Kind::Out)
          {
            OutPortCore& core = static_cast<RTC::OutPortBase*>(p.port)->core();
            std::lock_guard<std::mutex> lock(core.mutex);
            for (auto& c : core.connections)
              if (c.id.compare(0, 5, "local") == 0)
                out.push_back({p.name, {c.id, c.peer}});
          }
          else
          {
            CorbaPortCore& core = static_cast<RTC::CorbaPort*>(p.port)->core();
            std::lock_guard<std::mutex> lock(core.mutex);
            // Service connections are listed without the prefix test, as pairs of id and peer.
            for (auto& c : core.connections)
              out.push_back({p.name, {c.first, c.second}});
          }
        }
        return out;
      }

      rtm_remote::Options configuration() override
      {
        rtm_remote::Options out;
        // Taken so that a value is not copied while setParameter replaces it.
        std::lock_guard<std::recursive_mutex> lock(s_.lifecycle_mutex);
        for (const Parameter& p : s_.parameters)
          out.emplace_back(p.name, p.value);
        return out;
      }

      bool setConfiguration(const std::string& name, const std::string& value, std::string& error) override
      {
        return s_.setParameter(name, value, error);
      }

      // Like the two below, returns only when the transition is over, which can mean waiting for
      // the callback that is running now.
      bool activate(std::string& error) override { return check(s_.activate(), "activating", error); }
      bool deactivate(std::string& error) override { return check(s_.deactivate(), "deactivating", error); }
      bool reset(std::string& error) override { return check(s_.reset(), "resetting", error); }

      // The manager expects full names: port 'out' of instance 'Arm0' is passed as 'Arm0.out', and
      // the peer likewise.
      bool connectLocal(const std::string& port, const std::string& peer_instance, const std::string& peer_port,
                        const rtm_remote::Options& options, std::string& id, std::string& error) override
      {
        return s_.manager->connect(s_.instance_name + "." + port, peer_instance + "." + peer_port, options, id,
                                   error);
      }

      bool disconnectLocal(const std::string& port, const std::string& id) override
      {
        return s_.manager->disconnect(s_.instance_name + "." + port, id);
      }

      std::unique_ptr<rtm_remote::Inbound> openInbound(const std::string& port, const std::string& id,
                                                       const rtm_remote::Options& options,
                                                       std::string& error) override
      {
        PortEntry* p = s_.findPort(port);
        // The kind is tested as well as the name, because the cast below is valid only for an
        // InPort.
        if (!p || p->kind != rtm_remote::Kind::In)
        {
          error = s_.instance_name + " has no InPort '" + port + "'";
          return nullptr;
        }
        ConnectorOptions co;
        // Parsed before the port is touched, so bad options leave no half-made connection behind.
        if (!ConnectorOptions::parse(options, co, error))
          return nullptr;
        const std::string peer = optionValue(options, "peer", "another process");
        return std::unique_ptr<rtm_remote::Inbound>(
          new Inbound(static_cast<RTC::InPortBase*>(p->port)->core().open(id, peer, co)));
      }

      bool attachOutbound(const std::string& port, const std::string& id, const rtm_remote::Options& options,
                          std::shared_ptr<rtm_remote::Outbound> connector, std::string& error) override
      {
        PortEntry* p = s_.findPort(port);
        if (!p || p->kind != rtm_remote::Kind::Out)
        {
          error = s_.instance_name + " has no OutPort '" + port + "'";
          return false;
        }
        ConnectorOptions co;
        if (!ConnectorOptions::parse(options, co, error))
          return false;
        // Only the byte order is taken from the parsed options here, but options that do not parse
        // still refuse the connection.
        static_cast<RTC::OutPortBase*>(p->port)->core().attach(id, "another process", co.little,
                                                                std::move(connector));
        return true;
      }

      void detach(const std::string& port, const std::string& id) override
      {
        // An unknown port is ignored, so detaching needs no check by the caller.
        if (PortEntry* p = s_.findPort(port))
          p->closeData(id);
      }

      std::vector<rtm_remote::ObjectRefInfo> provided(const std::string& port) override
      {
        std::vector<rtm_remote::ObjectRefInfo> out;
        // An unknown port or one of another kind gives an empty list, not an error.
        PortEntry* p = s_.findPort(port);
        if (!p || p->kind != rtm_remote::Kind::Service)
          return out;
        CorbaPortCore& core = static_cast<RTC::CorbaPort*>(p->port)->core();
        std::lock_guard<std::mutex> lock(core.mutex);
        for (auto& pr : core.providers)
          out.push_back({pr.instance_name, pr.type_name, CORBA::Object::_duplicate(pr.ref.in())});
        return out;
      }

      bool acceptService(const std::string& port, const std::vector<rtm_remote::ObjectRefInfo>& refs,
                         std::string& error) override
      {
        PortEntry* p = s_.findPort(port);
        if (!p || p->kind != rtm_remote::Kind::Service)
        {
          error = s_.instance_name + " has no service port '" + port + "'";
          return false;
        }
        CorbaPortCore& core = static_cast<RTC::CorbaPort*>(p->port)->core();
        // Matches are collected under the lock and applied after it, so setObject runs without
        // core.mutex held. The object pointers are borrowed from refs, which outlives the loop
        // below.
        std::vector<std::pair<RTC::CorbaConsumerBase*, CORBA::Object_ptr>> todo;
        {
          std::lock_guard<std::mutex> lock(core.mutex);
          // Matching is by type name alone. A consumer that fits two references gets setObject for
          // both, in the order of refs; one that fits none is left as it is, and the result is
          // still true.
          for (auto& co : core.consumers)
            for (auto& r : refs)
              if (r.type_name == co.type_name)
                todo.emplace_back(co.consumer, r.ref.in());
        }
        for (auto& t : todo)
          t.first->setObject(t.second);
        return true;
      }

      void releaseService(const std::string& port, const std::vector<rtm_remote::ObjectRefInfo>& refs) override
      {
        PortEntry* p = s_.findPort(port);
        if (!p || p->kind != rtm_remote::Kind::Service)
          return;
        CorbaPortCore& core = static_cast<RTC::CorbaPort*>(p->port)->core();
        std::lock_guard<std::mutex> lock(core.mutex);
        // A consumer is released only if it still holds the very object being withdrawn. One that
        // has since been given another provider of the same type keeps it.
        for (auto& co : core.consumers)
          for (auto& r : refs)
            if (r.type_name == co.type_name && co.consumer->getObject() &&
                co.consumer->getObject()->_is_equivalent(r.ref.in()))
              co.consumer->releaseObject();
      }

    private:
      bool check(RTC::ReturnCode_t code, const char* what, std::string& error)
      {
        if (code == RTC::RTC_OK)
          return true;
        // The state is read after the attempt, so the message shows where the component ended up:
        // a failed onActivated is reported along with the Error state.
        error = std::string(what) + " " + s_.instance_name + ": " + codeText(code) + " (state " +
                stateName(s_.state) + ")";
        return false;
      }

      ComponentState& s_;
    };
  } // namespace

  // The caller shares ownership of the adapter only, not of the component.
  std::shared_ptr<rtm_remote::ComponentCore> makeCoreAdapter(RTC::RTObject_impl* component)
  {
    return std::make_shared<Adapter>(component);
  }
} // namespace rtm_internal
