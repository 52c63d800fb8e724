// Data ports and service ports.
#include <cstdlib>
#include <sstream>
#include <thread>

#include <rtm/CorbaPort.h>
#include <rtm/InPortBase.h>
#include <rtm/OutPortBase.h>

#include "Internal.h"

namespace rtm_internal
{
  namespace
  {
    // Connector keys may come with the "dataport." prefix of connector profiles.
    std::string bare(const std::string& key)
    {
      // Only keys that go on with "inport." lose the prefix: "dataport.inport.buffer.length"
      // becomes "inport.buffer.length", while "dataport.serializer.cdr.endian" stays whole, which
      // is why parse() tests two spellings of it.
      const std::string prefix = "dataport.";
      // The prefix test has to come first: it proves the key is at least as long as the prefix,
      // and compare() throws when its start lies past the end.
      if (key.compare(0, prefix.size(), prefix) == 0 && key.compare(prefix.size(), 7, "inport.") == 0)
        return key.substr(prefix.size());
      return key;
    }
  } // namespace

  // Works on a local copy and assigns out only at the end, so a rejected value leaves out
  // untouched. A repeated key ends with its last value; unknown keys are skipped without an error.
  bool ConnectorOptions::parse(const Options& options, ConnectorOptions& out, std::string& error)
  {
    ConnectorOptions o;
    for (const auto& kv : options)
    {
      const std::string key = bare(kv.first);
      const std::string& v = kv.second;
      if (key == "inport.buffer.length")
      {
        char* end = nullptr;
        long n = std::strtol(v.c_str(), &end, 10);
        // strtol stops at the first character it cannot use, so "12x" leaves end on the x and is
        // refused. A number too large for long comes back as the largest long and fails the upper
        // limit.
        if (v.empty() || *end != '\0' || n < 1 || n > 1000000)
        {
          error = "inport.buffer.length '" + v + "' is not a length from 1 to 1000000";
          return false;
        }
        o.length = static_cast<std::size_t>(n);
      }
      else if (key == "inport.buffer.write.full_policy")
      {
        if (v == "overwrite")
          o.overwrite = true;
        else if (v == "do_nothing")
          o.overwrite = false;
        else
        {
          error = "inport.buffer.write.full_policy '" + v + "' is not overwrite or do_nothing";
          return false;
        }
      }
      else if (key == "inport.buffer.read.empty_policy")
      {
        if (v == "readback")
          o.readback = true;
        else if (v == "do_nothing")
          o.readback = false;
        else
        {
          error = "inport.buffer.read.empty_policy '" + v + "' is not readback or do_nothing";
          return false;
        }
      }
      else if (key == "dataport.serializer.cdr.endian" || key == "serializer.cdr.endian")
      {
        if (v == "little")
          o.little = true;
        else if (v == "big")
          o.little = false;
        else
        {
          error = "dataport.serializer.cdr.endian '" + v + "' is not little or big";
          return false;
        }
      }
      // Other connector keys (interface_type, dataflow_type, ...) have one meaning here.
    }
    out = o;
    return true;
  }

  // With length 2 and samples A, B held, pushing C leaves B, C under overwrite; otherwise C is
  // refused with false and A, B stay.
  bool Ring::push(const unsigned char* data, std::size_t length, bool little)
  {
    // Built before the lock is taken, so allocating and copying do not hold up a reader.
    Sample s{std::vector<unsigned char>(data, data + length), little};
    std::lock_guard<std::mutex> lock(mutex_);
    if (samples_.size() >= options_.length)
    {
      if (!options_.overwrite)
        return false;
      samples_.pop_front();
    }
    samples_.push_back(std::move(s));
    return true;
  }

