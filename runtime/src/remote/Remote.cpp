/*
 * Makes hosted components reachable over CORBA and connects their ports, within the process or
 * across processes. RemoteRuntime activates one ComponentServant per core, publishes its name and
 * resolves the references in preconnect and preactivation entries. A servant forwards calls to its
 * core and keeps a record for each connection to another process; both ends hold a record under
 * the same id, so either can close it. Samples leave through RemotePush and arrive at the peer's
 * SinkServant. A link that keeps failing is closed on the runtime's worker thread. Locks guard
 * only the tables and are released before calls to a core or a peer.
 */
#include "Remote.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>

#include <omniORB4/omniORB.h>

#include "Address.h"
#include "Resolve.h"

namespace rtm_remote
{
  namespace
  {
    RTRemote::Refused refused(const std::string& reason)
    {
      return RTRemote::Refused(reason.c_str());
    }

    RTRemote::PortKind toKind(Kind k)
    {
      switch (k)
      {
      case Kind::In: return RTRemote::DATA_IN;
      case Kind::Out: return RTRemote::DATA_OUT;
      default: return RTRemote::SERVICE;
      }
    }

    const char* kindText(Kind k)
    {
      switch (k)
      {
      case Kind::In: return "InPort";
      case Kind::Out: return "OutPort";
      default: return "service port";
      }
    }

    const char* kindText(RTRemote::PortKind k)
    {
      return kindText(k == RTRemote::DATA_IN ? Kind::In : k == RTRemote::DATA_OUT ? Kind::Out : Kind::Service);
    }

    // The whole text has to be a number: "300" gives 300, while "", "abc" and "300ms" give the
    // fallback, because strtoul stops before the end.
    unsigned number(const std::string& text, unsigned fallback)
    {
      char* end = nullptr;
      const unsigned long v = std::strtoul(text.c_str(), &end, 10);
      return (text.empty() || *end != '\0') ? fallback : static_cast<unsigned>(v);
    }

    // Only these spellings count as yes; others, such as "TRUE" or "on", are taken as no.
    bool yes(const std::string& v)
    {
      return v == "YES" || v == "yes" || v == "Yes" || v == "true" || v == "1";
    }

    // The InPort end of a connection from another process.
    class SinkServant : public POA_RTRemote::DataSink
    {
    public:
      // Not inlined into its new-expression: GCC misjudges the virtual base's
      // offset against the allocation there (-Warray-bounds).
      [[gnu::noinline]] explicit SinkServant(std::unique_ptr<Inbound> inbound) : inbound_(std::move(inbound)) {}
      // The bytes belong to the request and are lent to the buffer for this call. A false result
      // means that the buffer refused the sample, which the sender does not count as a failed
      // write.
      CORBA::Boolean push(const RTRemote::OctetSeq& data, CORBA::Boolean little_endian) override
      {
        return inbound_->push(data.get_buffer(), data.length(), little_endian);
      }

    private:
      std::unique_ptr<Inbound> inbound_;
    };

    // The OutPort end: one synchronous, bounded call per write.
    class RemotePush : public Outbound
    {
    public:
      // Takes its own reference to the sink, but holds the runtime by plain reference, so the
      // runtime must outlive the connector. The owner is kept by name and not by pointer, because
      // the component may be gone by the time the connection is dropped.
      RemotePush(RemoteRuntime& runtime, RTRemote::DataSink_ptr sink, std::string owner, std::string port,
                 std::string id, std::string peer)
        : runtime_(runtime),
          sink_(RTRemote::DataSink::_duplicate(sink)),
          owner_(std::move(owner)),
          port_(std::move(port)),
          id_(std::move(id)),
          peer_(std::move(peer))
      {
        omniORB::setClientCallTimeout(sink_, runtime.settings().call_timeout_ms);
      }

      bool push(const unsigned char* data, std::size_t length, bool little_endian) override
      {
        // Between giving up and the worker's detach the OutPort may go on writing; without this
        // test each such write could wait for another timeout.
        if (dropped_)
          return false;
        // Borrowed, not copied: the sequence does not own the buffer.
        const RTRemote::OctetSeq seq(static_cast<CORBA::ULong>(length), static_cast<CORBA::ULong>(length),
                                     const_cast<CORBA::Octet*>(data), false);
        try
        {
          const bool taken = sink_->push(seq, little_endian);
          // Any answer proves that the peer is alive, even a refusal by a full buffer, so only
          // failures in a row count.
          failures_ = 0;
          return taken;
        }
        catch (const CORBA::Exception& e)
        {
          // With a limit of 3, the first two failures just return false and the third gives up.
          // The exchange lets a single thread pass, so parallel writes log and queue the
          // disconnect once.
          if (++failures_ >= runtime_.settings().max_failures && !dropped_.exchange(true))
          {
            {
              std::lock_guard<std::mutex> lock(runtime_.logMutex());
              runtime_.log() << owner_ << "." << port_ << ": connection " << id_ << " to " << peer_
                             << " dropped after " << failures_.load() << " failed writes (" << describe(e) << ")"
                             << std::endl;
            }
            // Copied into locals because the job runs after push has returned and its own
            // disconnect may destroy this connector; it must not capture this.
            RemoteRuntime* rt = &runtime_;
            const std::string owner = owner_, port = port_, id = id_;
            // The OutPort is in the middle of its write here. Disconnecting would detach the
            // connector that is being called and then call a peer that has just failed, so the
            // worker does it.
            runtime_.later([rt, owner, port, id] {
              if (ComponentServant* s = rt->local(owner))
              {
                try
                {
                  s->disconnect(port.c_str(), id.c_str());
                }
                catch (const CORBA::Exception&)
                {
                  // Already gone.
                }
                // local() added a reference for this job, which kept the servant alive during
                // disconnect.
                s->_remove_ref();
              }
            });
          }
          return false;
        }
      }

