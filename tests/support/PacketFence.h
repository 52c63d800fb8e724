// Taking what a driver sent over a simulated bus, and showing it.
#ifndef PACKET_FENCE_H
#define PACKET_FENCE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "Craneplus.h"
#include "ServoSim.h"

namespace bustest
{
  // Everything the driver sent since the record was last cleared, then
  // clears it. A read of a healthy servo goes last as a fence: once it is
  // answered, every earlier packet is in the record. Every packet must be
  // clean.
  inline std::vector<servosim::Bytes> takeSent(servosim::Bus& bus, Craneplus& arm, int fenceId)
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

  // Packets as hex text, for messages that show where two runs differ.
  inline std::vector<std::string> hexAll(const std::vector<servosim::Bytes>& packets)
  {
    std::vector<std::string> text;
    for (const servosim::Bytes& packet : packets)
    {
      text.push_back(servosim::hex(packet));
    }
    return text;
  }
} // namespace bustest

#endif
