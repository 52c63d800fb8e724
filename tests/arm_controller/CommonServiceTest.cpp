// The Common service's working operations over CORBA against the simulated
// bus, and the soft-limit getters and setters of both services.
#include <cmath>
#include <limits>

#include "ServiceFixture.h"

namespace
{
  using namespace armtest;

  // NaN compares false with everything, so a range check that only asks whether a value is too
  // large or too small would let it through.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();

  class ArmCommon : public ServiceOnBus
  {
  };

  TEST_F(ArmCommon, ServoOnAndOffWriteTorqueToAllFiveEachTime)
  {
    struct Case
    {
      const char* label;
      int on;
    };
    const Case cases[] = {{"ServoON (SERVO_ON)", 1}, {"ServoOFF (SERVO_OFF)", 0}};
    for (const Case& c : cases)
    {
      SCOPED_TRACE(c.label);
      // Collects the packets of both calls, 2 x 5 = 10 in servo order. A second ServoON that
      // skipped the bus because torque was already on would come up five short.
      std::vector<servosim::Bytes> want;
      for (int twice = 0; twice < 2; ++twice)
      {
        const Outcome got = run([&] { return c.on ? common->servoON() : common->servoOFF(); });
        EXPECT_EQ(got.console, std::string(c.label) + "\nSuccess\n\n");
        EXPECT_EQ(got.id, 0);
        EXPECT_EQ(got.comment, kAccepted);
        for (int id = 1; id <= 5; ++id)
        {
          want.push_back(torque(id, c.on));
        }
      }
      EXPECT_EQ(hexAll(sent()), hexAll(want));
      // The packets show what was sent; this shows that servo 3 took the value into its register.
      EXPECT_EQ(bus.reg8(3, 24), c.on);
    }
  }

  TEST_F(ArmCommon, JointFeedbackReportsFourJointsWhateverTheGripper)
  {
    struct Case
    {
      int raw[5];
      const char* console;
      double joints[4];
    };
    // A raw position p becomes p * 300 / 1024 - 150 degrees, with the sign reversed for joints 3
    // and 4. So 1023 gives 149.70703125 on joint 1 and -149.70703125 on joint 3, and 256 gives 75,
    // not -75, on joint 4. The fifth value belongs to the gripper and differs between the cases
    // without appearing in any result.
    const Case cases[] = {
      {{512, 512, 512, 512, 1000},
       "GetFeedbackPosJoint\npos[0] = 0[°]\npos[1] = 0[°]\npos[2] = 0[°]\npos[3] = 0[°]\nSuccess\n\n",
       {0, 0, 0, 0}},
      {{1023, 0, 1023, 256, 0},
       "GetFeedbackPosJoint\npos[0] = 149.707[°]\npos[1] = -150[°]\npos[2] = -149.707[°]\npos[3] = 75[°]\nSuccess\n\n",
       {149.70703125, -150, -149.70703125, 75}},
    };
    for (const Case& c : cases)
    {
      for (int id = 1; id <= 5; ++id)
      {
        bus.setPresentPosition(id, c.raw[id - 1]);
      }
      // The _var owns the sequence handed back through out() and frees it at the end of each pass.
      JARA_ARM::JointPos_var pos;
      const Outcome got = run([&] { return common->getFeedbackPosJoint(pos.out()); });
      EXPECT_EQ(got.console, c.console);
      EXPECT_EQ(got.id, 0);
      ASSERT_EQ(pos->length(), 4u);
      for (CORBA::ULong i = 0; i < 4; ++i)
      {
        // Exact comparison is fine here: dividing by 1024 leaves no rounding error in a double,
        // while the console text is cut to six digits.
        EXPECT_EQ(pos[i], c.joints[i]) << i;
      }
    }
  }

  TEST_F(ArmCommon, ManipInfoIsTheConstantDescription)
  {
    JARA_ARM::ManipInfo_var info;
    const Outcome got = run([&] { return common->getManipInfo(info.out()); });
    EXPECT_EQ(got.console,
              "GetManipInfo\n"
              " manufactur : Hardware\xEF\xBC\x9ART CORPORATION  Software\xEF\xBC\x9AOrrindale\n"
              " type       : CRANE+\n"
              " axisNum    : 4\n"
              " cmdCycle   : 30\n"
              " isGripper  : 1\n"
              "Success\n\n");
    EXPECT_EQ(got.id, 0);
    EXPECT_STREQ(info->manufactur.in(), "Hardware\xEF\xBC\x9ART CORPORATION  Software\xEF\xBC\x9AOrrindale");
    EXPECT_STREQ(info->type.in(), "CRANE+");
    EXPECT_EQ(info->axisNum, 4u);
    EXPECT_EQ(info->cmdCycle, 30u);
    EXPECT_TRUE(info->isGripper);
    // The answer must come without asking a servo, so the bus stays silent.
    EXPECT_TRUE(sent().empty());
  }