    private:
      RemoteRuntime& runtime_;
      RTRemote::DataSink_var sink_;
      std::string owner_, port_, id_, peer_;
      std::atomic<unsigned> failures_{0};
      std::atomic<bool> dropped_{false};
    };
  } // namespace

  Options toOptions(const RTRemote::NameValueSeq& seq)
  {
    Options out;
    for (CORBA::ULong i = 0; i < seq.length(); ++i)
      out.emplace_back(seq[i].name.in(), seq[i].value.in());
    return out;
  }

  RTRemote::NameValueSeq toSeq(const Options& options)
  {
    RTRemote::NameValueSeq seq;
    seq.length(static_cast<CORBA::ULong>(options.size()));
    for (CORBA::ULong i = 0; i < seq.length(); ++i)
    {
      seq[i].name = options[i].first.c_str();
      seq[i].value = options[i].second.c_str();
    }
    return seq;
  }

  // ---- ComponentServant --------------------------------------------------

  ComponentServant::ComponentServant(RemoteRuntime& runtime, std::shared_ptr<ComponentCore> core)
    : runtime_(runtime), core_(std::move(core)), instance_(core_->instanceName())
  {
  }

  ComponentServant::~ComponentServant() = default;

  // Has to run after activation, when the reference exists, and before the servant is published:
  // self_ is what peers receive for calling back and what local() compares.
  void ComponentServant::setSelf(RTRemote::RTComponent_ptr self)
  {
    self_ = RTRemote::RTComponent::_duplicate(self);
  }

  char* ComponentServant::instance_name()
  {
    return CORBA::string_dup(instance_.c_str());
  }

  char* ComponentServant::type_name()
  {
    return CORBA::string_dup(core_->typeName().c_str());
  }

  char* ComponentServant::state()
  {
    return CORBA::string_dup(core_->state().c_str());
  }

  // Merges two sources: the records kept here for remote connections, and the in-process
  // connections that only the core knows.
  RTRemote::PortProfileSeq* ComponentServant::ports()
  {
    // The core is asked before mutex_ is taken, so its code never runs under this lock.
    const std::vector<PortInfo> infos = core_->ports();
    const auto locals = core_->localConnections();
    RTRemote::PortProfileSeq_var seq = new RTRemote::PortProfileSeq;
    seq->length(static_cast<CORBA::ULong>(infos.size()));
    std::lock_guard<std::mutex> lock(mutex_);
    for (CORBA::ULong i = 0; i < seq->length(); ++i)
    {
      const PortInfo& p = infos[i];
      RTRemote::PortProfile& out = seq[i];
      out.name = p.name.c_str();
      out.kind = toKind(p.kind);
      out.data_type = p.data_type.c_str();
      out.interfaces.length(static_cast<CORBA::ULong>(p.interfaces.size()));
      for (CORBA::ULong k = 0; k < out.interfaces.length(); ++k)
      {
        out.interfaces[k].instance_name = p.interfaces[k].instance_name.c_str();
        out.interfaces[k].type_name = p.interfaces[k].type_name.c_str();
        out.interfaces[k].provided = p.interfaces[k].provided;
      }
      CORBA::ULong n = 0;
      // Grows the sequence by one for each match, since the number of connections per port is not
      // known beforehand.
      auto add = [&](const std::string& id, const std::string& peer, const Options& options) {
        out.connections.length(n + 1);
        out.connections[n].id = id.c_str();
        out.connections[n].peer = peer.c_str();
        out.connections[n].options = toSeq(options);
        ++n;
      };
      for (const Connection& c : connections_)
        if (c.port == p.name && !c.local)
          add(c.id, c.peer, c.options);
      for (const auto& l : locals)
        if (l.first == p.name)
          add(l.second.first, l.second.second, {});
    }
    // The _var frees the sequence if something above throws; _retn then gives it up to the caller.
    return seq._retn();
  }

