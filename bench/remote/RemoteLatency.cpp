// Cross-process latency of one sample from OutPort::write to the reader's
// InPort, side by side with a bare omniORB two-way call carrying the same
// octets between the same two processes.
//
// Two managers under a real omniNames: this process hosts LatencyWriter0
// and forks the reader process (the same program with --reader), which hosts
// LatencyReader0 and a bare push servant. The connection's push is
// synchronous: when write returns, the sample is in the reader's connection
// buffer, where isNew sees it, so the time per write is the time from write
// to the reader's isNew.
//
//   remote_latency [ROUNDS]
#include "ArUco.hh"
#include "BasicDataType.hh"
#include "RTRemote.hh"

#include <rtm/Manager.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Processes.h"

namespace
{
  using Clock = std::chrono::steady_clock;

  // What a connection buffer does with a pushed sample: keeps a copy.
  class BareSink : public POA_RTRemote::DataSink
  {
  public:
    // Replies once the octets are copied. assign reuses the capacity of earlier pushes, so after
    // the first push of a given size it is a plain copy without allocation.
    CORBA::Boolean push(const RTRemote::OctetSeq& data, CORBA::Boolean) override
    {
      copy_.assign(data.get_buffer(), data.get_buffer() + data.length());
      return true;
    }

  private:
    std::vector<unsigned char> copy_;
  };

  // Only an endpoint: nothing here reads the ports, so a pushed sample stops at the connection
  // buffer. Each value is declared before the port bound to it, because the port's constructor
  // takes that value.
  class LatencyReader : public RTC::DataFlowComponentBase
  {
  public:
    explicit LatencyReader(RTC::Manager* m)
      : RTC::DataFlowComponentBase(m), m_shortIn("short", m_short), m_poseIn("pose", m_pose)
    {
    }
    RTC::ReturnCode_t onInitialize() override
    {
      // The port names are part of the contract with main, whose preconnect setting spells them as
      // LatencyReader0.short and LatencyReader0.pose.
      addInPort("short", m_shortIn);
      addInPort("pose", m_poseIn);
      return RTC::RTC_OK;
    }

  private:
    RTC::TimedShort m_short;
    RTC::InPort<RTC::TimedShort> m_shortIn;
    arUco::arUcoPose3D m_pose;
    RTC::InPort<arUco::arUcoPose3D> m_poseIn;
  };

  // The values and ports are public because main drives them directly: it fills m_pose and calls
  // write() from its own thread, without an onExecute.
  class LatencyWriter : public RTC::DataFlowComponentBase
  {
  public:
    explicit LatencyWriter(RTC::Manager* m)
      : RTC::DataFlowComponentBase(m), m_shortOut("short", m_short), m_poseOut("pose", m_pose)
    {
    }
    RTC::ReturnCode_t onInitialize() override
    {
      addOutPort("short", m_shortOut);
      addOutPort("pose", m_poseOut);
      return RTC::RTC_OK;
    }
    RTC::TimedShort m_short;
    RTC::OutPort<RTC::TimedShort> m_shortOut;
    arUco::arUcoPose3D m_pose;
    RTC::OutPort<arUco::arUcoPose3D> m_poseOut;
  };

  // The type string must be the one later given to createComponent. The list holds key and value
  // pairs and has to end with the empty string, which marks its end for coil::Properties.
  template <class T>
  void registerType(RTC::Manager* manager, const char* type)
  {
    const char* spec[] = {"implementation_id", type, "type_name", type, "description", "latency", "version", "1",
                          "vendor", "bench", "category", "Bench", "activity_type", "PERIODIC", "kind",
                          "DataFlowComponent", "max_instance", "1", "language", "C++", "lang_type", "compile", ""};
    coil::Properties profile(spec);
    manager->registerFactory(profile, RTC::Create<T>, RTC::Delete<T>);
  }

