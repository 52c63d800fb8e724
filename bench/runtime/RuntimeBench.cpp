// Costs of the runtime within one process (port writes and reads, an
// in-process call, the periodic context's period). For scale, OpenRTM-aist 1.2 on
// this kind of machine: about 4 us per TimedShort write, 5 us per four-marker
// pose, 0.4 us per in-process call, and at 1 kHz a mean period of 1.08 to
// 1.09 ms with a 99th percentile of 1.13 to 1.24 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include <ArUco.hh>
#include <Greeter.hh>
#include <rtm/idl/BasicDataTypeSkel.h>
#include <rtm/idl/ExtendedDataTypesSkel.h>

#include <rtm/CorbaConsumer.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/Manager.h>
#include <rtm_testing/Host.h>

#include "Internal.h"

namespace
{
  // One class serves as either end of a connection: it has an input, an output and a service
  // consumer, and each benchmark uses only the part it needs. The bound values are declared before
  // their ports and start value-initialised.
  template <class T>
  class Ends : public RTC::DataFlowComponentBase
  {
  public:
    explicit Ends(RTC::Manager* m)
      : RTC::DataFlowComponentBase(m), in_(), inIn("in", in_), out(), outOut("out", out), greet("greet")
    {
    }
    RTC::ReturnCode_t onInitialize() override
    {
      addInPort("in", inIn);
      addOutPort("out", outOut);
      // The instance name and the interface type have to equal those Provider registers, since
      // that is how a connection pairs consumer with provider.
      greet.registerConsumer("greeter", "RuntimeTest::Greeter", greeter);
      addPort(greet);
      return RTC::RTC_OK;
    }
    RTC::ReturnCode_t onExecute(RTC::UniqueId) override
    {
      // Runs on the execution context's thread. Only the periodic benchmark sets the hook, and
      // calling an empty std::function would throw.
      if (onTick)
        onTick();
      return RTC::RTC_OK;
    }
    T in_;
    RTC::InPort<T> inIn;
    T out;
    RTC::OutPort<T> outOut;
    RTC::CorbaPort greet;
    RTC::CorbaConsumer<RuntimeTest::Greeter> greeter;
    std::function<void()> onTick;
  };

  class Echo : public virtual POA_RuntimeTest::Greeter, public virtual PortableServer::RefCountServantBase
  {
  public:
    // The result has to be allocated with string_dup, because the CORBA mapping hands its
    // ownership to the caller, who frees it.
    char* greet(const char* who) override { return CORBA::string_dup(who); }
  };

  class Provider : public RTC::DataFlowComponentBase
  {
  public:
    explicit Provider(RTC::Manager* m) : RTC::DataFlowComponentBase(m), port("greet") {}
    RTC::ReturnCode_t onInitialize() override
    {
      port.registerProvider("greeter", "RuntimeTest::Greeter", echo);
      addPort(port);
      return RTC::RTC_OK;
    }
    RTC::CorbaPort port;
    Echo echo;
  };

  // The string given here is the one to pass to createComponent. Instances get a number after it,
  // so "Caller" becomes Caller0 in the connect call of the service benchmark.
  template <class C>
  void registerAs(RTC::Manager* m, const char* type)
  {
    const char* spec[] = {"implementation_id", type, "type_name", type, "category", "Bench", ""};
    coil::Properties p(spec);
    m->registerFactory(p, RTC::Create<C>, RTC::Delete<C>);
  }

  // Times write() alone: the receiving component never reads, so decoding is not in the figure.
  // The type string must be registered for this same T, as the static_casts do not check it; a
  // null from createComponent stays null and is caught below.
  template <class T>
  void writeBench(benchmark::State& state, const T& sample, const char* type)
  {
    rtmtest::Host host;
    registerAs<Ends<T>>(&host.manager(), type);
    auto* a = static_cast<Ends<T>*>(host.manager().createComponent(type));
    auto* b = static_cast<Ends<T>*>(host.manager().createComponent(type));
    if (!a || !b || !host.connect(std::string(a->getInstanceName()) + ".out", std::string(b->getInstanceName()) + ".in"))
    {
      state.SkipWithError("setup failed");
      return;
    }
    // The port sends whatever its bound variable holds at the time of the write, so setting it
    // once serves the whole loop.
    a->out = sample;
    for (auto _ : state)
      benchmark::DoNotOptimize(a->outOut.write());
  }