  RTRemote::NameValueSeq* ComponentServant::configuration()
  {
    return new RTRemote::NameValueSeq(toSeq(core_->configuration()));
  }

  void ComponentServant::set_configuration(const char* name, const char* value)
  {
    // The core reports failure as false plus a reason, and CORBA callers need an exception; this
    // method and the three after it turn one into the other.
    std::string error;
    if (!core_->setConfiguration(name, value, error))
      throw refused(error);
  }

  void ComponentServant::activate()
  {
    std::string error;
    if (!core_->activate(error))
      throw refused(error);
  }

  void ComponentServant::deactivate()
  {
    std::string error;
    if (!core_->deactivate(error))
      throw refused(error);
  }

  void ComponentServant::reset()
  {
    std::string error;
    if (!core_->reset(error))
      throw refused(error);
  }

  // Returns a copy from a fresh list, so it stays valid without a lock. An unknown name raises
  // Refused, which lets callers use it as their first check before they change anything.
  PortInfo ComponentServant::port(const std::string& name)
  {
    for (PortInfo& p : core_->ports())
      if (p.name == name)
        return p;
    throw refused("component " + instance_ + " has no port " + name);
  }

  // Builds ids such as "Comp0.out.1224.0" from instance, port, a per-process value and a counter.
  // The id must be distinct at the peer as well, hence the random value mixed with the process id:
  // 1234 xor 10 gives 1224 in hex. The counter is shared by all components, and std::hex still
  // applies to it, so the eleventh id ends in ".a".
  std::string ComponentServant::newId(const std::string& port)
  {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long salt = std::random_device{}();
    std::ostringstream s;
    s << instance_ << "." << port << "." << std::hex << (salt ^ static_cast<unsigned long long>(::getpid())) << "."
      << counter++;
    return s.str();
  }

  // Picks the route: in-process connections go to the core, an OutPort or service port drives a
  // remote connection from here, and an InPort hands the job to the peer. Returns the connection
  // id, which the caller owns, or raises Refused.
  char* ComponentServant::connect(const char* port, RTRemote::RTComponent_ptr peer, const char* peer_port,
                                  const RTRemote::NameValueSeq& options)
  {
    // The parameter hides the method of the same name, hence this->.
    const PortInfo mine = this->port(port);
    if (CORBA::is_nil(peer))
      throw refused("connecting " + instance_ + "." + port + ": no peer component");
    const Options opts = toOptions(options);

    if (ComponentServant* same = runtime_.local(peer))
    {
      // Both ends in this process: the core's own path, no ORB call per sample.
      std::string id, error;
      const std::string peer_name = same->name();
      // local() returned a counted servant. Its name is copied first, because the servant may be
      // destroyed once the reference is given back.
      same->_remove_ref();
      if (!core_->connectLocal(port, peer_name, peer_port, opts, id, error))
        throw refused(error);
      return CORBA::string_dup(id.c_str());
    }

    RTRemote::RTComponent_var p = RTRemote::RTComponent::_duplicate(peer);
    // The limit applies to each call, not to the whole exchange: with the default of 300 ms a call
    // to the peer may take 1200 ms. It is wider than for a sample because the peer has work to do
    // while connecting.
    omniORB::setClientCallTimeout(p, runtime_.settings().call_timeout_ms * 4);
    RTRemote::PortProfileSeq_var theirs;
    CORBA::String_var peer_name;
    // Only system exceptions are translated, so the caller of connect sees a readable reason
    // instead of a bare communication error.
    try
    {
      peer_name = p->instance_name();
      theirs = p->ports();
    }
    catch (const CORBA::SystemException& e)
    {
      throw refused(std::string("peer of ") + instance_ + "." + port + " not reachable (" + e._name() + ")");
    }
    const RTRemote::PortProfile* other = nullptr;
    for (CORBA::ULong i = 0; i < theirs->length(); ++i)
      if (std::string(peer_port) == theirs[i].name.in())
        other = &theirs[i];
    if (!other)
      throw refused("component " + std::string(peer_name.in()) + " has no port " + peer_port);

    if (mine.kind == Kind::Service && other->kind == RTRemote::SERVICE)
      return connectService(mine, p, *other, opts);
    if (mine.kind == Kind::Out && other->kind == RTRemote::DATA_IN)
      return connectData(mine, p, *other, opts);
    if (mine.kind == Kind::In && other->kind == RTRemote::DATA_OUT)
    {
      // The OutPort side drives a data connection.
      try
      {
        // Roles are swapped: the peer becomes the connecting side and calls open_sink on this
        // servant before this call returns. mutex_ must therefore not be held here, or that nested
        // call would block.
        return p->connect(peer_port, self_, port, options);
      }
      catch (const CORBA::SystemException& e)
      {
        throw refused(std::string(peer_name.in()) + " not reachable (" + e._name() + ")");
      }
    }
    // Reached for pairs that cannot work, such as two InPorts, two OutPorts, or a service port
    // with a data port.
    throw refused("cannot connect " + instance_ + "." + port + " (" + kindText(mine.kind) + ") to " +
                  peer_name.in() + "." + peer_port + " (" + kindText(other->kind) + ")");
  }