  // Builds a limit sequence from pairs written upper first, then lower. The length follows the
  // list, so a test can also make sequences that are too short or too long.
  JARA_ARM::LimitSeq limits(std::initializer_list<std::pair<double, double>> pairs)
  {
    JARA_ARM::LimitSeq seq;
    seq.length(static_cast<CORBA::ULong>(pairs.size()));
    CORBA::ULong i = 0;
    for (const auto& pair : pairs)
    {
      seq[i].upper = pair.first;
      seq[i].lower = pair.second;
      ++i;
    }
    return seq;
  }

  TEST_F(ArmCommon, JointLimitsReadBackAsStored)
  {
    JARA_ARM::LimitSeq_var got;
    Outcome outcome = run([&] { return common->getSoftLimitJoint(got.out()); });
    std::string want = "getSoftLimitJoint\n";
    for (int i = 0; i < 4; ++i)
    {
      want += "JointLimit[" + std::to_string(i) + "].Upper =300\nJointLimit[" + std::to_string(i) + "].Lower =0\n";
    }
    EXPECT_EQ(outcome.console, want + "Success\n\n");
    ASSERT_EQ(got->length(), 4u);
    for (CORBA::ULong i = 0; i < 4; ++i)
    {
      EXPECT_EQ(got[i].upper, 300.0);
      EXPECT_EQ(got[i].lower, 0.0);
    }

    // Fractions are cut off, not rounded: 200.9 is stored as 200 and 100.2 as 100. The last pair
    // has its upper limit below its lower one and is still accepted, because the two are not
    // compared with each other.
    ASSERT_EQ(run([&] { return common->setSoftLimitJoint(limits({{200.9, 100.2}, {250, 50}, {300, 0}, {-5, 7}})); }).id, 0);
    outcome = run([&] { return common->getSoftLimitJoint(got.out()); });
    EXPECT_EQ(outcome.console,
              "getSoftLimitJoint\n"
              "JointLimit[0].Upper =200\nJointLimit[0].Lower =100\n"
              "JointLimit[1].Upper =250\nJointLimit[1].Lower =50\n"
              "JointLimit[2].Upper =300\nJointLimit[2].Lower =0\n"
              "JointLimit[3].Upper =-5\nJointLimit[3].Lower =7\n"
              "Success\n\n");
    EXPECT_EQ(got[0].upper, 200.0);
    EXPECT_EQ(got[0].lower, 100.0);
    EXPECT_EQ(got[3].upper, -5.0);
    EXPECT_EQ(got[3].lower, 7.0);
  }

  // One input for the joint limit setter. An id of 0 means stored and -3 refused, while 1 selects
  // the branch for a sequence that is too short. The stored values, upper then lower for each
  // joint, are read only when id is 0; the other cases are compared with kDefaults.
  struct JointLimitCase
  {
    const char* name;
    JARA_ARM::LimitSeq seq;
    CORBA::Long id;  // 1: BAD_PARAM
    short stored[4][2];
  };

  const short kDefaults[4][2] = {{300, 0}, {300, 0}, {300, 0}, {300, 0}};