  void BM_WriteTimedShort(benchmark::State& state)
  {
    RTC::TimedShort s;
    s.tm.sec = 1;
    s.tm.nsec = 2;
    s.data = 3;
    writeBench(state, s, "ShortEnds");
  }
  BENCHMARK(BM_WriteTimedShort);

  arUco::arUcoPose3D fourMarkerPose()
  {
    arUco::arUcoPose3D pose;
    pose.tm.sec = 1;
    pose.tm.nsec = 2;
    // The sequences need their lengths before any element is assigned. The x values run 0, 0.1,
    // 0.2, 0.3.
    pose.ids.length(4);
    pose.rotations.length(4);
    pose.translates.length(4);
    for (CORBA::ULong i = 0; i < 4; ++i)
    {
      pose.ids[i] = static_cast<CORBA::Long>(i);
      arUco::rotationMat r = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      pose.rotations[i] = r;
      pose.translates[i].x = 0.1 * i;
      pose.translates[i].y = 0.2;
      pose.translates[i].z = 0.3;
    }
    return pose;
  }

  void BM_WriteFourMarkerPose(benchmark::State& state)
  {
    writeBench(state, fourMarkerPose(), "PoseEnds");
  }
  BENCHMARK(BM_WriteFourMarkerPose);

  // One read of a four-marker pose: the last sample read back each time,
  // so only decoding into the bound value is measured.
  void BM_ReadFourMarkerPose(benchmark::State& state)
  {
    arUco::arUcoPose3D value;
    RTC::InPort<arUco::arUcoPose3D> port("in", value);
    // Opens a connection buffer directly on the port, with no manager or second component. The
    // pose is then pushed once, as encoded octets.
    auto ring = port.core().open("bench", "bench", rtm_internal::ConnectorOptions());
    cdrMemoryStream stream;
    fourMarkerPose() >>= stream;
    // The flag states the byte order of the octets. The stream encodes in the machine's own order,
    // so that order is passed.
    ring->push(static_cast<const unsigned char*>(stream.bufPtr()), stream.bufSize(), omni::myByteOrder != 0);
    for (auto _ : state)
      benchmark::DoNotOptimize(port.read());
  }
  BENCHMARK(BM_ReadFourMarkerPose);

  // A written pose taken by the reader: write, then isNew and read.
  void BM_WriteThenReadFourMarkerPose(benchmark::State& state)
  {
    rtmtest::Host host;
    using PoseEnds = Ends<arUco::arUcoPose3D>;
    registerAs<PoseEnds>(&host.manager(), "PoseEnds");
    auto* a = static_cast<PoseEnds*>(host.manager().createComponent("PoseEnds"));
    auto* b = static_cast<PoseEnds*>(host.manager().createComponent("PoseEnds"));
    if (!a || !b || !host.connect(std::string(a->getInstanceName()) + ".out", std::string(b->getInstanceName()) + ".in"))
    {
      state.SkipWithError("setup failed");
      return;
    }
    a->out = fourMarkerPose();
    for (auto _ : state)
    {
      a->outOut.write();
      // With one read after each write, samples do not pile up in the buffer. The cost of isNew is
      // part of the figure.
      if (b->inIn.isNew())
        benchmark::DoNotOptimize(b->inIn.read());
    }
  }
  BENCHMARK(BM_WriteThenReadFourMarkerPose);

