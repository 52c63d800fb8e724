// roam_keeper's waits, its port buffers across blocking trips, its
// configuration and its module entry. The trip state outlives a test within
// one process, so each test first brings the base home.
#include "RoamKeeperRig.h"

#include <ComponentFrame.h>
#include <UnreadableSender.h>
#include <WriteLog.h>

#include <dlfcn.h>

#include <cstdlib>
#include <numeric>

#include <timescale/Sleep.h>

namespace
{
  // Run directly (outside ctest) every trip would take ten seconds.
  const bool kScaled = (setenv("PNP_TIME_SCALE", "0.2", 0), true);

  using namespace rig;

  // Whatever an earlier test left: at base afterwards, with last id 1.
  void bringHome(Rig& rig)
  {
    ASSERT_TRUE(rig.sendId(1));
    rig.tick();
    ASSERT_TRUE(rig.sendMove(2));
    rig.tick();
  }

  // Runs one cycle on a thread of its own, noting when each velocity sample
  // arrives, and returns the time between consecutive samples.
  std::vector<double> timeTrip(Rig& rig, Cycle& cycle)
  {
    typedef std::chrono::steady_clock Clock;
    std::vector<Clock::time_point> arrivals;
    cycle = rig.observe([&] {
      bool done = false;
      std::mutex mutex;
      std::thread runner([&] {
        rig.host().tick(rig.component());
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
      });
      for (;;)
      {
        const std::size_t seen = rig.velocityProbe().count();
        while (arrivals.size() < seen) arrivals.push_back(Clock::now());
        std::lock_guard<std::mutex> lock(mutex);
        if (done && arrivals.size() >= rig.velocityProbe().count()) break;
        std::this_thread::yield();
      }
      runner.join();
    });
    std::vector<double> gaps;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
      gaps.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
    return gaps;
  }

  // Each hold against its scaled length. A sleep never ends early, but the
  // arrival of a sample is seen by polling, so a gap may come out short by the
  // polling delay or long by a scheduling delay: half a scaled second either
  // side (100 ms at this test's scale) absorbs that, while a hold one second
  // off still fails.
  void expectHolds(const std::vector<double>& secondsPerLeg, const std::vector<double>& gaps)
  {
    ASSERT_EQ(secondsPerLeg.size(), gaps.size());
    const double second = 1000.0 * timescale::scale();
    for (std::size_t i = 0; i < gaps.size(); ++i)
    {
      SCOPED_TRACE(testing::Message() << "hold after sample " << i + 1);
      EXPECT_GT(gaps[i], (secondsPerLeg[i] - 0.5) * second);
      EXPECT_LT(gaps[i], (secondsPerLeg[i] + 0.5) * second);
    }
    const double total = std::accumulate(gaps.begin(), gaps.end(), 0.0);
    const double scripted = std::accumulate(secondsPerLeg.begin(), secondsPerLeg.end(), 0.0);
    EXPECT_GT(total, (scripted - 0.5) * second);
  }

  class Exposed : public roam_keeper
  {
  public:
    explicit Exposed(RTC::Manager* manager) : roam_keeper(manager) {}
    double vx() const { return m_vx_value; }
    double va() const { return m_va_value; }
  };

  void ExposedInit(RTC::Manager* manager)
  {
    registerComponentFactory<Exposed>(manager, roam_keeper_spec);
  }
}

TEST(RoamKeeper, TripsHoldEachSampleAsTheTablesSay)
{
  ASSERT_TRUE(kScaled);
  Rig rig;
  ASSERT_NE(nullptr, rig.component());
  rig.activate();
  bringHome(rig);

  ASSERT_TRUE(rig.sendId(2));
  ASSERT_TRUE(rig.sendMove(1));
  Cycle out;
  const std::vector<double> goGaps = timeTrip(rig, out);
  expectCycle(withId(2, goTrip(2, 1.0, false)), out);

  ASSERT_TRUE(rig.sendMove(2));
  Cycle back;
  const std::vector<double> backGaps = timeTrip(rig, back);
  expectCycle(returnTrip(1.0), back);

  // The stop sample follows the last hold directly: it is the sixth.
  {
    SCOPED_TRACE("go");
    expectHolds({5, 1, 1, 1, 2}, goGaps);
  }
  {
    SCOPED_TRACE("return");
    expectHolds({2, 1, 1, 1, 5}, backGaps);
  }
}

// Samples sent while a trip blocks the cycle wait in the buffers and are
// taken one per port per cycle afterwards; a go that waited through the go
// trip finds the base out and is dropped.
TEST(RoamKeeper, SamplesSentDuringATripWaitForLaterCycles)
{
  ASSERT_TRUE(kScaled);
  Rig rig;
  ASSERT_NE(nullptr, rig.component());
  rig.activate();
  bringHome(rig);

  ASSERT_TRUE(rig.sendId(1));
  ASSERT_TRUE(rig.sendMove(1));
  const Cycle out = rig.observe([&] {
    std::thread runner([&] { rig.host().tick(rig.component()); });
    // Status 2 is out once the go command has been taken.
    EXPECT_TRUE(eventually([&] { return rig.statusProbe().count() >= 1; }));
    EXPECT_TRUE(rig.sendId(2));
    EXPECT_TRUE(rig.sendMove(1));
    EXPECT_TRUE(rig.sendMove(2));
    EXPECT_TRUE(rig.sendId(3));
    runner.join();
  });
  expectCycle(withId(1, goTrip(1, -1.0, false)), out);

  const std::vector<Cycle> after = {
    idRead(2),                       // with the go sent during the trip: dropped
    withId(3, returnTrip(-1.0)),     // the go trip's sign, not id 2's
    nothing(),
  };
  for (std::size_t i = 0; i < after.size(); ++i)
  {
    SCOPED_TRACE(testing::Message() << "cycle " << i + 1 << " after the trip");
    expectCycle(after[i], rig.tick());
  }
}

