// A process with one component seen only through the remote layer: InPort
// "in" and OutPort "out" (RTC::TimedShort), service port "svc" that provides
// and requires RemoteTest::Echo, parameter "gain". Commands on stdin:
//   write N      writes N on "out"; prints "wrote N true|false"
//   call TEXT    calls the required Echo; prints "echo REPLY" or "call failed NAME"
//   quit
// Prints "got N" for each sample on "in" and "ready" once it is bound.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "BasicDataType.hh"
#include "Echo.hh"
#include "Remote.h"

namespace
{
  // Keeps lines whole when a sample is printed while the command loop prints too. The endl in
  // say() also flushes, so a process reading through a pipe gets each line at once.
  std::mutex out_mutex;
  void say(const std::string& line)
  {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::cout << line << std::endl;
  }

  // The first entry with this key decides, and only the exact value "big" counts. "little",
  // "little,big" or no such entry all give false, meaning little endian.
  bool bigEndian(const rtm_remote::Options& options)
  {
    for (const auto& o : options)
      if (o.first == "dataport.serializer.cdr.endian")
        return o.second == "big";
    return false;
  }

  class EchoImpl : public POA_RemoteTest::Echo
  {
  public:
    explicit EchoImpl(std::string name) : name_(std::move(name)) {}
    char* say(const char* text) override { return CORBA::string_dup((name_ + ":" + text).c_str()); }

  private:
    std::string name_;
  };

  class Printer : public rtm_remote::Inbound
  {
  public:
    bool push(const unsigned char* data, std::size_t length, bool little) override
    {
      // The stream gets its own copy of the bytes. setByteSwapFlag takes the byte order of the
      // data, not whether to swap, and must be set before the extraction below.
      cdrMemoryStream s(static_cast<CORBA::ULong>(length));
      s.put_octet_array(data, static_cast<CORBA::ULong>(length));
      s.setByteSwapFlag(little);
      RTC::TimedShort v;
      try
      {
        // A sample that is too short makes the extraction throw. Catching it here turns that into
        // a printed line and a false result instead of an exception in the caller.
        v <<= s;
      }
      catch (const CORBA::SystemException& e)
      {
        say(std::string("bad sample ") + e._name());
        return false;
      }
      say("got " + std::to_string(v.data) + (little ? " little" : " big"));
      return true;
    }
  };

  // m_ guards state_, gain_, required_ and outs_. name_ and provided_ are set only in the
  // constructor, so they are read without it. The state does not gate the data: write() and call()
  // work while INACTIVE too.
  class StubCore : public rtm_remote::ComponentCore
  {
  public:
    // The argument is a borrowed reference and the _var member releases what it holds, so it needs
    // a duplicate of its own.
    StubCore(std::string name, RemoteTest::Echo_ptr provided) : name_(std::move(name)), provided_(RemoteTest::Echo::_duplicate(provided)) {}

