// The arm controller on a servo bus that fails in the middle of a move: the
// simulator's master hangs up, or servos stop answering. Every service call
// must come back, the component must stay active and usable, and after a
// deactivation the next activation works on a bus that is back.
#include <gtest/gtest.h>

#include <rtm_testing/Host.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ComponentFrame.h"
#include "Limb.h"
#include "ServoSim.h"

namespace
{
  // Far beyond the driver's own waits; only a hang gets near it.
  const std::chrono::seconds kHang{30};

  class Limb4Probe : public Limb4
  {
  public:
    explicit Limb4Probe(RTC::Manager* manager) : Limb4(manager) {}
    void setPortName(const std::string& path) { m_port_name = path; }
  };

  void Limb4ProbeInit(RTC::Manager* manager)
  {
    registerComponentFactory<Limb4Probe>(manager, limb_spec);
  }

  struct BusFault
  {
    const char* name;
    std::function<void(servosim::Bus&)> inject;  // just before the move
    // Run on a thread of its own once the bus has the move's first packet.
    std::function<void(servosim::Bus&)> during = nullptr;
  };

  void PrintTo(const BusFault& c, std::ostream* os) { *os << c.name; }

  servosim::Faults silent()
  {
    servosim::Faults f;
    f.silent = true;
    return f;
  }

  // A move is five position reads, five staged writes and the action.
  const BusFault kFaults[] = {
      {"HangUpAtTheFirstRead", [](servosim::Bus& b) { b.hangUpAfter(1); }},
      {"HangUpAmongTheReads", [](servosim::Bus& b) { b.hangUpAfter(3); }},
      {"HangUpAmongTheStagedWrites", [](servosim::Bus& b) { b.hangUpAfter(8); }},
      {"HangUpAtTheAction", [](servosim::Bus& b) { b.hangUpAfter(11); }},
      {"HangUpBeforeTheMove", [](servosim::Bus& b) { b.hangUp(); }},
      {"OneServoStopsAnswering", [](servosim::Bus& b) { b.setFaults(3, silent()); }},
      {"EveryServoStopsAnswering",
       [](servosim::Bus& b) {
         for (int id = 1; id <= 5; ++id)
           b.setFaults(id, silent());
       }},
      // Servo 1's reply is held back a little, so the silence certainly lands
      // among the move's position reads.
      {"OneServoStopsAnsweringMidMove",
       [](servosim::Bus& b) {
         servosim::Faults f;
         f.delay = std::chrono::milliseconds(50);
         b.setFaults(1, f);
       },
       [](servosim::Bus& b) { b.setFaults(3, silent()); }},
      {"RepliesCutShort",
       [](servosim::Bus& b) {
         servosim::Faults f;
         f.cutTo = 3;
         b.setFaults(3, f);
       }},
  };

  class FailingBus : public ::testing::TestWithParam<BusFault>
  {
  protected:
    void SetUp() override
    {
      bus = std::make_unique<servosim::Bus>();
      testing::internal::CaptureStdout();
      component = dynamic_cast<Limb4Probe*>(
          host.create(Limb4ProbeInit, "Limb4?conf.default.port_name=" + bus->slavePath()));
      ASSERT_NE(component, nullptr);
      ASSERT_EQ(host.activate(component), RTC::RTC_OK);
      testing::internal::GetCapturedStdout();
      common = JARA_ARM::ManipulatorCommonInterface_Common::_narrow(
          host.provided("Limb40.ManipulatorCommonInterface_Common", "ManipulatorCommonInterface_Common"));
      middle = JARA_ARM::ManipulatorCommonInterface_Middle::_narrow(
          host.provided("Limb40.ManipulatorCommonInterface_Middle", "ManipulatorCommonInterface_Middle"));
      ASSERT_FALSE(CORBA::is_nil(common));
      ASSERT_FALSE(CORBA::is_nil(middle));
    }

    void TearDown() override
    {
      testing::internal::CaptureStdout();
      if (component != nullptr && host.state(component) == "ACTIVE")
        host.deactivate(component);
      testing::internal::GetCapturedStdout();
    }

    // Runs one call with its console lines kept out of the test's output;
    // false when it did not come back.
    bool returns(const std::string& what, const std::function<void()>& call)
    {
      testing::internal::CaptureStdout();
      std::future<void> done = std::async(std::launch::async, call);
      const bool back = done.wait_for(kHang) == std::future_status::ready;
      testing::internal::GetCapturedStdout();
      if (!back)
      {
        ADD_FAILURE() << what << " did not return";
        // The call still holds the bus; nothing more can be learnt.
        std::abort();
      }
      done.get();
      return back;
    }

