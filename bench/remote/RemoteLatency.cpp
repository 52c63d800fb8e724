// Cross-process latency of one sample through the runtime's remote push
// connection, side by side with a bare omniORB two-way call carrying the same
// octets between the same two processes.
//
// The writer forks the reader (the same program with --reader). A write is
// synchronous: when it returns, the sample is in the reader's connection
// buffer, where isNew sees it; so the time per write is the time from write
// to the reader's isNew.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "ArUco.hh"
#include "BasicDataType.hh"
#include "Remote.h"

namespace
{
  using Clock = std::chrono::steady_clock;

  // What an InPort's connection buffer does with a pushed sample: keeps a copy.
  struct Slot
  {
    std::mutex mutex;
    std::vector<unsigned char> data;
    bool little = true;
    bool fresh = false;
    void put(const unsigned char* d, std::size_t n, bool l)
    {
      std::lock_guard<std::mutex> lock(mutex);
      data.assign(d, d + n);
      little = l;
      fresh = true;
    }
  };

  class SlotInbound : public rtm_remote::Inbound
  {
  public:
    explicit SlotInbound(Slot& slot) : slot_(slot) {}
    bool push(const unsigned char* d, std::size_t n, bool l) override
    {
      slot_.put(d, n, l);
      return true;
    }

  private:
    Slot& slot_;
  };

  class BareSink : public POA_RTRemote::DataSink
  {
  public:
    CORBA::Boolean push(const RTRemote::OctetSeq& data, CORBA::Boolean little) override
    {
      slot_.put(data.get_buffer(), data.length(), little);
      return true;
    }

  private:
    Slot slot_;
  };

  // A component with the two ports the benchmark needs, on either side.
  class BenchCore : public rtm_remote::ComponentCore
  {
  public:
    BenchCore(std::string name, rtm_remote::Kind kind) : name_(std::move(name)), kind_(kind) {}
    std::string instanceName() override { return name_; }
    std::string typeName() override { return "Bench"; }
    std::string state() override { return "ACTIVE"; }
    std::vector<rtm_remote::PortInfo> ports() override
    {
      return {{"short", kind_, "RTC::TimedShort", {}}, {"pose", kind_, "arUco::arUcoPose3D", {}}};
    }
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> localConnections() override { return {}; }
    rtm_remote::Options configuration() override { return {}; }
    bool setConfiguration(const std::string&, const std::string&, std::string& e) override { e = "none"; return false; }
    bool activate(std::string&) override { return true; }
    bool deactivate(std::string&) override { return true; }
    bool reset(std::string&) override { return true; }
    bool connectLocal(const std::string&, const std::string&, const std::string&, const rtm_remote::Options&,
                      std::string&, std::string& e) override { e = "none"; return false; }
    bool disconnectLocal(const std::string&, const std::string&) override { return false; }
    std::unique_ptr<rtm_remote::Inbound> openInbound(const std::string& port, const std::string&,
                                                     const rtm_remote::Options&, std::string&) override
    {
      return std::make_unique<SlotInbound>(port == "short" ? short_slot_ : pose_slot_);
    }
    bool attachOutbound(const std::string& port, const std::string&, const rtm_remote::Options&,
                        std::shared_ptr<rtm_remote::Outbound> c, std::string&) override
    {
      (port == "short" ? short_out : pose_out) = std::move(c);
      return true;
    }
    void detach(const std::string&, const std::string&) override {}
    std::vector<rtm_remote::ObjectRefInfo> provided(const std::string&) override { return {}; }
    bool acceptService(const std::string&, const std::vector<rtm_remote::ObjectRefInfo>&, std::string&) override { return true; }
    void releaseService(const std::string&, const std::vector<rtm_remote::ObjectRefInfo>&) override {}

    std::shared_ptr<rtm_remote::Outbound> short_out, pose_out;

  private:
    std::string name_;
    rtm_remote::Kind kind_;
    Slot short_slot_, pose_slot_;
  };

  std::string noNaming(const std::string& key, const std::string& def)
  {
    return key == "naming.enable" ? "NO" : key == "remote.call_timeout" ? "2000" : def;
  }

  CORBA::ORB_ptr startOrb(const char* program, PortableServer::POA_var& poa)
  {
    const char* args[] = {program, "-ORBendPoint", "giop:tcp:127.0.0.1:", nullptr};
    int argc = 3;
    CORBA::ORB_ptr orb = CORBA::ORB_init(argc, const_cast<char**>(args));
    CORBA::Object_var o = orb->resolve_initial_references("RootPOA");
    poa = PortableServer::POA::_narrow(o);
    poa->the_POAManager()->activate();
    return orb;
  }

  int reader(const char* program)
  {
    PortableServer::POA_var poa;
    CORBA::ORB_var orb = startOrb(program, poa);
    rtm_remote::RemoteRuntime runtime(orb, poa, noNaming, std::cerr);
    runtime.componentCreated(std::make_shared<BenchCore>("Reader0", rtm_remote::Kind::In));
    rtm_remote::ComponentServant* servant = runtime.local(std::string("Reader0"));
    BareSink* bare = new BareSink;
    PortableServer::ObjectId_var oid = poa->activate_object(bare);
    bare->_remove_ref();
    CORBA::Object_var bare_ref = poa->id_to_reference(oid);
    CORBA::String_var component_ior = orb->object_to_string(servant->self());
    CORBA::String_var bare_ior = orb->object_to_string(bare_ref);
    servant->_remove_ref();
    std::cout << component_ior.in() << "\n" << bare_ior.in() << std::endl;
    // Until the writer closes our stdin.
    char c;
    while (::read(0, &c, 1) > 0)
    {
    }
    runtime.shutdown();
    orb->destroy();
    return 0;
  }

