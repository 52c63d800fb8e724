// A detector that floods Markseer with malformed samples, faster than it
// reads them, with a good sample now and then: Markseer must stay active,
// handle every good sample that reaches it, and hold no more memory at the
// end of the flood than early in it.
#include "Markseer.h"

#include <fcntl.h>
#include <unistd.h>

#include <rtm_testing/Host.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

// Live heap blocks of the whole process, counted at the global operators.
namespace
{
  std::atomic<long> g_live{0};
}

void* operator new(std::size_t size)
{
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr)
    throw std::bad_alloc();
  ++g_live;
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept
{
  if (p != nullptr)
  {
    --g_live;
    std::free(p);
  }
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace
{
  using Sample = arUco::arUcoPose3D;

  Sample make(const std::vector<CORBA::Long>& ids, CORBA::ULong rotations, CORBA::ULong translates, double value)
  {
    Sample s;
    s.ids.length(static_cast<CORBA::ULong>(ids.size()));
    for (CORBA::ULong i = 0; i < ids.size(); ++i)
      s.ids[i] = ids[i];
    s.rotations.length(rotations);
    for (CORBA::ULong i = 0; i < rotations; ++i)
      s.rotations[i].R11 = s.rotations[i].R22 = s.rotations[i].R33 = value;
    s.translates.length(translates);
    for (CORBA::ULong i = 0; i < translates; ++i)
      s.translates[i].x = s.translates[i].y = s.translates[i].z = value;
    return s;
  }

  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const CORBA::Long kMin = std::numeric_limits<CORBA::Long>::min();
  const CORBA::Long kMax = std::numeric_limits<CORBA::Long>::max();

  // Samples that must be dropped: wrong counts, identifiers without a slot,
  // sequences too short for their identifiers.
  const std::vector<Sample> kMalformed = {
      make({}, 0, 0, 1),
      make({1, 2, 3}, 3, 3, 1),
      make({1, 2, 3, 4, 1}, 5, 5, 1),
      make(std::vector<CORBA::Long>(300, 2), 300, 300, 1),
      make({0, 1, 2, 3}, 4, 4, 1),
      make({9, 1, 2, 3}, 4, 4, 1),
      make({kMin, kMax, -1, 0}, 4, 4, 1),
      make({1, 0, 2, 3}, 4, 4, 1),
      make({1, 2, 3, -7}, 4, 4, 1),
      make({1, 2, 3, kMax}, 4, 4, 1),
      make({2, 5, 3, 4}, 4, 4, 1),
      make({3, 1, 4, 2}, 2, 4, 1),
      make({3, 1, 4, 2}, 4, 0, 1),
      make({3, 1, 4, 2}, 0, 0, 1),
      make({4, 3, 2, 1}, 3, 3, kNaN),
  };

  // A random sample: random counts and identifiers, any double.
  Sample randomSample(std::mt19937& rng)
  {
    std::uniform_int_distribution<int> count(0, 6), pick(-2, 10);
    std::vector<CORBA::Long> ids(count(rng));
    for (CORBA::Long& id : ids)
      id = pick(rng);
    double value;
    const std::uint64_t bits = (static_cast<std::uint64_t>(rng()) << 32) | rng();
    std::memcpy(&value, &bits, sizeof value);
    // Four identifiers of a marker set would make a good sample by chance.
    if (ids.size() == 4 && ids[0] >= 1 && ids[0] <= 8)
      ids[0] += 8;
    return make(ids, count(rng), count(rng), value);
  }

  // Keeps the component's per-cycle lines out of the test's output.
  class Quiet
  {
  public:
    Quiet() : saved_(::dup(1))
    {
      std::fflush(stdout);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::close(null);
    }
    ~Quiet()
    {
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
    }

  private:
    int saved_;
  };

  TEST(MarkerFlood, MarkseerStaysActiveHandlesTheGoodSamplesAndHoldsNoMoreMemory)
  {
    rtmtest::Host host;
    RTC::RTObject_impl* markseer = host.create(MarkseerInit, "Markseer");
    ASSERT_NE(markseer, nullptr);
    rtmtest::ProbeWriter<Sample> detector(host, "Markseer0.aruco_data_in");
    rtmtest::ProbeReader<RTC::TimedShort> seen(host, "Markseer0.command_out");
    rtmtest::ProbeReader<RTC::TimedLong> markerSet(host, "Markseer0.marker_id");
    rtmtest::ProbeReader<Sample> sorted(host, "Markseer0.aruco_data_out");
    ASSERT_EQ(host.activate(markseer), RTC::RTC_OK);

    std::mt19937 rng(20261221);
    const Sample setOne = make({3, 1, 4, 2}, 4, 4, 0.5);
    const Sample setTwo = make({6, 5, 8, 7}, 4, 4, 0.25);
    const int kRounds = 600, kWarmUp = 100, kBurst = 24;  // a burst overflows the port's buffer
    long liveAfterWarmUp = 0;
    int handled = 0;
    for (int round = 0; round < kRounds; ++round)
    {
      SCOPED_TRACE(round);
      {
        Quiet quiet;
        for (int i = 0; i < kBurst; ++i)
        {
          detector.write(i % 2 == 0 ? kMalformed[(round + i) % kMalformed.size()] : randomSample(rng));
          if (i % 3 == 2)
            host.tick(markseer);
        }
        // The port's buffer keeps the newest samples: the good one is read
        // within a buffer's length of cycles.
        detector.write(round % 2 == 0 ? setOne : setTwo);
        host.tick(markseer, 10);
      }
      ASSERT_EQ(host.state(markseer), "ACTIVE");
      const std::vector<RTC::TimedLong> sets = markerSet.take();
      ASSERT_FALSE(sets.empty()) << "the good sample was not handled";
      EXPECT_EQ(sets.back().data, round % 2 == 0 ? 1 : 2);
      handled += static_cast<int>(sets.size());
      const std::vector<RTC::TimedShort> codes = seen.take();
      ASSERT_FALSE(codes.empty());
      EXPECT_EQ(codes.back().data, 0) << "idle cycles after the good sample";
      const std::vector<Sample> out = sorted.take();
      ASSERT_FALSE(out.empty());
      ASSERT_EQ(out.back().ids.length(), 4u);
      for (CORBA::ULong k = 0; k < 4; ++k)
      {
        EXPECT_EQ(out.back().ids[k], static_cast<CORBA::Long>(k + 1));
        EXPECT_EQ(out.back().translates[k].x, 0.5) << "slot " << k << " taken from a malformed sample";
      }
      if (round == kWarmUp)
        liveAfterWarmUp = g_live.load();
    }
    EXPECT_GE(handled, kRounds);
    // Nothing per sample or per cycle may stay behind; a few blocks of
    // slack for lazily grown pools.
    EXPECT_LE(g_live.load() - liveAfterWarmUp, 64) << "heap blocks still held after "
                                                   << (kRounds - kWarmUp) * (kBurst / 3 + 10) << " cycles";
    host.deactivate(markseer);
  }
} // namespace