  RTC::Manager* startManager(const char* program, const std::vector<std::string>& settings)
  {
    static std::vector<std::string> args;  // the manager may keep argv
    // Assigning here drops the strings of an earlier call, so this function is meant to run once
    // per process, as it does in both the reader and the writer.
    args = {program};
    for (const std::string& s : settings)
    {
      args.push_back("-o");
      args.push_back(s);
    }
    std::vector<char*> argv;
    // Pointers are taken only once args is complete; a later push_back could reallocate the vector
    // and leave them dangling.
    for (std::string& a : args)
      argv.push_back(&a[0]);
    // argv ends with a null pointer that argc must not count. The four common settings give 1 + 2
    // * 4 = 9 arguments, so argv has 10 entries and argc is 9.
    argv.push_back(nullptr);
    return RTC::Manager::init(static_cast<int>(argv.size() - 1), argv.data());
  }

  std::vector<std::string> common(const std::string& nameserver)
  {
    return {"corba.nameservers: " + nameserver, "corba.endpoints: 127.0.0.1:", "naming.formats: bench/%n.rtc",
            "logger.enable: NO"};
  }

  int reader(const char* program, const std::string& nameserver)
  {
    RTC::Manager* manager = startManager(program, common(nameserver));
    registerType<LatencyReader>(manager, "LatencyReader");
    manager->activateManager();
    if (!manager->createComponent("LatencyReader"))
      return 1;
    BareSink* bare = new BareSink;
    PortableServer::POA_ptr poa = manager->getPOA();
    // Activation gives the POA its own reference to the servant, so the creator's reference is
    // dropped right after and the servant lives as long as its activation.
    PortableServer::ObjectId_var oid = poa->activate_object(bare);
    bare->_remove_ref();
    CORBA::Object_var ref = poa->id_to_reference(oid);
    CORBA::String_var ior = manager->getORB()->object_to_string(ref);
    // This line is also the ready signal: main blocks until it arrives, and it is printed only
    // after the component and the servant exist. endl flushes it, which matters because stdout is
    // a pipe here.
    std::cout << ior.in() << std::endl;
    manager->runManager(false);  // until the writer's SIGTERM
    return 0;
  }

  struct Figures
  {
    double mean_us;
    double median_us;
  };

  // Reorders the caller's vector, which must not be empty. The median is the element at index size
  // / 2 after partial sorting: for 500 samples that is index 250, the upper of the two middle
  // values.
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
    // The first 500 calls of each operation are not timed, so connection set-up and first
    // allocations stay out of the figures.
    constexpr int block = 500;
    for (int i = 0; i < block; ++i)
    {
      a();
      b();
    }
    std::vector<double> ua, ub;
    // The end time is taken while the argument of push_back is evaluated, so growth of the vector
    // falls outside the measured interval.
    auto time = [](auto& op, std::vector<double>& out) {
      const auto t0 = Clock::now();
      op();
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    };
    // Works in whole blocks, so rounds is effectively rounded up: 750 gives two blocks, or 1000
    // samples per operation.
    for (int done = 0; done < rounds; done += block)
    {
      for (int i = 0; i < block; ++i)
        time(a, ua);
      for (int i = 0; i < block; ++i)
        time(b, ub);
    }
    return {figures(ua), figures(ub)};
  }

  void fourMarkers(arUco::arUcoPose3D& pose)
  {
    // The lengths must be set before the elements are assigned, as indexing a CORBA sequence does
    // not make it grow.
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
  }
} // namespace