    std::string instanceName() override { return name_; }
    std::string typeName() override { return "Peer"; }
    std::string state() override { std::lock_guard<std::mutex> l(m_); return state_; }
    std::vector<rtm_remote::PortInfo> ports() override
    {
      // The flag of a service interface tells the two directions apart: true for the provided
      // echo, false for the required peer_echo.
      return {{"in", rtm_remote::Kind::In, "RTC::TimedShort", {}},
              {"out", rtm_remote::Kind::Out, "RTC::TimedShort", {}},
              {"svc", rtm_remote::Kind::Service, "",
               {{"echo", "RemoteTest::Echo", true}, {"peer_echo", "RemoteTest::Echo", false}}}};
    }
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> localConnections() override { return {}; }
    rtm_remote::Options configuration() override { std::lock_guard<std::mutex> l(m_); return {{"gain", gain_}}; }
    bool setConfiguration(const std::string& name, const std::string& value, std::string& error) override
    {
      if (name != "gain") { error = "component " + name_ + " has no parameter " + name; return false; }
      // Digits only: "12" is accepted, while "", "-1" and "1.5" are refused and gain_ keeps its
      // value. The text is stored as given, so "007" reads back as "007".
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
      { error = "value " + value + " of gain is not an integer: kept"; return false; }
      std::lock_guard<std::mutex> l(m_);
      gain_ = value;
      return true;
    }
    bool activate(std::string& error) override { return to("INACTIVE", "ACTIVE", error); }
    bool deactivate(std::string& error) override { return to("ACTIVE", "INACTIVE", error); }
    // No transition here leads to ERROR, so this reports, for example, "component A is INACTIVE,
    // not ERROR".
    bool reset(std::string& error) override { return to("ERROR", "INACTIVE", error); }
    bool connectLocal(const std::string&, const std::string&, const std::string&, const rtm_remote::Options&,
                      std::string&, std::string& error) override
    { error = "no local connections here"; return false; }
    bool disconnectLocal(const std::string&, const std::string&) override { return false; }
    std::unique_ptr<rtm_remote::Inbound> openInbound(const std::string&, const std::string&,
                                                     const rtm_remote::Options&, std::string&) override
    { return std::make_unique<Printer>(); }
    bool attachOutbound(const std::string&, const std::string& id, const rtm_remote::Options& options,
                        std::shared_ptr<rtm_remote::Outbound> c, std::string&) override
    {
      std::lock_guard<std::mutex> l(m_);
      // The byte order is settled here, once per connection. Attaching again under the same id
      // replaces the earlier entry.
      outs_[id] = {c, bigEndian(options)};
      return true;
    }
    // An unknown id is ignored. A write() already under way has its own copy of the map, so the
    // Outbound lives until that push is over.
    void detach(const std::string&, const std::string& id) override { std::lock_guard<std::mutex> l(m_); outs_.erase(id); }
    std::vector<rtm_remote::ObjectRefInfo> provided(const std::string&) override
    { return {{"echo", "RemoteTest::Echo", CORBA::Object::_duplicate(provided_)}}; }
    bool acceptService(const std::string&, const std::vector<rtm_remote::ObjectRefInfo>& refs, std::string&) override
    {
      std::lock_guard<std::mutex> l(m_);
      // The last matching reference wins; without a match the old one stays. _narrow returns a new
      // reference that the _var takes over, releasing the previous one.
      for (const auto& r : refs)
        if (r.type_name == "RemoteTest::Echo")
          required_ = RemoteTest::Echo::_narrow(r.ref);
      return true;
    }
    void releaseService(const std::string&, const std::vector<rtm_remote::ObjectRefInfo>&) override
    { std::lock_guard<std::mutex> l(m_); required_ = RemoteTest::Echo::_nil(); }

    bool write(short n)
    {
      // Working on a copy keeps m_ free during the pushes, so a slow or re-entrant one cannot
      // block the other methods.
      std::map<std::string, std::pair<std::shared_ptr<rtm_remote::Outbound>, bool>> outs;
      { std::lock_guard<std::mutex> l(m_); outs = outs_; }
      if (outs.empty())
        return false;
      bool all = true;
      RTC::TimedShort v{};
      v.data = n;
      for (auto& o : outs)
      {
        // Each connection gets a fresh stream because the byte order may differ. The stored flag
        // means big, hence the negation here and in push().
        cdrMemoryStream s;
        s.setByteSwapFlag(!o.second.second);
        v >>= s;
        // push() stands before "&& all" so that it runs even after a failure: if the first of two
        // connections fails, the second still gets the sample and the result is false.
        all = o.second.first->push(static_cast<unsigned char*>(s.bufPtr()), s.bufSize(), !o.second.second) && all;
      }
      return all;
    }
    std::string call(const std::string& text)
    {
      // With a reference of its own the call runs without the lock, and releaseService() cannot
      // drop the object halfway through.
      RemoteTest::Echo_var e;
      { std::lock_guard<std::mutex> l(m_); e = RemoteTest::Echo::_duplicate(required_); }
      // Nothing is connected, or the last reference did not narrow. The answer has the same form
      // as a caught exception.
      if (CORBA::is_nil(e))
        return "call failed INV_OBJREF";
      try
      {
        CORBA::String_var r = e->say(text.c_str());
        return std::string("echo ") + r.in();
      }
      catch (const CORBA::SystemException& ex)
      {
        return std::string("call failed ") + ex._name();
      }
    }

