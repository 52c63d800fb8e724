// A bus that misbehaves: servos that stay silent, answer short, late or
// with noise, and a bus that goes away. Every call must come back, keep
// the last good present angle and leave the driver usable.
#include <thread>

#include "DriverFixture.h"

namespace
{
  // Marks an entry as untouched: a raw position of 0 to 1023 converts to 0 degrees or more, so no
  // reply can produce -1.
  const double kKept = -1.0;
  const double kCentre = 150.0;  // the simulator's initial raw 512

  struct FaultCase
  {
    const char* name;
    servosim::Faults faults;  // on servo 3
    bool angleKept;           // servo 3's entry keeps its old value
  };

  // Makes a failing case print its name instead of a dump of the struct's bytes.
  void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

  servosim::Faults silent()
  {
    servosim::Faults f;
    f.silent = true;
    return f;
  }
  // The reply is cut after n bytes. A full position reply has eight: two header bytes, id, length,
  // error, two data bytes and the checksum. So 4 ends after the length and 7 lacks just the
  // checksum.
  servosim::Faults cut(int n)
  {
    servosim::Faults f;
    f.cutTo = n;
    return f;
  }
  servosim::Faults garbage(servosim::Bytes bytes)
  {
    servosim::Faults f;
    f.garbage = bytes;
    return f;
  }
  servosim::Faults late(int ms)
  {
    servosim::Faults f;
    f.delay = std::chrono::milliseconds(ms);
    return f;
  }
  servosim::Faults errorBits(std::uint8_t bits)
  {
    servosim::Faults f;
    f.errorBits = bits;
    return f;
  }

  // The last case is the odd one out: an error bit in a well-formed reply does not make the
  // position invalid, so the angle must be updated.
  const FaultCase kFaultCases[] = {
      {"Silent", silent(), true},
      {"CutToNothing", cut(0), true},
      {"CutToHeader", cut(4), true},
      {"CutToSeven", cut(7), true},
      {"NoiseBefore", garbage({0x00, 0xA5}), true},
      {"HeaderLikeNoiseBefore", garbage({0xFF, 0xFF, 0x03}), true},
      {"LaterThanTheWait", late(300), true},
      {"OverloadBitStillCarriesThePosition", errorBits(0x20), false},
  };

  class Faulty : public CraneOnBus, public ::testing::WithParamInterface<FaultCase>
  {
  };

  // Runs in two phases: one read with servo 3 at fault, then reads with the fault removed until a
  // whole pass is good.
  TEST_P(Faulty, ReadKeepsTheLastGoodAngleAndTheBusRecovers)
  {
    bus.setFaults(3, GetParam().faults);
    for (double& angle : arm.presentAngle)
    {
      angle = kKept;
    }
    arm.ReadArmAngle();
    // Servo ids start at 1 and array entries at 0, so servo 3 is entry 2.
    EXPECT_EQ(arm.presentAngle[2], GetParam().angleKept ? kKept : kCentre);
    for (int i = 0; i < 5; ++i)
    {
      // A late reply may also cost the exchanges right after it, never a
      // wrong value.
      EXPECT_TRUE(arm.presentAngle[i] == kKept || arm.presentAngle[i] == kCentre)
          << "servo " << i + 1 << " read as " << arm.presentAngle[i];
    }
    // Servo 1 is read before the faulty servo 3, so no fault there can excuse a missing value
    // here.
    EXPECT_EQ(arm.presentAngle[0], kCentre);

    bus.setFaults(3, servosim::Faults());
    bool recovered = false;
    // Bytes left over from the fault may spoil the first passes, so up to five are allowed.
    for (int attempt = 0; attempt < 5 && !recovered; ++attempt)
    {
      for (double& angle : arm.presentAngle)
      {
        // Reset before each pass, so an angle read in an earlier pass cannot count towards this
        // one.
        angle = kKept;
      }
      arm.ReadArmAngle();
      recovered = true;
      for (double angle : arm.presentAngle)
      {
        // One entry that differs from 150 degrees spoils the pass; all five must be good in the
        // same pass.
        recovered = recovered && angle == kCentre;
      }
    }
    EXPECT_TRUE(recovered) << "the driver never read all five servos again";
  }