  std::vector<JointLimitCase> jointLimitCases()
  {
    const std::pair<double, double> ok{300, 0};
    // An upper limit may not exceed 300, a lower one may not be below 0, and both must fit a short
    // once truncated: 32767.9 becomes 32767 and passes, 32768 is refused. A fifth entry is ignored
    // even when it holds NaN. Entries are judged in order, so a short sequence that starts with
    // 301 gives -3 before the missing fourth entry matters.
    return {
      {"truncated", limits({{200.9, 100.2}, ok, ok, ok}), 0, {{200, 100}, {300, 0}, {300, 0}, {300, 0}}},
      {"fifthIgnored", limits({ok, ok, ok, {10, 5}, {kNaN, 1e9}}), 0, {{300, 0}, {300, 0}, {300, 0}, {10, 5}}},
      {"upperBelowLower", limits({{10, 20}, ok, ok, ok}), 0, {{10, 20}, {300, 0}, {300, 0}, {300, 0}}},
      {"upperPast300", limits({ok, ok, {300.5, 0}, ok}), -3, {}},
      {"lowerBelowZero", limits({ok, {300, -0.1}, ok, ok}), -3, {}},
      {"upperNaN", limits({ok, ok, ok, {kNaN, 0}}), -3, {}},
      {"lowerNaN", limits({{300, kNaN}, ok, ok, ok}), -3, {}},
      {"upperBeyond16Bits", limits({{-40000, 0}, ok, ok, ok}), -3, {}},
      {"upperMinusInfinity", limits({{-std::numeric_limits<double>::infinity(), 0}, ok, ok, ok}), -3, {}},
      {"lowerBeyond16Bits", limits({ok, ok, ok, {300, 32768}}), -3, {}},
      {"lowerAtTop16Bits", limits({ok, ok, ok, {300, 32767.9}}), 0, {{300, 0}, {300, 0}, {300, 0}, {300, 32767}}},
      {"threeEntries", limits({ok, ok, ok}), 1, {}},
      {"empty", limits({}), 1, {}},
      {"threeEntriesFirstBad", limits({{301, 0}, ok, ok}), -3, {}},
    };
  }

  TEST_F(ArmCommon, JointLimitSetterChecksEveryEntryBeforeStoringAny)
  {
    for (const JointLimitCase& c : jointLimitCases())
    {
      SCOPED_TRACE(c.name);
      // Without this reset, values stored by one case would still be there when the next one is
      // compared with the defaults.
      JLimit reset = defaultJointLimit();
      crane.setCRANEJointLimit(&reset);
      if (c.id == 1)
      {
        // Only the heading is printed, because the call ends at the missing entry before it
        // reaches a success or error line.
        EXPECT_EQ(endsInIndexCheck([&] { return common->setSoftLimitJoint(c.seq); }), "SetSoftLimitJoint\n");
      }
      else
      {
        const Outcome got = run([&] { return common->setSoftLimitJoint(c.seq); });
        EXPECT_EQ(got.id, c.id);
        EXPECT_EQ(got.console, c.id == 0 ? "SetSoftLimitJoint\nSuccess\n\n"
                                         : "SetSoftLimitJoint\nERROR : Wrong Value\n\n");
      }
      const short (*want)[2] = c.id == 0 ? c.stored : kDefaults;
      for (int i = 0; i < 4; ++i)
      {
        EXPECT_EQ(crane.jointLimit.joint[i].upper, want[i][0]) << i;
        EXPECT_EQ(crane.jointLimit.joint[i].lower, want[i][1]) << i;
      }
    }
  }

  TEST_F(ArmCommon, JointLimitsApplyToTheNextMove)
  {
    // Limits run from 0 to 300 where joint angles run from -150 to 150, so an upper limit of 200
    // means 50 degrees: joint 2 may move to 50 but not to 51.
    ASSERT_EQ(run([&] { return common->setSoftLimitJoint(limits({{300, 0}, {200, 100}, {300, 0}, {300, 0}})); }).id, 0);
    EXPECT_EQ(run([&] { return middle->movePTPJointAbs(joints({0, 50, 0, 0})); }).id, 0);
    EXPECT_EQ(run([&] { return middle->movePTPJointAbs(joints({0, 51, 0, 0})); }).id, -1);
    // -135 degrees is 15 on the limit scale. That lies between the crossed limits, yet it is above
    // the upper limit 10 and below the lower limit 20; no angle can satisfy both.
    ASSERT_EQ(run([&] { return common->setSoftLimitJoint(limits({{10, 20}, {300, 0}, {300, 0}, {300, 0}})); }).id, 0);
    EXPECT_EQ(run([&] { return middle->movePTPJointAbs(joints({-135, 0, 0, 0})); }).id, -1);
  }

  struct CartesianLimitCase
  {
    const char* name;
    double values[6];  // x upper, x lower, y upper, y lower, z upper, z lower
    CORBA::Long id;
    short stored[6];
  };