int main(int argc, char** argv)
{
  // The reader branch comes first, so that the re-executed program joins the naming service it was
  // told of and does not start another.
  if (argc > 2 && std::strcmp(argv[1], "--reader") == 0)
    return reader(argv[0], argv[2]);
  // Text that is not a number gives 0 from atoi and so ends at the floor of 500, which is one full
  // block.
  const int rounds = argc > 1 ? std::max(500, std::atoi(argv[1])) : 20000;

  // Held by pointer so that it can be stopped explicitly: _exit and the manager's shutdown both
  // end the process without running main's destructors.
  auto names = std::make_unique<testsupport::OmniNames>();
  const std::string ns = names->address();
  int from_child[2];
  if (::pipe(from_child) != 0)
    return 1;
  // Forked before this process starts its manager, so no ORB threads exist yet; the child then
  // replaces itself by exec.
  const pid_t pid = ::fork();
  if (pid == 0)
  {
    ::dup2(from_child[1], 1);
    ::close(from_child[0]);
    ::execl("/proc/self/exe", argv[0], "--reader", ns.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(from_child[1]);
  FILE* in = ::fdopen(from_child[0], "r");
  char line[8192];
  std::string bare_ior;
  if (std::fgets(line, sizeof line, in))
    bare_ior = std::string(line, std::strcspn(line, "\n"));
  // A reader that exits early closes the pipe, fgets returns null and the string stays empty, so
  // this test covers that case as well as unexpected output.
  if (bare_ior.compare(0, 4, "IOR:") != 0)
  {
    std::cerr << "reader process did not start: no figures" << std::endl;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 1;
  }

  std::vector<std::string> settings = common(ns);
  const std::string target = "rtcname://" + ns + "/*/LatencyReader0.";
  settings.push_back("manager.components.preconnect: LatencyWriter0.short?port=" + target +
                     "short, LatencyWriter0.pose?port=" + target + "pose");
  RTC::Manager* manager = startManager(argv[0], settings);
  registerType<LatencyWriter>(manager, "LatencyWriter");
  // Set before activateManager, which runs it: the component has to exist when the preconnect
  // setting looks for LatencyWriter0.
  manager->setModuleInitProc([](RTC::Manager* m) { m->createComponent("LatencyWriter"); });
  manager->activateManager();
  // Unlike the reader's call, this one does not block, which leaves the main thread free to
  // measure.
  manager->runManager(true);
  auto* writer = dynamic_cast<LatencyWriter*>(manager->getComponent("LatencyWriter0"));

  CORBA::Object_var o = manager->getORB()->string_to_object(bare_ior.c_str());
  RTRemote::DataSink_var bare = RTRemote::DataSink::_narrow(o);
  if (writer)
    fourMarkers(writer->m_pose);
  // The first writes double as the connection check. The null test must stay in front, and m_pose
  // is filled beforehand so that the pose written here already has its four markers.
  if (!writer || !writer->m_shortOut.write() || !writer->m_poseOut.write())
  {
    std::cerr << "the writer is not connected to the reader: no figures" << std::endl;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    names.reset();
    _exit(1);
  }

  const RTC::TimedShort sample = writer->m_short;
  const arUco::arUcoPose3D pose = writer->m_pose;
  // The bare call: the same encoding, the same octets, one two-way call.
  auto call = [&bare](const auto& value) {
    // Encoding is part of the timed call, as it is part of a port's write. The sequence only
    // borrows the stream's buffer (release is false), so the stream must outlive the push.
    cdrMemoryStream s;
    value >>= s;
    const RTRemote::OctetSeq seq(s.bufSize(), s.bufSize(), static_cast<CORBA::Octet*>(s.bufPtr()), false);
    return bare->push(seq, true);
  };
  const auto [ws, bs] = measure(rounds, [&] { writer->m_shortOut.write(); }, [&] { call(sample); });
  const auto [wp, bp] = measure(rounds, [&] { writer->m_poseOut.write(); }, [&] { call(pose); });

  std::printf("cross-process, %d rounds each (mean / median, microseconds)\n", rounds);
  std::printf("%-38s %8.2f / %8.2f\n", "RTC::TimedShort write to isNew", ws.mean_us, ws.median_us);
  std::printf("%-38s %8.2f / %8.2f\n", "bare two-way call, same octets", bs.mean_us, bs.median_us);
  std::printf("%-38s %8.2fx (goal: within 1.20x)\n", "ratio", ws.mean_us / bs.mean_us);
  std::printf("%-38s %8.2f / %8.2f\n", "arUco::arUcoPose3D (4) write to isNew", wp.mean_us, wp.median_us);
  std::printf("%-38s %8.2f / %8.2f\n", "bare two-way call, same octets", bp.mean_us, bp.median_us);
  std::printf("%-38s %8.2fx (goal: within 1.20x)\n", "ratio", wp.mean_us / bp.mean_us);
  // Flushed by hand because main never returns; figures still buffered for a pipe or file could
  // otherwise be lost.
  std::fflush(stdout);

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The reader has been stopped and reaped while the naming service was still up. The service must
  // go before shutdown, after which nothing in main is sure to run.
  names.reset();
  manager->shutdown();
  for (;;)
    ::pause();  // the manager ends the process once it has shut down
}