  void BM_ServiceCall(benchmark::State& state)
  {
    rtmtest::Host host;
    registerAs<Ends<RTC::TimedShort>>(&host.manager(), "Caller");
    registerAs<Provider>(&host.manager(), "Provider");
    auto* caller = static_cast<Ends<RTC::TimedShort>*>(host.manager().createComponent("Caller"));
    if (!caller || !host.manager().createComponent("Provider") || !host.connect("Caller0.greet", "Provider0.greet"))
    {
      state.SkipWithError("setup failed");
      return;
    }
    for (auto _ : state)
    {
      // The timed part includes the copy made by Echo and its release by String_var at the end of
      // each pass.
      CORBA::String_var reply = caller->greeter->greet("x");
      benchmark::DoNotOptimize(reply.in());
    }
  }
  BENCHMARK(BM_ServiceCall);

  // The periodic context at 1 kHz on its own thread: periods between
  // successive onExecute starts.
  void BM_PeriodicContext1kHz(benchmark::State& state)
  {
    using clock = std::chrono::steady_clock;
    // Before the manager: the context thread uses them until it ends.
    const std::size_t periods = static_cast<std::size_t>(state.range(0));
    std::vector<clock::time_point> starts;
    // N periods need N + 1 starts, so 5000 periods take 5001 time points. Reserving them up front
    // keeps reallocation out of the ticks being measured.
    starts.reserve(periods + 1);
    std::mutex mutex;
    std::atomic<bool> done{false};
    std::string error;
    std::unique_ptr<RTC::Manager> manager(rtm_internal::ManagerCore::create(
      {{"naming.enable", "NO"}, {"corba.endpoint", "127.0.0.1:"}, {"exec_cxt.periodic.rate", "1000"}}, "", false,
      false, error));
    if (!manager)
    {
      state.SkipWithError(error.c_str());
      return;
    }
    registerAs<Ends<RTC::TimedShort>>(manager.get(), "Ticker");
    auto* ticker = static_cast<Ends<RTC::TimedShort>*>(manager->createComponent("Ticker"));
    // Appends while the size is 0 to periods, which gives periods + 1 entries; the tick after that
    // sets done. From then on starts no longer changes, so the main thread can read it without the
    // lock once it has seen done.
    ticker->onTick = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      if (starts.size() <= periods)
        starts.push_back(clock::now());
      else
        done = true;
    };
    for (auto _ : state)
    {
      // Good for a single iteration only: neither done nor starts is reset, so a second pass would
      // end at once. That is why the registration fixes Iterations(1).
      ticker->state().activate();
      // The 10 ms poll makes the benchmark's own time coarse; the results are in the counters,
      // taken from the recorded starts.
      while (!done)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ticker->state().deactivate();
    }
    std::vector<double> ms;
    for (std::size_t i = 1; i < starts.size(); ++i)
      ms.push_back(std::chrono::duration<double, std::milli>(starts[i] - starts[i - 1]).count());
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms)
      sum += v;
    const double mean = sum / ms.size();
    // The index is rounded down: for 5000 periods 0.99 * 4999 = 4949.01 gives index 4949, the
    // 4950th smallest. The list must not be empty, or size() - 1 would wrap around.
    const double p99 = ms[static_cast<std::size_t>(0.99 * (ms.size() - 1))];
    const double max = ms.back();
    state.counters["mean_ms"] = mean;
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = max;
    // The deviation assumes the 1 ms period set through the rate of 1000: a mean of 1.08 ms prints
    // as +8.00%. Changing the rate means changing the 1.0 as well.
    std::printf("periodic context at 1 kHz over %zu periods: mean %.4f ms (%+.2f%% of the set period), "
                "p99 %.4f ms, max %.4f ms\n",
                ms.size(), mean, (mean - 1.0) * 100.0, p99, max);
  }
  // The argument is the number of periods read through state.range(0); 5000 of them take about
  // five seconds at 1 kHz.
  BENCHMARK(BM_PeriodicContext1kHz)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