  bool Ring::pop(std::vector<unsigned char>& data, bool& little)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (samples_.empty())
      return false;
    // Swapping hands over the buffer without a copy; the caller's former contents go away with
    // pop_front().
    data.swap(samples_.front().octets);
    little = samples_.front().little;
    samples_.pop_front();
    return true;
  }

  bool Ring::empty()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.empty();
  }

  // The ring is shared between the connection list and the caller, so it outlives close() for as
  // long as the caller keeps its pointer; samples pushed after that are not seen by readNext().
  std::shared_ptr<Ring> InPortCore::open(const std::string& id, const std::string& peer,
                                         const ConnectorOptions& options)
  {
    auto ring = std::make_shared<Ring>(options);
    std::lock_guard<std::mutex> lock(mutex);
    connections.push_back(Connection{id, peer, ring});
    return ring;
  }

  bool InPortCore::close(const std::string& id)
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = connections.begin(); it != connections.end(); ++it)
    {
      if (it->id == id)
      {
        // next may now lie past the end; readNext() takes it modulo the current count, so it needs
        // no change here.
        connections.erase(it);
        return true;
      }
    }
    return false;
  }

  // any repeats whether the list has entries, so that writeValue() can leave early without
  // locking; attach() and close() update it under the mutex together with the list.
  void OutPortCore::attach(const std::string& id, const std::string& peer, bool little,
                           std::shared_ptr<rtm_remote::Outbound> sink)
  {
    std::lock_guard<std::mutex> lock(mutex);
    connections.push_back(Connection{id, peer, little, std::move(sink)});
    any = true;
  }

  // writeValue() holds the same mutex while it pushes, so once this returns, no write on the port
  // still uses the removed connection.
  bool OutPortCore::close(const std::string& id)
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = connections.begin(); it != connections.end(); ++it)
    {
      if (it->id == id)
      {
        connections.erase(it);
        any = !connections.empty();
        return true;
      }
    }
    return false;
  }

  // Gives back the references taken in registerServant() once the objects are deactivated. It can
  // block: the wait for one servant runs up to 5000 sleeps of at least 1 ms, so five seconds or
  // more.
  void CorbaPortCore::deactivateProviders()
  {
    // The list is moved out under the lock so that the ORB calls and the waiting below run without
    // it.
    std::vector<Provider> gone;
    {
      std::lock_guard<std::mutex> lock(mutex);
      gone.swap(providers);
    }
    PortableServer::POA_ptr poa = processPOA();
    for (Provider& p : gone)
    {
      if (CORBA::is_nil(poa))
        break;
      try
      {
        // Deactivation can return while requests are still running in the servant, hence the wait
        // on its reference count below.
        poa->deactivate_object(p.id.in());
      }
      catch (const CORBA::Exception&)
      {
        p.servant->_remove_ref();
        continue;
      }
      // The servant is usually the component's member: wait (bounded) for
      // calls in progress to leave it before it is destroyed.
      for (int i = 0; i < 5000 && p.servant->_refcount_value() > p.base; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Has to follow the wait: base includes this reference, so giving it back earlier would
      // lower the count and could end the wait with a call still running.
      p.servant->_remove_ref();
    }
  }

  // kind decides the downcast and must match the real type of port, since static_cast does not
  // check it. Other kinds give false.
  bool PortEntry::closeData(const std::string& id) const
  {
    if (kind == rtm_remote::Kind::In)
      return static_cast<RTC::InPortBase*>(port)->core().close(id);
    if (kind == rtm_remote::Kind::Out)
      return static_cast<RTC::OutPortBase*>(port)->core().close(id);
    return false;
  }

} // namespace rtm_internal

namespace RTC
{
  using namespace rtm_internal;

  // A null name becomes the empty string, since building a std::string from a null pointer is
  // undefined.
  PortBase::PortBase(const char* name) : m_name(name ? name : ""), m_owner(nullptr) {}
  PortBase::~PortBase() {}
  // The pointer refers into m_name and holds only until the next setName() or the end of the port.
  const char* PortBase::getName() const { return m_name.c_str(); }
  void PortBase::setName(const char* name) { m_name = name ? name : ""; }
  RTObject_impl* PortBase::getOwner() const { return m_owner; }
  void PortBase::setOwner(RTObject_impl* owner) { m_owner = owner; }

  InPortBase::InPortBase(const char* name, const char* data_type)
    : PortBase(name), m_core(new InPortCore)
  {
    m_core->data_type = data_type ? data_type : "";
  }

  InPortBase::~InPortBase() { delete m_core; }

  InPortCore& InPortBase::core() { return *m_core; }

  // Locks the core and then each ring, the same order as readNext(). A value that readNext() could
  // only read back does not count as new.
  bool InPortBase::isNew()
  {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    for (auto& c : m_core->connections)
      if (!c.ring->empty())
        return true;
    return false;
  }

  bool InPortBase::isEmpty() { return !isNew(); }

  // Decodes at most one sample per call, taken from the first ring in turn that has one. With all
  // rings empty it may decode the last good sample again. The core mutex is held throughout, so
  // decode() must not call back into isNew() or readNext() on this port.
  bool InPortBase::readNext()
  {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    InPortCore& core = *m_core;
    const std::size_t n = core.connections.size();
    for (std::size_t k = 0; k < n; ++k)
    {
      // Starting at next gives the connections turns: with n = 3 and next = 2 the order is 2, 0,
      // 1, so a busy peer cannot starve the others.
      const std::size_t i = (core.next + k) % n;
      std::vector<unsigned char> octets;
      bool little = true;
      if (!core.connections[i].ring->pop(octets, little))
        continue;
      core.next = (i + 1) % n;
      // The sample has already left its ring and the turn has moved on, so a bad one is not
      // retried. last keeps the previous good sample.
      if (!decode(octets.data(), octets.size(), little))
      {
        std::ostringstream line;
        line << "InPort " << getName() << ": a sample of " << octets.size() << " octets from "
             << core.connections[i].peer << " does not decode as " << core.data_type
             << ": dropped, the value is unchanged";
        logLine(line.str());
        return false;
      }
      core.last.swap(octets);
      core.last_little = little;
      core.has_last = true;
      // The policy is stored with the sample because its connection may be closed by the time the
      // rings run empty.
      core.last_readback = core.connections[i].ring->options().readback;
      return true;
    }
    // With readback, each further call on empty rings decodes the same octets and returns true
    // again; otherwise false tells the caller nothing arrived.
    if (!core.has_last || !core.last_readback)
      return false;
    return decode(core.last.data(), core.last.size(), core.last_little);
  }

