// The operations that the arm does not implement, and getState: exact lines,
// results and out-parameters, in every state of the bus.
#include "ServiceFixture.h"

namespace
{
  using namespace armtest;

  // The label is the first console line the call must print, which can differ from the operation's
  // name, as ClearAlarms does for clearAlarms.
  struct Unimplemented
  {
    const char* label;
    std::function<JARA_ARM::RETURN_ID*()> call;
  };

  // Both helpers lend the reference held by the Orb instance: in() does not duplicate it, so
  // callers must not release it. They let the calls below work without a fixture object.
  JARA_ARM::ManipulatorCommonInterface_Common_ptr commonRef()
  {
    return Orb::instance().common.in();
  }
  JARA_ARM::ManipulatorCommonInterface_Middle_ptr middleRef()
  {
    return Orb::instance().middle.in();
  }

  std::vector<Unimplemented> family()
  {
    // The lambdas copy these locals, because the calls run after this function has returned.
    JARA_ARM::HgMatrix matrix = {};
    JARA_ARM::CartesianSpeed speed = {1, 2};
    JARA_ARM::DoubleSeq doubles;
    doubles.length(2);
    JARA_ARM::CarPosWithElbow target = point(100, 0, 100);
    // Out-parameters live inside their lambda and are dropped, as only the answer counts here.
    // movePTPJointRel appears with an empty and a six-element sequence: length is not checked, so
    // neither raises BAD_PARAM as a short movePTPJointAbs does.
    return {
      {"ClearAlarms", [] { return commonRef()->clearAlarms(); }},
      {"getBaseOffset", [] { JARA_ARM::HgMatrix m; return middleRef()->getBaseOffset(m); }},
      {"GetMaxSpeedCartesian", [] { JARA_ARM::CartesianSpeed s; return middleRef()->getMaxSpeedCartesian(s); }},
      {"GetMinAccelTimeJoint", [] { CORBA::Double t; return middleRef()->getMinAccelTimeCartesian(t); }},
      {"GetMinAccelTimeJoint", [] { CORBA::Double t; return middleRef()->getMinAccelTimeJoint(t); }},
      {"moveLinearCartesianAbs", [target] { return middleRef()->moveLinearCartesianAbs(target); }},
      {"moveLinearCartesianRel", [target] { return middleRef()->moveLinearCartesianRel(target); }},
      {"movePTPCartesianRel", [target] { return middleRef()->movePTPCartesianRel(target); }},
      {"movePTPJointRel", [] { return middleRef()->movePTPJointRel(JARA_ARM::JointPos()); }},
      {"movePTPJointRel", [] { return middleRef()->movePTPJointRel(joints({1, 2, 3, 4, 5, 6})); }},
      {"moveCircularCartesianAbs", [target] { return middleRef()->moveCircularCartesianAbs(target, target); }},
      {"moveCircularCartesianRel", [target] { return middleRef()->moveCircularCartesianRel(target, target); }},
      {"pause", [] { return middleRef()->pause(); }},
      {"resume", [] { return middleRef()->resume(); }},
      {"stop", [] { return middleRef()->stop(); }},
      {"setAccelTimeCartesian", [] { return middleRef()->setAccelTimeCartesian(1.5); }},
      {"setAccelTimeJoint", [] { return middleRef()->setAccelTimeJoint(1.5); }},
      {"setBaseOffset", [matrix] { return middleRef()->setBaseOffset(matrix); }},
      {"setControlPointOffset", [matrix] { return middleRef()->setControlPointOffset(matrix); }},
      {"setMaxSpeedCartesian", [speed] { return middleRef()->setMaxSpeedCartesian(speed); }},
      {"setMaxSpeedJoint", [doubles] { return middleRef()->setMaxSpeedJoint(doubles); }},
      {"setMinAccelTimeCartesian", [] { return middleRef()->setMinAccelTimeCartesian(0.1); }},
      {"setMinAccelTimeJoint", [] { return middleRef()->setMinAccelTimeJoint(0.1); }},
      {"setSpeedCartesian", [] { return middleRef()->setSpeedCartesian(50); }},
    };
  }

