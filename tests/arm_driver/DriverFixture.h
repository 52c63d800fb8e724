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
#include "../support/PacketFence.h"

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

  // Everything the driver sent so far, fenced by a read of fenceId.
  std::vector<servosim::Bytes> sentSoFar(int fenceId = 5)
  {
    return bustest::takeSent(bus, arm, fenceId);
  }

  servosim::Bus bus;
  Craneplus arm;
};

using bustest::hexAll;

#endif
