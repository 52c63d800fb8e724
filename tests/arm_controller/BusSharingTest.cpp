// Many clients at once, a servo that never answers and a bus that hangs up
// in the middle of a call.
#include <cmath>
#include <thread>

#include "ServiceFixture.h"

namespace
{
  using namespace armtest;

  class ArmBusSharing : public ServiceOnBus
  {
  };

  TEST_F(ArmBusSharing, EightClientsNeverInterleaveOnTheBus)
  {
    const int kClients = 8;
    const int kRounds = 6;
    std::vector<std::vector<std::string>> failures(kClients);
    // Joint 1 may go up to servo position 200 (joint angle 50).
    JLimit limit = defaultJointLimit();
    limit.joint[0].upper = 200;
    crane.setCRANEJointLimit(&limit);
    testing::internal::CaptureStdout();
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k)
    {
      clients.emplace_back([&, k] {
        std::vector<std::string>& failed = failures[k];
        const double t = 5.0 * (k + 1);  // each client's own posture, inside the limits
        for (int round = 0; round < kRounds; ++round)
        {
          JARA_ARM::RETURN_ID_var r = middle->setSpeedJoint(static_cast<JARA_ARM::ULONG>(k + 1));
          if (r->id != 0) failed.push_back("setSpeedJoint");
          r = middle->movePTPJointAbs(joints({t, t, t, t}));
          if (r->id != 0) failed.push_back("movePTPJointAbs");
          // Judged on its own targets, never on another client's.
          r = middle->movePTPJointAbs(joints({60, t, t, t}));
          if (r->id != -1) failed.push_back("movePTPJointAbs beyond the limit");
          JARA_ARM::JointPos_var pos;
          r = common->getFeedbackPosJoint(pos.out());
          if (r->id != 0 || pos->length() != 4) failed.push_back("getFeedbackPosJoint");
          // A reading is always one whole posture, never a mix of two moves.
          else if (pos[0] != pos[1] || pos[2] != pos[3] || std::fabs(pos[0] - pos[2]) > 0.6
                   || std::fmod(std::round(pos[0]), 5.0) != 0.0)
            failed.push_back("mixed posture " + std::to_string(pos[0]) + " " + std::to_string(pos[2]));
          r = common->servoON();
          if (r->id != 0) failed.push_back("servoON");
          r = middle->openGripper();
          if (r->id != 0) failed.push_back("openGripper");
          JARA_ARM::LimitSeq_var limits;
          r = common->getSoftLimitJoint(limits.out());
          if (r->id != 0 || limits->length() != 4 || limits[2].upper != 300) failed.push_back("getSoftLimitJoint");
          r = middle->pause();
          if (r->id != -6) failed.push_back("pause");
        }
      });
    }
    for (std::thread& client : clients)
    {
      client.join();
    }
    testing::internal::GetCapturedStdout();
    for (int k = 0; k < kClients; ++k)
    {
      EXPECT_TRUE(failures[k].empty()) << "client " << k << ": " << failures[k].front();
    }
    // Per round: a move (11 packets), a refused move (5), a reading (5),
    // torque (5), the gripper (2).
    const std::vector<servosim::Bytes> traffic = sent();
    EXPECT_EQ(traffic.size(), static_cast<std::size_t>(kClients * kRounds * (11 + 5 + 5 + 5 + 2)));
    // No goal beyond the limit ever reached servo 1.
    for (const servosim::Bytes& packet : traffic)
    {
      if (packet.size() == 17 && packet[2] == 1)
      {
        EXPECT_LE(packet[10] | (packet[11] << 8), 682) << servosim::hex(packet);
      }
    }
  }

  TEST_F(ArmBusSharing, SilentServoKeepsItsLastAngleAndTheCallReturns)
  {
    bus.setPresentPosition(3, 256);  // joint 3 at 75 degrees
    JARA_ARM::JointPos_var pos;
    ASSERT_EQ(run([&] { return common->getFeedbackPosJoint(pos.out()); }).id, 0);
    ASSERT_EQ(pos[2], 75.0);

    servosim::Faults silent;
    silent.silent = true;
    bus.setFaults(3, silent);
    bus.setPresentPosition(1, 546);
    bus.setPresentPosition(3, 512);
    Outcome got = run([&] { return common->getFeedbackPosJoint(pos.out()); });
    EXPECT_EQ(got.id, 0);
    EXPECT_EQ(pos[0], 546 * 300.0 / 1024 - 150);
    EXPECT_EQ(pos[2], 75.0);
    EXPECT_EQ(run([&] { return middle->movePTPJointAbs(joints({0, 0, 0, 0})); }).id, 0);
    EXPECT_EQ(run([&] { return common->servoOFF(); }).id, 0);

    bus.setFaults(3, servosim::Faults());
    got = run([&] { return common->getFeedbackPosJoint(pos.out()); });
    EXPECT_EQ(got.id, 0);
    EXPECT_EQ(pos[2], 0.0);
    for (const servosim::Packet& packet : bus.packets())
    {
      EXPECT_TRUE(packet.clean()) << servosim::hex(packet.bytes);
    }
  }

  TEST_F(ArmBusSharing, HangUpInTheMiddleOfAMoveLeavesTheServiceUsable)
  {
    bus.hangUpAfter(7);  // during the registered writes
    Outcome got = run([&] { return middle->movePTPJointAbs(joints({10, 10, 10, 10})); });
    EXPECT_EQ(got.id, 0);
    EXPECT_TRUE(bus.hungUp());
    JARA_ARM::JointPos_var pos;
    EXPECT_EQ(run([&] { return common->getFeedbackPosJoint(pos.out()); }).id, 0);
    EXPECT_EQ(pos->length(), 4u);
    EXPECT_EQ(run([&] { return middle->openGripper(); }).id, 0);

    // A new bus, as after reconnecting the adapter: the same servants drive it.
    servosim::Bus replacement;
    testing::internal::CaptureStdout();
    crane.CloseCOMDevice();
    ASSERT_EQ(crane.OpenCOMDevice(replacement.slavePath().c_str()), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(run([&] { return middle->movePTPJointAbs(joints({10, 0, 0, 0})); }).id, 0);
    double scratch[5];
    crane.ReadServoAngle(5, scratch);  // fence
    EXPECT_EQ(replacement.presentPosition(1), 546);
    testing::internal::CaptureStdout();
    crane.CloseCOMDevice();
    testing::internal::GetCapturedStdout();
  }
}