  class ArmNotImplemented : public ServiceOnBus
  {
  };

  TEST_F(ArmNotImplemented, EachAnswersMinusSixWithItsLabelAndTouchesNoServo)
  {
    for (const Unimplemented& op : family())
    {
      // Names the operation in any failure message, since all of them share this loop.
      SCOPED_TRACE(op.label);
      const Outcome got = run(op.call);
      EXPECT_EQ(got.console, std::string(op.label) + "\nERROR : コマンド未実装\n\n");
      EXPECT_EQ(got.id, -6);
      EXPECT_EQ(got.comment, kNotImplemented);
      // Length in bytes, not characters, so a change of text or encoding is noticed even if the
      // constant changes too.
      EXPECT_EQ(got.comment.size(), 24u);
    }
    // Checked once after the loop, so it covers the whole family.
    EXPECT_TRUE(sent().empty());
  }

  TEST_F(ArmNotImplemented, OutParametersHaveTheirLengthsAndZeroes)
  {
    // The _var owns the sequence received through out() and frees it at the end of the test.
    JARA_ARM::AlarmSeq_var alarms;
    Outcome got = run([&] { return common->getActiveAlarm(alarms.out()); });
    EXPECT_EQ(got.console, "GetActiveAlarm\nERROR : コマンド未実装\n\n");
    EXPECT_EQ(got.id, -6);
    // The result is an error, yet the sequence must be filled: three entries with empty text, code
    // 0 and type FAULT. ASSERT stops the test before the loop could index past a shorter sequence.
    ASSERT_EQ(alarms->length(), 3u);
    for (CORBA::ULong i = 0; i < 3; ++i)
    {
      EXPECT_STREQ(alarms[i].description.in(), "");
      EXPECT_EQ(alarms[i].code, 0u);
      EXPECT_EQ(alarms[i].type, JARA_ARM::FAULT);
    }

    JARA_ARM::DoubleSeq_var speeds;
    got = run([&] { return middle->getMaxSpeedJoint(speeds.out()); });
    EXPECT_EQ(got.console, "GetMaxSpeedJoint\nERROR : コマンド未実装\n\n");
    EXPECT_EQ(got.id, -6);
    // One element, not one for each joint.
    ASSERT_EQ(speeds->length(), 1u);
    EXPECT_EQ(speeds[0], 0.0);

    JARA_ARM::HgMatrix offset;
    // A marker that the service has to overwrite. The answer of getBaseOffset is not looked at
    // here because the family test covers it.
    offset[1][2] = 7;
    run([&] { return middle->getBaseOffset(offset); });
    EXPECT_EQ(offset[1][2], 0.0);
  }

  TEST_F(ArmNotImplemented, GetStateAcceptsWithoutThePrefix)
  {
    // Any value but 0 will do, so that the final check proves that state was written.
    JARA_ARM::ULONG state = 12345;
    const Outcome got = run([&] { return common->getState(state); });
    // The same message as the others but without "ERROR : ", matching the id 0: this operation
    // reports acceptance.
    EXPECT_EQ(got.console, "getState\nコマンド未実装\n\n");
    EXPECT_EQ(got.id, 0);
    EXPECT_EQ(got.comment, kAccepted);
    EXPECT_EQ(got.comment.size(), 45u);
    EXPECT_EQ(state, 0u);
  }

  TEST_F(ArmNotImplemented, AnswersAlikeWithTheDeviceClosed)
  {
    // Swallows what closing the device prints. The capture has to end before run, or it would take
    // the lines of stop as well.
    testing::internal::CaptureStdout();
    crane.CloseCOMDevice();
    testing::internal::GetCapturedStdout();
    const Outcome got = run([] { return middleRef()->stop(); });
    EXPECT_EQ(got.console, "stop\nERROR : コマンド未実装\n\n");
    EXPECT_EQ(got.id, -6);
    // Looks at the bus record itself: neither closing the device nor the call may leave a packet
    // there.
    EXPECT_TRUE(bus.packets().empty());
  }
}