  TEST_F(ArmCommon, CartesianLimitSetterTestsInOrderAndStoresTruncated)
  {
    const double inf = std::numeric_limits<double>::infinity();
    // Truncation goes toward zero, so -0.7 is stored as 0 and -314.5 as -314. The bounds
    // themselves are accepted, as 329 and -300 show for x, whereas 329.1 is refused. For z, 359.9
    // still passes and 360 does not. The crossed case shows that an upper limit of -500 is not
    // held against the lower bound of -300.
    const CartesianLimitCase cases[] = {
      {"atTheBounds", {329, -300, 314.5, -314.5, 359.9, -20}, 0, {329, -300, 314, -314, 359, -20}},
      {"towardZero", {100.7, -0.7, 10.2, -10.2, 200.5, 0.5}, 0, {100, 0, 10, -10, 200, 0}},
      {"crossed", {-500, 200, 314, -314, 359, -20}, 0, {-500, 200, 314, -314, 359, -20}},
      {"xUpperPast", {329.1, -300, 314, -314, 359, -20}, -3, {}},
      {"yLowerPast", {329, -300, 314, -314.6, 359, -20}, -3, {}},
      {"zUpperPast", {329, -300, 314, -314, 360, -20}, -3, {}},
      {"zLowerPast", {329, -300, 314, -314, 359, -20.5}, -3, {}},
      {"nan", {329, -300, kNaN, -314, 359, -20}, -3, {}},
      {"xUpperBeyond16Bits", {-32769, -300, 314, -314, 359, -20}, -3, {}},
      {"zLowerBeyond16Bits", {329, -300, 314, -314, 359, inf}, -3, {}},
    };
    for (const CartesianLimitCase& c : cases)
    {
      SCOPED_TRACE(c.name);
      crane.setCRANECartesianLimit(defaultCartesianLimit());
      const JARA_ARM::LimitValue x{c.values[0], c.values[1]};
      const JARA_ARM::LimitValue y{c.values[2], c.values[3]};
      const JARA_ARM::LimitValue z{c.values[4], c.values[5]};
      const Outcome got = run([&] { return middle->setSoftLimitCartesian(x, y, z); });
      EXPECT_EQ(got.id, c.id);
      EXPECT_EQ(got.console, c.id == 0 ? "SetSoftLimitCartesian\nSuccess\n\n"
                                       : "SetSoftLimitCartesian\nERROR : Wrong Value\n\n");
      const Cartesian d = defaultCartesianLimit();
      // Listed in the same order as the case's values, so one index serves the expected and the
      // actual limits.
      const short defaults[6] = {d.xUpper, d.xLower, d.yUpper, d.yLower, d.zUpper, d.zLower};
      const short* want = c.id == 0 ? c.stored : defaults;
      const Cartesian& s = crane.cartesianLimit;
      const short stored[6] = {s.xUpper, s.xLower, s.yUpper, s.yLower, s.zUpper, s.zLower};
      for (int i = 0; i < 6; ++i)
      {
        EXPECT_EQ(stored[i], want[i]) << i;
      }
    }
  }

  TEST_F(ArmCommon, CartesianLimitsReadBackAndApplyToTheNextMove)
  {
    JARA_ARM::LimitValue x, y, z;
    Outcome got = run([&] { return middle->getSoftLimitCartesian(x, y, z); });
    EXPECT_EQ(got.console,
              "GetSoftLimitCartesian\nxLimit.upper : 329\nxLimit.lower : -300\nyLimit.upper : 314\n"
              "yLimit.lower : -314\nzLimit.upper : 359\nzLimit.lower : -20\nSuccess\n\n");
    EXPECT_EQ(got.id, 0);
    EXPECT_EQ(x.upper, 329);
    EXPECT_EQ(x.lower, -300);
    EXPECT_EQ(y.upper, 314);
    EXPECT_EQ(y.lower, -314);
    EXPECT_EQ(z.upper, 359);
    EXPECT_EQ(z.lower, -20);

    // With an upper limit of -500 and a lower one of 200 no x is allowed, so the move to x = 250
    // must fail. y and z go back exactly as they were read.
    ASSERT_EQ(run([&] { return middle->setSoftLimitCartesian({-500, 200}, y, z); }).id, 0);
    got = run([&] { return middle->movePTPCartesianAbs(point(250, 0, 45.4)); });
    EXPECT_EQ(got.console, "moveLinearCartesianAbs\nERROR : Cartesian Soft Limit Over\n\n");
    EXPECT_EQ(got.id, -1);
    // The crossed pair must come back as given, neither swapped nor reset by the refused move.
    run([&] { return middle->getSoftLimitCartesian(x, y, z); });
    EXPECT_EQ(x.upper, -500);
    EXPECT_EQ(x.lower, 200);
  }
}