  OutPortBase::OutPortBase(const char* name, const char* data_type)
    : PortBase(name), m_core(new OutPortCore)
  {
    m_core->data_type = data_type ? data_type : "";
  }

  OutPortBase::~OutPortBase() { delete m_core; }

  OutPortCore& OutPortBase::core() { return *m_core; }

  // Returns true only if there is a connection and each sink accepted the sample. The mutex stays
  // held during encoding and pushing, so a slow sink delays attach() and close().
  bool OutPortBase::writeValue(const void* value)
  {
    if (!m_core->any)
      return false;
    std::lock_guard<std::mutex> lock(m_core->mutex);
    if (m_core->connections.empty())
      return false;
    // One encoding per byte order in use, shared by the connections that use it.
    cdrMemoryStream streams[2];
    bool encoded[2] = {false, false};
    bool ok = true;
    for (auto& c : m_core->connections)
    {
      const int k = c.little ? 1 : 0;
      if (!encoded[k])
      {
        // The byte order has to be set before encode() writes, and it must agree with the c.little
        // passed to push(), which tells the receiver how to decode.
        streams[k].setByteSwapFlag(c.little);
        try
        {
          encode(streams[k], value);
        }
        catch (const CORBA::SystemException& e)
        {
          logLine(std::string("OutPort ") + getName() + ": the sample does not encode (" + e._name() +
                  "): not written");
          // Connections earlier in the list may already have received the sample in the other byte
          // order.
          return false;
        }
        encoded[k] = true;
      }
      // A refusal is only noted, so the remaining connections still get the sample.
      if (!c.sink->push(static_cast<const unsigned char*>(streams[k].bufPtr()), streams[k].bufSize(), c.little))
        ok = false;
    }
    return ok;
  }

  CorbaPort::CorbaPort(const char* name) : PortBase(name), m_core(new CorbaPortCore) {}

  CorbaPort::~CorbaPort()
  {
    // Must come before the delete, as the provider list and its mutex live in m_core.
    m_core->deactivateProviders();
    delete m_core;
  }

  CorbaPortCore& CorbaPort::core() { return *m_core; }

  // Instance names are unique among the providers of this port; a duplicate, a null name or a nil
  // POA gives false before the servant is touched.
  bool CorbaPort::registerServant(const char* instance_name, const char* type_name,
                                  PortableServer::ServantBase& provider)
  {
    PortableServer::POA_ptr poa = processPOA();
    if (CORBA::is_nil(poa) || !instance_name || !type_name)
      return false;
    {
      std::lock_guard<std::mutex> lock(m_core->mutex);
      for (const auto& p : m_core->providers)
        if (p.instance_name == instance_name)
          return false;
    }
    CorbaPortCore::Provider p;
    p.instance_name = instance_name;
    p.type_name = type_name;
    p.servant = &provider;
    // Our own reference keeps the servant from being deleted under us by the
    // POA, whoever else holds it.
    provider._add_ref();
    // Read after our own reference and before activation: a servant that came in with a count of 1
    // has base 2, and whatever the POA adds later shows as a count above 2, which
    // deactivateProviders() waits out.
    p.base = provider._refcount_value();
    try
    {
      p.id = poa->activate_object(&provider);
      p.ref = poa->id_to_reference(p.id.in());
    }
    catch (const CORBA::Exception& e)
    {
      provider._remove_ref();
      logLine(std::string("CorbaPort ") + getName() + ": provider " + instance_name + " not activated (" +
              e._name() + "): not registered");
      return false;
    }
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->providers.push_back(std::move(p));
    return true;
  }

  // Keeps only the address of consumer, which therefore has to outlive its use through the port.
  // Names are checked against other consumers, not against providers.
  bool CorbaPort::registerConsumer(const char* instance_name, const char* type_name, CorbaConsumerBase& consumer)
  {
    if (!instance_name || !type_name)
      return false;
    std::lock_guard<std::mutex> lock(m_core->mutex);
    for (const auto& c : m_core->consumers)
      if (c.instance_name == instance_name)
        return false;
    m_core->consumers.push_back(CorbaPortCore::Consumer{instance_name, type_name, &consumer});
    return true;
  }
} // namespace RTC