// An id sample that does not decode is reported and leaves the last id as
// it was; the next go trip turns by that id.
TEST(RoamKeeper, UnreadableIdIsReportedAndSkipped)
{
  ASSERT_TRUE(kScaled);
  Rig rig;
  ASSERT_NE(nullptr, rig.component());
  UnreadableSender<RTC::TimedLong>* garbler = dynamic_cast<UnreadableSender<RTC::TimedLong>*>(
    rig.host().create(unreadableSenderInit<RTC::TimedLong>, "UnreadableSender"));
  ASSERT_NE(nullptr, garbler);
  ASSERT_TRUE(rig.host().connect("UnreadableSender0.out", "roam_keeper0.id"));
  rig.activate();
  bringHome(rig);

  ASSERT_TRUE(rig.sendId(2));
  expectCycle(idRead(2), rig.tick());
  ASSERT_TRUE(garbler->send());
  const std::string skipped = "unreadable sample on id: skipped";
  expectCycle(Cycle{skipped + "\n", {{skipped, 0, 0}}, {}, {}}, rig.tick());
  ASSERT_TRUE(rig.sendMove(1));
  expectCycle(goTrip(2, 1.0, false), rig.tick());
  ASSERT_TRUE(rig.sendMove(2));
  expectCycle(returnTrip(1.0), rig.tick());
}

std::string velocityValue(const RTC::TimedVelocity2D& sample)
{
  std::ostringstream out;
  out << sample.data.vx << ' ' << sample.data.vy << ' ' << sample.data.va;
  return out.str();
}

// The order of the writes across both outputs, which the per-port probes
// cannot show: the status goes out while the last moving sample is still
// the latest command, and the stop sample comes after it.
TEST(RoamKeeper, StatusComesBeforeTheStopSample)
{
  ASSERT_TRUE(kScaled);
  Rig rig;
  ASSERT_NE(nullptr, rig.component());
  WriteLog log;
  log.watch(rig.host(), "roam_keeper0.move_status", shortValue);
  log.watch(rig.host(), "roam_keeper0.target_velocity", velocityValue);
  rig.activate();
  bringHome(rig);
  log.take();

  struct Trip
  {
    const char* what;
    CORBA::Short command;
    std::vector<std::string> want;
  };
  const Trip trips[] = {
    {"go", 1,
     {"move_status 2", "target_velocity -0.1 0 0", "target_velocity 0 0 0.3", "target_velocity 0 0 0.3",
      "target_velocity 0 0 0.3", "target_velocity -0.1 0 0", "move_status 1", "target_velocity 0 0 0"}},
    {"return", 2,
     {"target_velocity 0.1 0 0", "target_velocity 0 0 -0.3", "target_velocity 0 0 -0.3",
      "target_velocity 0 0 -0.3", "target_velocity 0.1 0 0", "move_status 3", "target_velocity 0 0 0"}},
  };
  ASSERT_TRUE(rig.sendId(2));
  rig.tick();
  for (const Trip& trip : trips)
  {
    SCOPED_TRACE(trip.what);
    ASSERT_TRUE(rig.sendMove(trip.command));
    rig.tick();
    EXPECT_EQ(trip.want, log.take());
  }
}

struct Configured
{
  const char* what;
  const char* args;
  double vx;
  double va;
};

void PrintTo(const Configured& c, std::ostream* out) { *out << c.what; }

class RoamKeeperConfiguration : public testing::TestWithParam<Configured>
{
};

// The parameters are bound to their members, and the trips never read them.
TEST_P(RoamKeeperConfiguration, BoundAndWithoutEffect)
{
  ASSERT_TRUE(kScaled);
  const Configured& c = GetParam();
  Rig rig(ExposedInit, std::string("roam_keeper") + c.args);
  ASSERT_NE(nullptr, rig.component());
  rig.activate();
  bringHome(rig);
  const Exposed* exposed = dynamic_cast<Exposed*>(rig.component());
  ASSERT_NE(nullptr, exposed);
  EXPECT_EQ(c.vx, exposed->vx());
  EXPECT_EQ(c.va, exposed->va());

  ASSERT_TRUE(rig.sendId(2));
  ASSERT_TRUE(rig.sendMove(1));
  expectCycle(withId(2, goTrip(2, 1.0, false)), rig.tick());
  ASSERT_TRUE(rig.sendMove(2));
  expectCycle(returnTrip(1.0), rig.tick());
}

INSTANTIATE_TEST_SUITE_P(
  Values, RoamKeeperConfiguration,
  testing::Values(Configured{"defaults", "", 1.0, 1.0},
                  Configured{"configured", "?conf.default.vx_value=0.7&conf.default.va_value=-3", 0.7, -3.0}),
  [](const testing::TestParamInfo<Configured>& info) { return std::string(info.param.what); });

TEST(RoamKeeperModule, ExportsItsRegistrationFunction)
{
  void* module = dlopen(ROAM_KEEPER_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, module) << dlerror();
  EXPECT_NE(nullptr, dlsym(module, "roam_keeperInit"));
  dlclose(module);
}