  // Runs at the OutPort's side. The peer opens its sink first, because attaching here needs the
  // sink's reference; both ends file the connection under the id made here.
  char* ComponentServant::connectData(const PortInfo& mine, RTRemote::RTComponent_ptr peer,
                                      const RTRemote::PortProfile& theirs, const Options& options)
  {
    CORBA::String_var peer_name = peer->instance_name();
    const std::string their_type = theirs.data_type.in();
    // The type strings must match exactly; no conversion is attempted. Checking before open_sink
    // means that a mismatch leaves nothing to undo.
    if (mine.data_type != their_type)
      throw refused("incompatible types: " + instance_ + "." + mine.name + " writes " + mine.data_type + ", " +
                    peer_name.in() + "." + theirs.name.in() + " takes " + their_type);
    const std::string id = newId(mine.name);
    RTRemote::DataSink_var sink;
    try
    {
      sink = peer->open_sink(theirs.name, id.c_str(), (instance_ + "." + mine.name).c_str(), self_, toSeq(options));
    }
    catch (const CORBA::SystemException& e)
    {
      throw refused(std::string(peer_name.in()) + " not reachable (" + e._name() + ")");
    }
    const std::string peer_text = std::string(peer_name.in()) + "." + theirs.name.in();
    try
    {
      // Called directly on this object, so its Refused arrives as an ordinary C++ exception.
      attach_sink(mine.name.c_str(), sink, id.c_str(), peer_text.c_str(), peer, toSeq(options));
    }
    catch (...)
    {
      // The peer already has a sink and a record for this id, which would stay behind if attaching
      // failed. The inner try keeps a failing drop from replacing the original exception, which is
      // thrown on below.
      try
      {
        peer->drop(theirs.name, id.c_str());
      }
      catch (const CORBA::Exception&)
      {
      }
      throw;
    }
    return CORBA::string_dup(id.c_str());
  }

  // Both sides may provide and consume, so references travel in both directions. Both sets are
  // fetched before either side accepts, so a failure to fetch leaves no half-made connection.
  char* ComponentServant::connectService(const PortInfo& mine, RTRemote::RTComponent_ptr peer,
                                         const RTRemote::PortProfile& theirs, const Options& options)
  {
    const std::string id = newId(mine.name);
    CORBA::String_var peer_name = peer->instance_name();
    RTRemote::InterfaceRefSeq_var their_refs;
    try
    {
      their_refs = peer->provided(theirs.name);
    }
    catch (const CORBA::SystemException& e)
    {
      throw refused(std::string(peer_name.in()) + " not reachable (" + e._name() + ")");
    }
    RTRemote::InterfaceRefSeq_var my_refs = provided(mine.name.c_str());
    // This side takes theirs (and records it), then they take ours.
    accept_service(mine.name.c_str(), id.c_str(), (std::string(peer_name.in()) + "." + theirs.name.in()).c_str(),
                   peer, their_refs.in());
    try
    {
      peer->accept_service(theirs.name, id.c_str(), (instance_ + "." + mine.name).c_str(), self_, my_refs.in());
    }
    catch (const CORBA::Exception& e)
    {
      // This side has already accepted, so its consumers must give the references back. The peer
      // is not told, as it did not confirm a connection.
      forget(mine.name, id, nullptr);
      throw refused(std::string(peer_name.in()) + " did not take the connection (" + describe(e) + ")");
    }
    (void)options;
    return CORBA::string_dup(id.c_str());
  }

