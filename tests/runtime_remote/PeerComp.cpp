// A test component in a process of its own, under RTC::Manager:
// InPort "in" and OutPort "out" (RTC::TimedShort), InPort "count"
// (RTC::TimedLong), service port "svc"
// providing "echo" and requiring "peer_echo" (both RemoteTest::Echo, type
// name "Echo"), parameter "gain" (int).
//
//   remote_peer TYPE [manager options]      the instance is TYPE0
//
// Built with PEER_MODULE it is the module Peer.so instead, whose PeerInit
// registers the type "Peer" (for rtcd).
//
// Prints "got N" for each sample it reads (in onExecute), "activated gain G"
// in onActivated and "ready" once the manager is up. Commands on stdin:
//   write N     writes N on "out"; prints "wrote N true|false"
//   call TEXT   calls peer_echo; prints "echo REPLY" or "call failed NAME"
// End of input shuts the manager down.
#include "BasicDataType.hh"
#include "RemotePeer.hh"

#include <rtm/Manager.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/CorbaPort.h>
#include <rtm/CorbaConsumer.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
  std::mutex out_mutex;
  void say(const std::string& line)
  {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::cout << line << std::endl;
  }

  std::string g_type = "Peer";

  class EchoImpl : public virtual POA_RemoteTest::Echo, public virtual PortableServer::RefCountServantBase
  {
  public:
    std::string name;
    char* say(const char* text) override { return CORBA::string_dup((name + ":" + text).c_str()); }
  };

  class Peer : public RTC::DataFlowComponentBase
  {
  public:
    explicit Peer(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        m_inIn("in", m_in),
        m_outOut("out", m_out),
        m_countIn("count", m_count),
        m_svcPort("svc")
    {
    }

    RTC::ReturnCode_t onInitialize() override
    {
      addInPort("in", m_inIn);
      addOutPort("out", m_outOut);
      addInPort("count", m_countIn);
      m_echo.name = getInstanceName();
      m_svcPort.registerProvider("echo", "Echo", m_echo);
      m_svcPort.registerConsumer("peer_echo", "Echo", m_peer);
      addPort(m_svcPort);
      bindParameter("gain", m_gain, "1");
      return RTC::RTC_OK;
    }

    RTC::ReturnCode_t onActivated(RTC::UniqueId) override
    {
      say("activated gain " + std::to_string(m_gain));
      return RTC::RTC_OK;
    }

    RTC::ReturnCode_t onExecute(RTC::UniqueId) override
    {
      if (m_inIn.isNew())
      {
        m_inIn.read();
        say("got " + std::to_string(m_in.data));
      }
      if (m_countIn.isNew())
      {
        m_countIn.read();
        say("count " + std::to_string(m_count.data));
      }
      return RTC::RTC_OK;
    }

    bool write(short n)
    {
      m_out.data = n;
      return m_outOut.write();
    }

    std::string call(const std::string& text)
    {
      try
      {
        CORBA::String_var reply = m_peer->say(text.c_str());
        return std::string("echo ") + reply.in();
      }
      catch (const CORBA::SystemException& e)
      {
        return std::string("call failed ") + e._name();
      }
    }

  private:
    RTC::TimedShort m_in{};
    RTC::InPort<RTC::TimedShort> m_inIn;
    RTC::TimedShort m_out{};
    RTC::OutPort<RTC::TimedShort> m_outOut;
    RTC::TimedLong m_count{};
    RTC::InPort<RTC::TimedLong> m_countIn;
    RTC::CorbaPort m_svcPort;
    EchoImpl m_echo;
    RTC::CorbaConsumer<RemoteTest::Echo> m_peer;
    int m_gain = 0;
  };

  void registerType(RTC::Manager* manager)
  {
    static const std::string type = g_type;
    static const char* spec[] = {"implementation_id", type.c_str(), "type_name", type.c_str(),
                                 "description", "test peer", "version", "1.0.0", "vendor", "test",
                                 "category", "Test", "activity_type", "PERIODIC", "kind", "DataFlowComponent",
                                 "max_instance", "2", "language", "C++", "lang_type", "compile",
                                 "conf.default.gain", "1", ""};
    coil::Properties profile(spec);
    manager->registerFactory(profile, RTC::Create<Peer>, RTC::Delete<Peer>);
  }

} // namespace

#ifdef PEER_MODULE
extern "C" void PeerInit(RTC::Manager* manager)
{
  registerType(manager);
}
#else
static Peer* g_peer = nullptr;

static void init(RTC::Manager* manager)
{
  registerType(manager);
  g_peer = dynamic_cast<Peer*>(manager->createComponent(g_type.c_str()));
}

int main(int argc, char** argv)
{
  if (argc < 2)
  {
    std::cerr << "usage: remote_peer TYPE [manager options]" << std::endl;
    return 2;
  }
  g_type = argv[1];
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + 2, argv + argc);
  args.push_back(nullptr);
  RTC::Manager* manager = RTC::Manager::init(static_cast<int>(args.size() - 1), args.data());
  manager->setModuleInitProc(init);
  manager->activateManager();
  if (!g_peer)
  {
    std::cerr << "Component create failed." << std::endl;
    return 1;
  }
  // Commands come on a thread of their own; the manager serves on this one
  // until end of input (or a signal) shuts it down.
  std::thread([manager] {
    std::string cmd;
    while (std::cin >> cmd)
    {
      if (cmd == "write")
      {
        int n = 0;
        std::cin >> n;
        const bool ok = g_peer->write(static_cast<short>(n));
        say("wrote " + std::to_string(n) + (ok ? " true" : " false"));
      }
      else if (cmd == "call")
      {
        std::string text;
        std::cin >> text;
        say(g_peer->call(text));
      }
    }
    manager->shutdown();
  }).detach();
  say("ready");
  manager->runManager(false);
  return 0;
}
#endif