  INSTANTIATE_TEST_SUITE_P(Crane, Faulty, ::testing::ValuesIn(kFaultCases),
                           [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

  TEST_F(CraneOnBus, SilentServoDoesNotStopTheOthersGettingTheirPackets)
  {
    bus.setFaults(2, silent());
    arm.initArm();
    arm.ServoOnOff(1);
    arm.ArmAction();
    const std::vector<servosim::Bytes> sent = sentSoFar();
    // Five torque packets, five registered writes and one action make 11; initArm itself sends
    // nothing.
    ASSERT_EQ(sent.size(), 11u);
    // Register 24 is the 0x18 that the torque packets write.
    EXPECT_EQ(bus.reg8(3, 24), 1);
    EXPECT_EQ(bus.reg8(2, 24), 1) << "the silent servo still obeys";
  }

  TEST_F(CraneOnBus, HangUpMidReadKeepsTheUnreadAngles)
  {
    for (double& angle : arm.presentAngle)
    {
      angle = kKept;
    }
    // The bus goes away at the second packet, so servo 1 has been answered while servo 2 and those
    // after it have not.
    bus.hangUpAfter(2);
    arm.ReadArmAngle();
    EXPECT_TRUE(bus.hungUp());
    EXPECT_EQ(arm.presentAngle[0], kCentre);
    for (int i = 1; i < 5; ++i)
    {
      EXPECT_EQ(arm.presentAngle[i], kKept) << "servo " << i + 1;
    }
    // Everything afterwards returns at once instead of hanging or spinning.
    arm.initArm();
    arm.ServoOnOff(1);
    arm.ArmAction();
    arm.ReadArmAngle();
    // Still the two packets from before the hang-up: none of the four calls got anything onto the
    // wire.
    EXPECT_EQ(bus.packets().size(), 2u);
    testing::internal::CaptureStdout();
    arm.CloseCOMDevice();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Close COM Port\x81\x46" + bus.slavePath() + "\n");
    // Closing must clear the descriptor even though the other end has already gone.
    EXPECT_EQ(arm.fd, -1);
  }

  TEST_F(CraneOnBus, HangUpMidMoveEndsTheMove)
  {
    arm.initArm();
    // A full move is six packets, five registered writes and an action, so this cuts it in the
    // middle.
    bus.hangUpAfter(3);
    arm.ArmAction();
    EXPECT_TRUE(bus.hungUp());
    const std::vector<servosim::Packet> record = bus.packets();
    ASSERT_EQ(record.size(), 3u);
    for (const servosim::Packet& packet : record)
    {
      // The move may stop between packets but not inside one: each recorded packet must be whole.
      EXPECT_TRUE(packet.clean()) << servosim::hex(packet.bytes);
    }
  }

  // Callers holding the bus lock for a whole sequence never interleave on
  // the wire, and neither do bare exchanges from many threads.
  TEST_F(CraneOnBus, ConcurrentCallersNeverInterleave)
  {
    arm.initArm();
    const int kThreads = 8;
    const int kRounds = 20;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
    {
      callers.emplace_back([this, t] {
        for (int round = 0; round < kRounds; ++round)
        {
          // Even threads call without holding the lock themselves; odd threads hold it so that no
          // other caller can change the joint goals between setting them and moving.
          if (t % 2 == 0)
          {
            arm.ReadArmAngle();
          }
          else
          {
            // The mutex is recursive, so a call made while this thread holds it may lock it again
            // without deadlock.
            std::unique_lock<std::recursive_mutex> lock = arm.lockBus();
            double joints[4] = {static_cast<double>(t), 0, 0, -static_cast<double>(t)};
            arm.setCRANEJointdata(joints);
            arm.ArmAction();
          }
        }
      });
    }
    for (std::thread& caller : callers)
    {
      // All threads must be done before the packets are taken and the angles are read without the
      // lock.
      caller.join();
    }
    const std::vector<servosim::Bytes> sent = sentSoFar();
    // Four reading threads send 4 * 20 * 5 = 400 packets and four moving threads 4 * 20 * 6 = 480,
    // so 880 in all. Lost or merged packets would change the count.
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(kThreads / 2 * kRounds * 5 + kThreads / 2 * kRounds * 6));
    for (double angle : arm.presentAngle)
    {
      EXPECT_GE(angle, 0.0);
    }
  }
}