  private:
    bool to(const char* from, const char* next, std::string& error)
    {
      // Test and change happen under one lock, so of two simultaneous activations only one
      // succeeds.
      std::lock_guard<std::mutex> l(m_);
      if (state_ != from) { error = "component " + name_ + " is " + state_ + ", not " + from; return false; }
      state_ = next;
      return true;
    }
    std::mutex m_;
    std::string name_;
    std::string state_ = "INACTIVE";
    std::string gain_ = "1";
    RemoteTest::Echo_var provided_;
    RemoteTest::Echo_var required_;
    std::map<std::string, std::pair<std::shared_ptr<rtm_remote::Outbound>, bool>> outs_;
  };
} // namespace

// stub_peer NAME NAMESERVER [preconnect-entry]
int main(int argc, char** argv)
{
  // Writing to a connection the other side has closed then fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  // The ORB gets its own argument list, not the command line. The endpoint is on loopback with the
  // port left open, so several stubs can run side by side.
  const char* orb_args[] = {argv[0], "-ORBendPoint", "giop:tcp:127.0.0.1:", nullptr};
  int orb_argc = 3;
  CORBA::ORB_var orb = CORBA::ORB_init(orb_argc, const_cast<char**>(orb_args));
  if (argc < 3)
  {
    std::cerr << "usage: stub_peer NAME NAMESERVER [PRECONNECT [PEER_WAIT_MS]]" << std::endl;
    return 2;
  }
  const std::string name = argv[1], ns = argv[2];
  const std::string peer_wait = argc > 4 ? argv[4] : "5000";
  CORBA::Object_var o = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(o);
  // A POA manager starts out holding requests; they are served only from here on.
  poa->the_POAManager()->activate();
  EchoImpl* echo = new EchoImpl(name);
  PortableServer::ObjectId_var eid = poa->activate_object(echo);
  // The POA keeps its own reference to the servant, so giving up this one leaves the servant's
  // lifetime to the POA.
  echo->_remove_ref();
  CORBA::Object_var eo = poa->id_to_reference(eid);
  RemoteTest::Echo_var echo_ref = RemoteTest::Echo::_narrow(eo);

  auto core = std::make_shared<StubCore>(name, echo_ref);
  {
    // The inner block destroys the runtime before the ORB it uses. The lambda captures by
    // reference, so name server and wait time must be declared outside the block.
    rtm_remote::RemoteRuntime runtime(orb, poa,
                                      [&](const std::string& key, const std::string& def) -> std::string {
                                        if (key == "corba.nameservers") return ns;
                                        if (key == "naming.formats") return "test.host_cxt/%n.rtc";
                                        if (key == "remote.peer_wait") return peer_wait;
                                        return def;
                                      },
                                      std::cerr);
    runtime.componentCreated(core);
    if (argc > 3)
      runtime.preconnect(argv[3]);
    // Printed after registration and any preconnect, so whoever starts the process can wait for
    // this line before sending commands.
    say("ready");
    std::string cmd;
    while (std::cin >> cmd)
    {
      if (cmd == "write")
      {
        int n = 0;
        std::cin >> n;
        say("wrote " + std::to_string(n) + (core->write(static_cast<short>(n)) ? " true" : " false"));
      }
      else if (cmd == "call")
      {
        std::string text;
        // Reads one word: "call a b" sends "a", and "b" is then taken as an unknown command and
        // ignored.
        std::cin >> text;
        say(core->call(text));
      }
      else if (cmd == "quit")
        break;
    }
    // Reached by quit and by end of input alike.
    runtime.shutdown();
  }
  orb->destroy();
  return 0;
}