  // Closes this side only and returns false for an unknown id. Searching and erasing happen under
  // one lock, so of two threads closing the same connection just one gets the record and does the
  // cleanup.
  bool ComponentServant::forget(const std::string& port, const std::string& id, Connection* removed)
  {
    Connection c;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = connections_.begin();
      while (it != connections_.end() && !(it->port == port && it->id == id))
        ++it;
      if (it == connections_.end())
        return false;
      c = std::move(*it);
      connections_.erase(it);
    }
    // The lock is released by now, so the core may take its time or call back. Service ports need
    // the references from accept_service again, while data ports are found by id.
    if (c.kind == Kind::Service)
      core_->releaseService(port, c.service_refs);
    else
      core_->detach(port, id);
    // Only open_sink sets sink_id, so this applies to the InPort end. Deactivating makes the POA
    // drop its reference, the last one, and the SinkServant goes together with its buffer.
    if (c.sink_id.operator->())
    {
      try
      {
        runtime_.poa()->deactivate_object(c.sink_id.in());
      }
      catch (const CORBA::Exception&)
      {
      }
    }
    // The record is moved out last, because the steps above still read it.
    if (removed)
      *removed = std::move(c);
    return true;
  }

  // Closes both ends: this side first, then the peer through drop. An id without a record here may
  // be an in-process connection, so the core is asked before the call is refused.
  void ComponentServant::disconnect(const char* port, const char* id)
  {
    Connection c;
    if (!forget(port, id, &c))
    {
      if (core_->disconnectLocal(port, id))
        return;
      throw refused("port " + instance_ + "." + port + " has no connection " + id);
    }
    // The reference is nil when whoever opened the connection gave no component, in which case
    // there is no other end to tell.
    if (!CORBA::is_nil(c.peer_ref))
    {
      try
      {
        // Bounds the call, so that closing a connection to a hung peer does not block for the
        // longer process-wide limit.
        omniORB::setClientCallTimeout(c.peer_ref, runtime_.settings().call_timeout_ms);
        c.peer_ref->drop(c.peer_port.c_str(), id);
      }
      catch (const CORBA::Exception&)
      {
        // A peer that is gone has nothing left to drop.
      }
    }
  }

  // The peer's half of disconnect. It does not call back, or the two ends would keep notifying
  // each other, and an unknown id is not an error because this side may have closed first.
  void ComponentServant::drop(const char* port, const char* id)
  {
    if (!forget(port, id, nullptr))
      core_->disconnectLocal(port, id);
  }

  // Runs at the InPort's side. It creates the buffer, wraps it in a servant that the peer can push
  // to, and returns a reference that the caller owns.
  RTRemote::DataSink_ptr ComponentServant::open_sink(const char* port, const char* id, const char* peer,
                                                     RTRemote::RTComponent_ptr peer_ref,
                                                     const RTRemote::NameValueSeq& options)
  {
    const PortInfo mine = this->port(port);
    if (mine.kind != Kind::In)
      throw refused("port " + instance_ + "." + port + " is not an InPort");
    {
      // The same id again (a tool writing one sample at a time) reuses its buffer.
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Connection& c : connections_)
        if (c.port == port && c.id == id)
          return RTRemote::DataSink::_duplicate(c.sink);
    }
    std::string error;
    std::unique_ptr<Inbound> inbound = core_->openInbound(port, id, toOptions(options), error);
    if (!inbound)
      throw refused(error);
    SinkServant* servant = new SinkServant(std::move(inbound));
    Connection c = newRecord(port, id, peer, Kind::In, peer_ref);
    c.options = toOptions(options);
    c.sink_id = runtime_.poa()->activate_object(servant);
    // new gave one reference and activate_object added the POA's own. Dropping ours leaves the POA
    // as sole owner, so deactivation in forget is enough to delete the servant.
    servant->_remove_ref();
    CORBA::Object_var object = runtime_.poa()->id_to_reference(c.sink_id.in());
    c.sink = RTRemote::DataSink::_narrow(object);
    // Duplicated before the record is moved into the list, since c.sink is no longer ours to read
    // after that.
    RTRemote::DataSink_ptr out = RTRemote::DataSink::_duplicate(c.sink);
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(std::move(c));
    return out;
  }

  void ComponentServant::attach_sink(const char* port, RTRemote::DataSink_ptr sink, const char* id,
                                     const char* peer, RTRemote::RTComponent_ptr peer_ref,
                                     const RTRemote::NameValueSeq& options)
  {
    const PortInfo mine = this->port(port);
    if (mine.kind != Kind::Out)
      throw refused("port " + instance_ + "." + port + " is not an OutPort");
    if (CORBA::is_nil(sink))
      throw refused("no sink to connect " + instance_ + "." + port + " to");
    // The connector is shared with the core, which calls it on each write; the record below does
    // not hold it.
    auto connector = std::make_shared<RemotePush>(runtime_, sink, instance_, port, id, peer);
    std::string error;
    // Attaching comes before recording, so a refusal by the core leaves no record of a connection
    // that does not exist.
    if (!core_->attachOutbound(port, id, toOptions(options), connector, error))
      throw refused(error);
    Connection c = newRecord(port, id, peer, Kind::Out, peer_ref);
    c.options = toOptions(options);
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(std::move(c));
  }

  RTRemote::InterfaceRefSeq* ComponentServant::provided(const char* port)
  {
    const PortInfo mine = this->port(port);
    if (mine.kind != Kind::Service)
      throw refused("port " + instance_ + "." + port + " is not a service port");
    const std::vector<ObjectRefInfo> refs = core_->provided(port);
    // Held in a _var until the end, so an exception while filling it does not leak the sequence.
    RTRemote::InterfaceRefSeq_var seq = new RTRemote::InterfaceRefSeq;
    seq->length(static_cast<CORBA::ULong>(refs.size()));
    for (CORBA::ULong i = 0; i < seq->length(); ++i)
    {
      seq[i].instance_name = refs[i].instance_name.c_str();
      seq[i].type_name = refs[i].type_name.c_str();
      seq[i].ref = CORBA::Object::_duplicate(refs[i].ref);
    }
    return seq._retn();
  }

  // Gives the peer's references to this port's consumers and records them. It serves both
  // directions: connectService calls it on its own object and then on the peer.
  void ComponentServant::accept_service(const char* port, const char* id, const char* peer,
                                        RTRemote::RTComponent_ptr peer_ref, const RTRemote::InterfaceRefSeq& refs)
  {
    const PortInfo mine = this->port(port);
    if (mine.kind != Kind::Service)
      throw refused("port " + instance_ + "." + port + " is not a service port");
    std::vector<ObjectRefInfo> taken;
    // The incoming sequence belongs to the caller, so each reference is duplicated; the copies
    // stay in the record until releaseService needs them.
    for (CORBA::ULong i = 0; i < refs.length(); ++i)
      taken.push_back({refs[i].instance_name.in(), refs[i].type_name.in(), CORBA::Object::_duplicate(refs[i].ref)});
    std::string error;
    if (!core_->acceptService(port, taken, error))
      throw refused(error);
    Connection c = newRecord(port, id, peer, Kind::Service, peer_ref);
    c.service_refs = std::move(taken);
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(std::move(c));
  }

  ComponentServant::Connection ComponentServant::newRecord(const char* port, const char* id, const char* peer,
                                                           Kind kind, RTRemote::RTComponent_ptr peer_ref)
  {
    Connection c;
    c.port = port;
    c.id = id;
    c.peer = peer;
    c.kind = kind;
    // With no peer reference both peer fields stay empty, and disconnect then skips the remote
    // drop.
    if (!CORBA::is_nil(peer_ref))
    {
      c.peer_ref = RTRemote::RTComponent::_duplicate(peer_ref);
      const std::string p(peer);
      // The peer text is "Instance.port", so "Comp1.in" gives "in". Without a dot, rfind returns
      // npos, npos + 1 wraps to 0, and the whole text is used.
      c.peer_port = p.substr(p.rfind('.') + 1);
    }
    return c;
  }

  void ComponentServant::closeAll()
  {
    // Keys are copied first because disconnect takes mutex_ itself and erases from connections_;
    // looping over the list directly would deadlock or invalidate the iterator.
    std::vector<std::pair<std::string, std::string>> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Connection& c : connections_)
        all.emplace_back(c.port, c.id);
    }
    for (const auto& c : all)
    {
      // A connection may have been closed since the copy was made, which raises Refused. One
      // failure must not keep the remaining ones open.
      try
      {
        disconnect(c.first.c_str(), c.second.c_str());
      }
      catch (const CORBA::Exception&)
      {
      }
    }
  }

  // ---- RemoteRuntime -----------------------------------------------------

  RemoteRuntime::RemoteRuntime(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa, Config config, std::ostream& log)
    : orb_(CORBA::ORB::_duplicate(orb)), poa_(PortableServer::POA::_duplicate(poa)), config_(std::move(config)), log_(log)
  {
    settings_.call_timeout_ms = number(config_("remote.call_timeout", "300"), 300);
    // Raised to at least 1: a configured 0 behaves as 1, and the first failed write drops the
    // connection.
    settings_.max_failures = std::max(1u, number(config_("remote.max_failures", "3"), 3));
    settings_.peer_wait_ms = number(config_("remote.peer_wait", "5000"), 5000);
    settings_.service_call_timeout_ms =
        number(config_("remote.service_call_timeout", "30000"), 30000);
    // The process-wide default: a provider that hangs raises CORBA::TIMEOUT in the
    // caller instead of blocking it for good. Objects with their own time-out
    // (sinks, peers, name servers) keep theirs.
    omniORB::setClientCallTimeout(settings_.service_call_timeout_ms);
    // When naming is off, binder_ stays null, and each later use tests for that.
    if (yes(config_("naming.enable", "YES")))
    {
      formats_ = splitList(config_("naming.formats", "%h.host_cxt/%n.rtc"));
      binder_ = std::make_unique<NamingBinder>(orb_, config_("corba.nameservers", "localhost:2809"),
                                               settings_.call_timeout_ms * 4, log_);
    }
    // The array starts zeroed and gethostname is given one byte less, so the text is terminated
    // even if a long name is cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    host_ = host;
    manager_name_ = config_("manager.name", "manager");
    // Started last, after the settings that jobs may read. Jobs run one at a time in the order
    // queued, and none may let an exception out, because that would end the process.
    worker_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(work_mutex_);
      for (;;)
      {
        work_cv_.wait(lock, [this] { return stopping_ || !work_.empty(); });
        // An empty queue after waking can only mean stopping, so jobs queued before the stop are
        // still run.
        if (work_.empty())
          return;
        auto job = std::move(work_.front());
        work_.pop_front();
        // Released while the job runs, so that later() does not block a writing OutPort and a job
        // may queue another.
        lock.unlock();
        job();
        lock.lock();
      }
    });
  }

  RemoteRuntime::~RemoteRuntime()
  {
    shutdown();
  }

  void RemoteRuntime::later(std::function<void()> work)
  {
    {
      std::lock_guard<std::mutex> lock(work_mutex_);
      // Once the runtime is stopping, new work is dropped without notice; nothing would be left to
      // run it.
      if (stopping_)
        return;
      work_.push_back(std::move(work));
    }
    work_cv_.notify_one();
  }

  // The order matters: activate, set the self reference, enter the table, and publish the name
  // last, so a peer that finds the name meets a servant that is ready.
  void RemoteRuntime::componentCreated(std::shared_ptr<ComponentCore> core)
  {
    ComponentServant* servant = new ComponentServant(*this, std::move(core));
    PortableServer::ObjectId_var oid = poa_->activate_object(servant);
    CORBA::Object_var object = poa_->id_to_reference(oid);
    RTRemote::RTComponent_var ref = RTRemote::RTComponent::_narrow(object);
    servant->setSelf(ref);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The table holds a plain pointer but owns the reference from new; componentDestroyed gives
      // it back. The POA has its own.
      servants_[servant->name()] = servant;
    }
    if (binder_)
    {
      // With the default format, host "pc1" and instance "Comp0" become "pc1.host_cxt/Comp0.rtc".
      NameFields fields{host_, servant->name(), servant->core().typeName(), manager_name_,
                        static_cast<long>(::getpid())};
      std::vector<std::string> paths;
      for (const std::string& f : formats_)
        paths.push_back(expandFormat(f, fields));
      binder_->bind(paths, ref);
    }
  }

  // Undoes componentCreated. An unknown instance is ignored, so repeating the call does nothing.
  void RemoteRuntime::componentDestroyed(const std::string& instance)
  {
    ComponentServant* servant = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = servants_.find(instance);
      if (it == servants_.end())
        return;
      servant = it->second;
      // Leaving the table first means that local() no longer hands the servant out, while the
      // table's reference passes to this function and keeps it alive until the end.
      servants_.erase(it);
    }
    if (binder_)
      binder_->unbind(servant->self());
    // Comes after unbinding, so new peers no longer find the name, and before deactivation, while
    // the reference that peers hold still works.
    servant->closeAll();
    try
    {
      PortableServer::ObjectId_var oid = poa_->servant_to_id(servant);
      poa_->deactivate_object(oid);
    }
    catch (const CORBA::Exception&)
    {
    }
    servant->_remove_ref();
  }

  // Components go first, while the worker can still run the disconnects they may have queued; then
  // the worker is stopped and joined. It must not be called from a job, since the worker cannot
  // join itself. The destructor calls it again, which finds an empty table and no thread to join.
  void RemoteRuntime::shutdown()
  {
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Names are copied because componentDestroyed takes the same mutex and erases from this map.
      for (const auto& s : servants_)
        names.push_back(s.first);
    }
    for (const std::string& n : names)
      componentDestroyed(n);
    {
      std::lock_guard<std::mutex> lock(work_mutex_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    if (worker_.joinable())
      worker_.join();
    work_.clear();
    if (binder_)
      binder_->unbindAll();
  }

  // Tells whether a reference points to a component of this process; nullptr means that it does
  // not. The result carries an extra reference which the caller must give back with _remove_ref.
  ComponentServant* RemoteRuntime::local(RTRemote::RTComponent_ptr ref)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& s : servants_)
    {
      if (s.second->self()->_is_equivalent(ref))
      {
        // Added while the mutex is held; otherwise componentDestroyed could free the servant
        // before the caller gets to use it.
        s.second->_add_ref();
        return s.second;
      }
    }
    return nullptr;
  }

  ComponentServant* RemoteRuntime::local(const std::string& instance)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = servants_.find(instance);
    if (it == servants_.end())
      return nullptr;
    it->second->_add_ref();
    return it->second;
  }

  // Turns one end of an entry into a component reference and a port name, or returns nil with the
  // reason in error. retry becomes true only when a remote component could not be looked up or
  // reached, which may change with time; a wrong spelling or a missing local component is final.
  RTRemote::RTComponent_var RemoteRuntime::endpoint(const std::string& text, std::string& port, bool need_port,
                                                    std::string& error, bool& retry)
  {
    retry = false;
    if (!isRtcName(text))
    {
      // A component of this process: "Comp0.port" or "Comp0".
      const auto dot = text.find('.');
      // "Comp0.out" gives instance "Comp0" and port "out"; for "Comp0" the dot is npos and substr
      // takes everything.
      const std::string instance = text.substr(0, dot);
      port = dot == std::string::npos ? "" : text.substr(dot + 1);
      if (need_port && port.empty())
      {
        error = text + " names no port";
        return RTRemote::RTComponent::_nil();
      }
      ComponentServant* s = local(instance);
      if (!s)
      {
        error = "no component " + instance + " in this process";
        return RTRemote::RTComponent::_nil();
      }
      RTRemote::RTComponent_var ref = RTRemote::RTComponent::_duplicate(s->self());
      // The duplicated reference is independent of the servant's count, so the one added by
      // local() can go.
      s->_remove_ref();
      return ref;
    }
    Address a;
    if (!parseRtcName(text, a, error))
      return RTRemote::RTComponent::_nil();
    port = a.port;
    // Connecting needs a port, but preactivation names only a component, so the caller decides
    // whether its absence is an error.
    if (need_port && port.empty())
    {
      error = text + " names no port";
      return RTRemote::RTComponent::_nil();
    }
    try
    {
      Resolved r = resolveComponent(orb_, a, a.server, settings_.call_timeout_ms * 4);
      // A stale binding of a process that is gone is "not up yet" too.
      r.component->_non_existent();
      return r.component;
    }
    catch (const RemoteError& e)
    {
      error = e.what();
    }
    catch (const CORBA::SystemException& e)
    {
      error = std::string("component ") + a.instance + " not reachable (" + e._name() + ")";
    }
    retry = true;
    return RTRemote::RTComponent::_nil();
  }

  // For "Comp0.out?port=Comp1.in&port=Comp2.in&a=b" it makes two connections from Comp0.out, each
  // with the option a=b. A target that fails is logged and the others are still tried; the result
  // is true only if all were made.
  bool RemoteRuntime::preconnect(const std::string& entry)
  {
    const auto q = entry.find('?');
    const std::string from = entry.substr(0, q);
    std::vector<std::string> targets;
    Options options;
    if (q != std::string::npos)
    {
      for (const std::string& param : splitList(entry.substr(q + 1), '&'))
      {
        // Cut at the first '=', so a value may contain further ones. A parameter without '='
        // becomes an option with an empty value.
        const auto eq = param.find('=');
        const std::string key = param.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : param.substr(eq + 1);
        if (key == "port")
          targets.push_back(value);
        else
          options.emplace_back(key, value);
      }
    }
    auto say = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_ << line << std::endl;
    };
    if (targets.empty())
    {
      say("preconnect " + entry + ": no port= given: not connected");
      return false;
    }
    bool all = true;
    // One deadline covers all targets. If the first uses up the whole wait, the next still gets
    // one attempt, as the time is checked only after trying.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.peer_wait_ms);
    for (const std::string& to : targets)
    {
      std::string error;
      bool done = false;
      for (;;)
      {
        std::string from_port, to_port;
        bool retry_from = false, retry_to = false;
        // Both ends are looked up again on each round, because a process that starts meanwhile
        // brings a new reference.
        RTRemote::RTComponent_var a = endpoint(from, from_port, true, error, retry_from);
        RTRemote::RTComponent_var b;
        if (!CORBA::is_nil(a))
          b = endpoint(to, to_port, true, error, retry_to);
        if (!CORBA::is_nil(a) && !CORBA::is_nil(b))
        {
          try
          {
            CORBA::String_var id = a->connect(from_port.c_str(), b, to_port.c_str(), toSeq(options));
            done = true;
            break;
          }
          catch (const RTRemote::Refused& e)
          {
            // A refusal leaves both retry flags false, so the loop ends at once: the components
            // answered, and asking again would not help.
            error = e.reason.in();
          }
          catch (const CORBA::SystemException& e)
          {
            error = std::string("connect failed (") + e._name() + ")";
            // Neither lookup failed, so this flag is borrowed to request another round after a
            // failed call.
            retry_to = true;
          }
        }
        if (!(retry_from || retry_to) || std::chrono::steady_clock::now() >= deadline)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!done)
      {
        say("preconnect " + from + " -> " + to + ": " + error + ": not connected");
        all = false;
      }
    }
    return all;
  }

  // Follows the pattern of preconnect for a single component: wait for it to appear until the
  // deadline, then activate it once. A refusal ends the wait at once, while a communication
  // failure leads to another try.
  bool RemoteRuntime::preactivate(const std::string& entry)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.peer_wait_ms);
    std::string error;
    for (;;)
    {
      std::string port;
      bool retry = false;
      // A port in the entry is accepted and ignored.
      RTRemote::RTComponent_var c = endpoint(entry, port, false, error, retry);
      if (!CORBA::is_nil(c))
      {
        try
        {
          c->activate();
          return true;
        }
        catch (const RTRemote::Refused& e)
        {
          error = e.reason.in();
          retry = false;
        }
        catch (const CORBA::SystemException& e)
        {
          error = std::string("activate failed (") + e._name() + ")";
          retry = true;
        }
      }
      // Tested after the attempt, so a wait of 0 ms still gives one try.
      if (!retry || std::chrono::steady_clock::now() >= deadline)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::lock_guard<std::mutex> lock(log_mutex_);
    log_ << "preactivation " << entry << ": " << error << ": not activated" << std::endl;
    return false;
  }
} // namespace rtm_remote
