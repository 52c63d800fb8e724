// Both servants behind a real ORB on 127.0.0.1, called through their object
// references, with the global driver opened on a fresh simulated bus for each
// test. Console output and bus traffic are taken per call.
#ifndef SERVICE_FIXTURE_H
#define SERVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Craneplus.h"
#include "ManipulatorCommonInterface_CommonSVC_impl.h"
#include "ManipulatorCommonInterface_MiddleLevelSVC_impl.h"
#include "ServoSim.h"
#include "../support/PacketFence.h"

namespace armtest
{
  const char* const kAccepted = "オペレーションを正常に受け付け";
  const char* const kRefused = "オペレーション拒否";
  const char* const kWrongArgument = "引数が不正";
  const char* const kNotImplemented = "未実装のコマンド";

  // The process's ORB with both servants activated in the root POA.
  class Orb
  {
  public:
    static Orb& instance()
    {
      static Orb orb;
      return orb;
    }

    JARA_ARM::ManipulatorCommonInterface_Common_var common;
    JARA_ARM::ManipulatorCommonInterface_Middle_var middle;

    ~Orb()
    {
      // Deactivates both servants before they go.
      orb->destroy();
    }

  private:
    Orb()
    {
      int argc = 3;
      const char* argv[] = {"arm_controller_tests", "-ORBendPoint", "giop:tcp:127.0.0.1:", nullptr};
      orb = CORBA::ORB_init(argc, const_cast<char**>(argv));
      CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
      PortableServer::POA_var poa = PortableServer::POA::_narrow(object);
      poa->the_POAManager()->activate();
      PortableServer::ObjectId_var commonId = poa->activate_object(&commonServant);
      PortableServer::ObjectId_var middleId = poa->activate_object(&middleServant);
      // Through a stringified reference, as a client elsewhere would hold it.
      CORBA::String_var commonIor = orb->object_to_string(CORBA::Object_var(poa->id_to_reference(commonId)));
      CORBA::String_var middleIor = orb->object_to_string(CORBA::Object_var(poa->id_to_reference(middleId)));
      common = JARA_ARM::ManipulatorCommonInterface_Common::_narrow(CORBA::Object_var(orb->string_to_object(commonIor)));
      middle = JARA_ARM::ManipulatorCommonInterface_Middle::_narrow(CORBA::Object_var(orb->string_to_object(middleIor)));
    }

    CORBA::ORB_var orb;
    JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl commonServant;
    JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl middleServant;
  };

  inline JARA_ARM::JointPos joints(std::initializer_list<double> values)
  {
    JARA_ARM::JointPos pos;
    pos.length(static_cast<CORBA::ULong>(values.size()));
    CORBA::ULong i = 0;
    for (double v : values)
    {
      pos[i++] = v;
    }
    return pos;
  }

  inline JARA_ARM::CarPosWithElbow point(double x, double y, double z)
  {
    JARA_ARM::CarPosWithElbow target;
    for (int r = 0; r < 3; ++r)
    {
      for (int c = 0; c < 4; ++c)
      {
        target.carPos[r][c] = r == c ? 1.0 : 0.0;
      }
    }
    target.carPos[0][3] = x;
    target.carPos[1][3] = y;
    target.carPos[2][3] = z;
    target.elbow = 0;
    target.structFlag = 0;
    return target;
  }

  // What one call left: its console text and its result.
  struct Outcome
  {
    std::string console;
    CORBA::Long id = 99;
    std::string comment;
  };

  inline Outcome run(const std::function<JARA_ARM::RETURN_ID*()>& call)
  {
    Outcome outcome;
    testing::internal::CaptureStdout();
    JARA_ARM::RETURN_ID_var result;
    try
    {
      result = call();
    }
    catch (...)
    {
      testing::internal::GetCapturedStdout();
      throw;
    }
    outcome.console = testing::internal::GetCapturedStdout();
    outcome.id = result->id;
    outcome.comment = result->comment.in();
    return outcome;
  }

  // Runs a call that must end in the ORB's own sequence index check (the
  // exception a local out-of-range index raises) and gives its console text.
  inline std::string endsInIndexCheck(const std::function<JARA_ARM::RETURN_ID*()>& call)
  {
    CORBA::ULong want = 0;
    const JARA_ARM::JointPos empty;
    try
    {
      static_cast<void>(empty[0]);
    }
    catch (const CORBA::BAD_PARAM& e)
    {
      want = e.minor();
    }
    bool raised = false;
    CORBA::ULong minor = 0;
    CORBA::CompletionStatus completed = CORBA::COMPLETED_MAYBE;
    testing::internal::CaptureStdout();
    try
    {
      JARA_ARM::RETURN_ID_var result = call();
    }
    catch (const CORBA::BAD_PARAM& e)
    {
      raised = true;
      minor = e.minor();
      completed = e.completed();
    }
    catch (...)
    {
      testing::internal::GetCapturedStdout();
      throw;
    }
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(raised) << "no BAD_PARAM";
    EXPECT_EQ(minor, want) << "not the ORB's index check";
    EXPECT_EQ(completed, CORBA::COMPLETED_NO);
    return console;
  }

  using bustest::hexAll;

  // Packet builders for expectations.
  inline servosim::Bytes readPosition(int id)
  {
    return servosim::instructionPacket(id, 0x02, {0x24, 0x02});
  }
  inline servosim::Bytes action()
  {
    return servosim::instructionPacket(0xFE, 0x05);
  }
  inline servosim::Bytes torque(int id, int on)
  {
    return servosim::instructionPacket(id, 0x03, {0x18, static_cast<std::uint8_t>(on)});
  }
  // Registered write of the default image with the given goal and speed registers.
  inline servosim::Bytes regWrite(int id, int goal, int speed)
  {
    return servosim::instructionPacket(id, 0x04,
      {0x1A, 1, 1, 32, 32, static_cast<std::uint8_t>(goal & 0xFF), static_cast<std::uint8_t>(goal >> 8),
       static_cast<std::uint8_t>(speed & 0xFF), static_cast<std::uint8_t>(speed >> 8), 0xCC, 0x03});
  }

  inline JLimit defaultJointLimit()
  {
    JLimit limit;
    for (JLimit::Pair& pair : limit.joint)
    {
      pair.upper = 300;
      pair.lower = 0;
    }
    return limit;
  }

  inline Cartesian defaultCartesianLimit()
  {
    return Cartesian{329, -300, 314, -314, 359, -20};
  }

  class ServiceOnBus : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      common = Orb::instance().common;
      middle = Orb::instance().middle;
      testing::internal::CaptureStdout();
      const int opened = crane.OpenCOMDevice(bus.slavePath().c_str());
      crane.initArm();
      testing::internal::GetCapturedStdout();
      ASSERT_EQ(opened, 1) << bus.slavePath();
      JLimit joint = defaultJointLimit();
      crane.setCRANEJointLimit(&joint);
      crane.setCRANECartesianLimit(defaultCartesianLimit());
    }

    void TearDown() override
    {
      testing::internal::CaptureStdout();
      crane.CloseCOMDevice();
      testing::internal::GetCapturedStdout();
    }

    // Everything sent since the last call, fenced by a read of servo 5.
    std::vector<servosim::Bytes> sent()
    {
      return bustest::takeSent(bus, crane, 5);
    }

    servosim::Bus bus;
    JARA_ARM::ManipulatorCommonInterface_Common_var common;
    JARA_ARM::ManipulatorCommonInterface_Middle_var middle;
  };
} // namespace armtest

#endif
