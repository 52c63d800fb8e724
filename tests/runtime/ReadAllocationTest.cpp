// InPort::read reuses the storage of the previous sample: in steady state a
// read allocates nothing, and it allocates only for a sample with more
// elements than any before it. This binary counts operator new on the
// reading thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include <ArUco.hh>
#include <rtm/DataInPort.h>

#include "Internal.h"

namespace
{
  thread_local bool t_counting = false;
  thread_local std::size_t t_allocations = 0;

  void* counted(std::size_t size)
  {
    if (t_counting)
      ++t_allocations;
    if (void* p = std::malloc(size ? size : 1))
      return p;
    throw std::bad_alloc();
  }
} // namespace

// The array forms too: a sanitizer runtime supplies its own, which would
// not pass through the single form.
void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace
{
  std::vector<unsigned char> encodedPose(CORBA::ULong markers)
  {
    arUco::arUcoPose3D pose;
    pose.tm.sec = markers;
    pose.ids.length(markers);
    pose.rotations.length(markers);
    pose.translates.length(markers);
    for (CORBA::ULong i = 0; i < markers; ++i)
    {
      pose.ids[i] = static_cast<CORBA::Long>(i + 1);
      pose.rotations[i] = arUco::rotationMat{1, 0, 0, 0, 1, 0, 0, 0, 1};
      pose.translates[i].x = 0.05 * i;
    }
    cdrMemoryStream stream;
    pose >>= stream;
    const auto* data = static_cast<const unsigned char*>(stream.bufPtr());
    return std::vector<unsigned char>(data, data + stream.bufSize());
  }

  TEST(InPortRead, AllocatesOnlyForASampleLargerThanAnyBefore)
  {
    struct Step
    {
      CORBA::ULong markers;  // 0: nothing waits, the last sample is read back
      bool allocates;
    };
    const Step steps[] = {
      {4, true},  // the first sample
      {4, false}, {4, false}, {0, false}, {3, false}, {4, false},
      {5, true},  // more markers than ever
      {5, false}, {2, false}, {5, false},
    };
    arUco::arUcoPose3D value;
    RTC::InPort<arUco::arUcoPose3D> port("poses", value);
    auto ring = port.core().open("c", "test", rtm_internal::ConnectorOptions());
    int n = 0;
    for (const Step& step : steps)
    {
      SCOPED_TRACE("read " + std::to_string(n++) + " of " + std::to_string(step.markers) + " markers");
      if (step.markers)
      {
        const std::vector<unsigned char> octets = encodedPose(step.markers);
        ASSERT_TRUE(ring->push(octets.data(), octets.size(), omni::myByteOrder != 0));
      }
      t_allocations = 0;
      t_counting = true;
      const bool read = port.read();
      t_counting = false;
      ASSERT_TRUE(read);
      if (step.allocates)
        EXPECT_GT(t_allocations, 0u);
      else
        EXPECT_EQ(t_allocations, 0u);
      if (step.markers)
      {
        ASSERT_EQ(value.ids.length(), step.markers);
        EXPECT_EQ(value.ids[step.markers - 1], static_cast<CORBA::Long>(step.markers));
        EXPECT_EQ(value.tm.sec, step.markers);
      }
    }
  }
} // namespace