    // Every service operation that goes to the bus, once each.
    void everyBusCall()
    {
      JARA_ARM::JointPos target;
      target.length(4);
      target[0] = 10;
      target[1] = -20;
      target[2] = 30;
      target[3] = -40;
      returns("movePTPJointAbs", [&] { JARA_ARM::RETURN_ID_var r = middle->movePTPJointAbs(target); });
      returns("openGripper", [&] { JARA_ARM::RETURN_ID_var r = middle->openGripper(); });
      returns("closeGripper", [&] { JARA_ARM::RETURN_ID_var r = middle->closeGripper(); });
      returns("moveGripper", [&] { JARA_ARM::RETURN_ID_var r = middle->moveGripper(50); });
      returns("goHome", [&] { JARA_ARM::RETURN_ID_var r = middle->goHome(); });
      returns("getFeedbackPosJoint", [&] {
        JARA_ARM::JointPos_var pos;
        JARA_ARM::RETURN_ID_var r = common->getFeedbackPosJoint(pos.out());
      });
      returns("servoOFF", [&] { JARA_ARM::RETURN_ID_var r = common->servoOFF(); });
      returns("servoON", [&] { JARA_ARM::RETURN_ID_var r = common->servoON(); });
    }

    rtmtest::Host host;
    std::unique_ptr<servosim::Bus> bus;
    Limb4Probe* component = nullptr;
    JARA_ARM::ManipulatorCommonInterface_Common_var common;
    JARA_ARM::ManipulatorCommonInterface_Middle_var middle;
  };

  TEST_P(FailingBus, CallsReturnAndTheNextActivationDrivesTheArmAgain)
  {
    bus->clearPackets();
    GetParam().inject(*bus);
    std::size_t packetsWhenItStruck = 0;
    std::thread midMove;
    if (GetParam().during)
      midMove = std::thread([&] {
        if (bus->waitForPackets(1, kHang))
        {
          GetParam().during(*bus);
          packetsWhenItStruck = bus->packets().size();
        }
      });
    everyBusCall();
    if (midMove.joinable())
    {
      midMove.join();
      // Before the action, the move's eleventh packet.
      EXPECT_GE(packetsWhenItStruck, 1u);
      EXPECT_LT(packetsWhenItStruck, 11u);
    }
    // Twice: the first round after the fault must not leave the driver in a
    // state that hangs the next one.
    everyBusCall();
    EXPECT_EQ(host.state(component), "ACTIVE");

    testing::internal::CaptureStdout();
    EXPECT_EQ(host.deactivate(component), RTC::RTC_OK);
    bus = std::make_unique<servosim::Bus>();
    component->setPortName(bus->slavePath());
    EXPECT_EQ(host.activate(component), RTC::RTC_OK);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(host.state(component), "ACTIVE");

    JARA_ARM::JointPos target;
    target.length(4);
    target[0] = 30;
    target[1] = 0;
    target[2] = 0;
    target[3] = 0;
    testing::internal::CaptureStdout();
    JARA_ARM::RETURN_ID_var result = middle->movePTPJointAbs(target);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result->id, 0) << result->comment.in();
    // Torque on for all five, then the move's reads, staged writes and action.
    ASSERT_TRUE(bus->waitForPackets(16, kHang));
    const std::vector<servosim::Packet> packets = bus->packets();
    EXPECT_EQ(packets.size(), 16u);
    for (const servosim::Packet& p : packets)
      EXPECT_TRUE(p.clean()) << servosim::hex(p.bytes);
    for (int id = 1; id <= 5; ++id)
      EXPECT_EQ(bus->reg8(id, 24), 1) << "torque of servo " << id;
    // Joint 1 at 30 degrees: servo 1 at 180 of 300, raw (int)(180 / 300 * 1024).
    // The simulator records the action before its servos apply it.
    const auto end = std::chrono::steady_clock::now() + kHang;
    while (bus->presentPosition(1) != 614 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(bus->presentPosition(1), 614);
  }

  INSTANTIATE_TEST_SUITE_P(Arm, FailingBus, ::testing::ValuesIn(kFaults),
                           [](const ::testing::TestParamInfo<BusFault>& info) { return info.param.name; });
} // namespace