  struct Figures
  {
    double mean_us;
    double median_us;
  };

  Figures figures(std::vector<double>& us)
  {
    double sum = 0;
    for (double v : us)
      sum += v;
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    return {sum / us.size(), us[us.size() / 2]};
  }

  // Both operations in alternating blocks, so that neither profits from
  // running first or last.
  template <class A, class B>
  std::pair<Figures, Figures> measure(int rounds, A&& a, B&& b)
  {
    constexpr int block = 500;
    for (int i = 0; i < block; ++i)
    {
      a();
      b();
    }
    std::vector<double> ua, ub;
    ua.reserve(rounds);
    ub.reserve(rounds);
    auto time = [](auto& op, std::vector<double>& out) {
      const auto t0 = Clock::now();
      op();
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    };
    for (int done = 0; done < rounds; done += block)
    {
      for (int i = 0; i < block; ++i)
        time(a, ua);
      for (int i = 0; i < block; ++i)
        time(b, ub);
    }
    return {figures(ua), figures(ub)};
  }

  arUco::arUcoPose3D fourMarkers()
  {
    arUco::arUcoPose3D pose;
    pose.tm.sec = 1;
    pose.tm.nsec = 2;
    pose.ids.length(4);
    pose.rotations.length(4);
    pose.translates.length(4);
    for (CORBA::ULong i = 0; i < 4; ++i)
    {
      pose.ids[i] = static_cast<CORBA::Long>(i + 1);
      pose.rotations[i] = arUco::rotationMat{1, 0, 0, 0, 1, 0, 0, 0, 1};
      pose.translates[i] = RTC::Vector3D{0.1 * i, 0.2, 0.3};
    }
    return pose;
  }
} // namespace

int main(int argc, char** argv)
{
  if (argc > 1 && std::strcmp(argv[1], "--reader") == 0)
    return reader(argv[0]);
  const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;

  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
    return 1;
  const pid_t pid = ::fork();
  if (pid == 0)
  {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::execl("/proc/self/exe", argv[0], "--reader", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  FILE* in = ::fdopen(from_child[0], "r");
  char line[4096];
  std::string component_ior, bare_ior;
  if (std::fgets(line, sizeof line, in))
    component_ior = std::string(line, std::strcspn(line, "\n"));
  if (std::fgets(line, sizeof line, in))
    bare_ior = std::string(line, std::strcspn(line, "\n"));
  if (bare_ior.empty())
  {
    std::cerr << "reader process did not start: no figures" << std::endl;
    return 1;
  }

  int status = 0;
  {
    PortableServer::POA_var poa;
    CORBA::ORB_var orb = startOrb(argv[0], poa);
    rtm_remote::RemoteRuntime runtime(orb, poa, noNaming, std::cerr);
    auto core = std::make_shared<BenchCore>("Writer0", rtm_remote::Kind::Out);
    runtime.componentCreated(core);
    CORBA::Object_var o = orb->string_to_object(component_ior.c_str());
    RTRemote::RTComponent_var reader = RTRemote::RTComponent::_narrow(o);
    o = orb->string_to_object(bare_ior.c_str());
    RTRemote::DataSink_var bare = RTRemote::DataSink::_narrow(o);
    rtm_remote::ComponentServant* writer = runtime.local(std::string("Writer0"));
    CORBA::String_var id1 = writer->connect("short", reader, "short", RTRemote::NameValueSeq());
    CORBA::String_var id2 = writer->connect("pose", reader, "pose", RTRemote::NameValueSeq());
    writer->_remove_ref();

    RTC::TimedShort sample{};
    sample.data = 42;
    const arUco::arUcoPose3D pose = fourMarkers();

    // The connection's write: encode once, push synchronously.
    auto write = [](rtm_remote::Outbound& out, const auto& value) {
      cdrMemoryStream s;
      value >>= s;
      return out.push(static_cast<unsigned char*>(s.bufPtr()), s.bufSize(), true);
    };
    // The bare call: the same encode, the same octets, one two-way call.
    auto call = [&bare](const auto& value) {
      cdrMemoryStream s;
      value >>= s;
      const RTRemote::OctetSeq seq(s.bufSize(), s.bufSize(), static_cast<CORBA::Octet*>(s.bufPtr()), false);
      return bare->push(seq, true);
    };

    const auto [ws, bs] = measure(rounds, [&] { write(*core->short_out, sample); }, [&] { call(sample); });
    const auto [wp, bp] = measure(rounds, [&] { write(*core->pose_out, pose); }, [&] { call(pose); });

    std::printf("cross-process, %d rounds each (mean / median, microseconds)\n", rounds);
    std::printf("%-34s %8.2f / %8.2f\n", "RTC::TimedShort write", ws.mean_us, ws.median_us);
    std::printf("%-34s %8.2f / %8.2f\n", "bare two-way call, same octets", bs.mean_us, bs.median_us);
    std::printf("%-34s %8.2fx (goal: within 1.20x)\n", "ratio", ws.mean_us / bs.mean_us);
    std::printf("%-34s %8.2f / %8.2f\n", "arUco::arUcoPose3D write (4)", wp.mean_us, wp.median_us);
    std::printf("%-34s %8.2f / %8.2f\n", "bare two-way call, same octets", bp.mean_us, bp.median_us);
    std::printf("%-34s %8.2fx (goal: within 1.20x)\n", "ratio", wp.mean_us / bp.mean_us);

    runtime.shutdown();
    orb->destroy();
  }
  ::close(to_child[1]);
  ::waitpid(pid, &status, 0);
  return 0;
}
