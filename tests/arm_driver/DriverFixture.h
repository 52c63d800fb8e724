// A driver opened on a fresh simulated bus, with helpers to take what went
// over the wire.
#ifndef DRIVER_FIXTURE_H
#define DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Craneplus.h"
#include "ServoSim.h"

class CraneOnBus : public ::testing::Test
{
protected:
  void SetUp() override
  {
    testing::internal::CaptureStdout();
    const int opened = arm.OpenCOMDevice(bus.slavePath().c_str());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(opened, 1) << bus.slavePath();
    bus.clearPackets();
  }

  void TearDown() override
  {
    testing::internal::CaptureStdout();
    arm.CloseCOMDevice();
    testing::internal::GetCapturedStdout();
  }

  // Everything the driver sent so far. A read of a healthy servo goes last
  // as a fence: once it is answered, every earlier packet is in the record.
  std::vector<servosim::Bytes> sentSoFar(int fenceId = 5)
  {
    const std::size_t before = bus.packets().size();
    double scratch[5] = {};
    arm.ReadServoAngle(fenceId, scratch);
    EXPECT_TRUE(bus.waitForPackets(before + 1, std::chrono::seconds(10)));
    std::vector<servosim::Bytes> bytes;
    for (const servosim::Packet& packet : bus.packets())
    {
      EXPECT_TRUE(packet.clean()) << servosim::hex(packet.bytes);
      bytes.push_back(packet.bytes);
    }
    if (!bytes.empty())
    {
      bytes.pop_back();
    }
    bus.clearPackets();
    return bytes;
  }

  servosim::Bus bus;
  Craneplus arm;
};

inline std::vector<std::string> hexAll(const std::vector<servosim::Bytes>& packets)
{
  std::vector<std::string> text;
  for (const servosim::Bytes& packet : packets)
  {
    text.push_back(servosim::hex(packet));
  }
  return text;
}

#endif
