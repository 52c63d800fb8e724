// Joint/servo mapping, the three limit judgements at and past their bounds,
// and the inverse and forward kinematics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Craneplus.h"
#include "ServoSim.h"

namespace
{
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();

  // Joints 1 and 2 turn with their servos, goal = 150 + angle, while 3 and 4 are mirrored, goal =
  // 150 - angle: 20 becomes 170, but 30 becomes 120. The last row takes both kinds to the ends of
  // the servo range, 0 and 300.
  TEST(CraneJointMapping, GoalsFromJointAnglesLeaveTheGripper)
  {
    struct Case
    {
      double joints[4];
      double goals[4];
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, {150, 150, 150, 150}},
        {{10, 20, 30, 40}, {160, 170, 120, 110}},
        {{-150, 150, -150, 150}, {0, 300, 300, 0}},
    };
    for (const Case& c : cases)
    {
      Craneplus arm;
      arm.initArm();
      // A value that no row produces, set after initArm, so a mapping that reached the fifth servo
      // would show.
      arm.servo[4].position = 185.0;
      double joints[4] = {c.joints[0], c.joints[1], c.joints[2], c.joints[3]};
      arm.setCRANEJointdata(joints);
      for (int i = 0; i < 4; ++i)
      {
        EXPECT_DOUBLE_EQ(arm.servo[i].position, c.goals[i]) << "joint " << i + 1;
      }
      EXPECT_EQ(arm.servo[4].position, 185.0);
    }
  }

  TEST(CraneJointMapping, JointAnglesFromPresentPositions)
  {
    // With no device the read leaves the present angles as they stand.
    Craneplus arm;
    // The first four undo the mapping above: 160 - 150 = 10, and 150 - 120 = 30 for a mirrored
    // joint. The fifth has no place in the four results.
    const double present[5] = {160, 170, 120, 110, 77};
    for (int i = 0; i < 5; ++i)
    {
      arm.presentAngle[i] = present[i];
    }
    double joints[4] = {};
    arm.getCRANEJointdata(joints);
    const double expected[4] = {10, 20, 30, 40};
    for (int i = 0; i < 4; ++i)
    {
      EXPECT_DOUBLE_EQ(joints[i], expected[i]) << "joint " << i + 1;
    }
  }

  TEST(CraneJointMapping, JointAnglesReadFromTheServos)
  {
    servosim::Bus bus;
    Craneplus arm;
    testing::internal::CaptureStdout();
    ASSERT_EQ(arm.OpenCOMDevice(bus.slavePath().c_str()), 1);
    // Raw counts of 300/1024 degree each: 546 is about 159.96 degrees and so about 9.96 for joint
    // 1, while 409 is about 119.82 and gives about 30.18 for the mirrored joint 3.
    const int raw[5] = {546, 580, 409, 375, 900};
    for (int id = 1; id <= 5; ++id)
    {
      bus.setPresentPosition(id, raw[id - 1]);
    }
    double joints[4] = {};
    arm.getCRANEJointdata(joints);
    arm.CloseCOMDevice();
    testing::internal::GetCapturedStdout();
    // 300/1024 is exactly 0.29296875 in binary, so the expected values gain no rounding from the
    // unit itself.
    const double unit = 300 * (1.0 / 1024);
    EXPECT_DOUBLE_EQ(joints[0], raw[0] * unit - 150);
    EXPECT_DOUBLE_EQ(joints[1], raw[1] * unit - 150);
    EXPECT_DOUBLE_EQ(joints[2], 150 - raw[2] * unit);
    EXPECT_DOUBLE_EQ(joints[3], 150 - raw[3] * unit);
    EXPECT_DOUBLE_EQ(arm.presentAngle[4], raw[4] * unit) << "the gripper is read too";
  }

  // Servo numbers run from 1 to 5 and select entry number - 1. The numbers just outside, 0 and 6,
  // must change none of the five entries, so 99.0 may turn up nowhere.
  TEST(CraneSpeedData, ServoNumberSelectsTheEntry)
  {
    Craneplus arm;
    arm.setCRANESpeeddata(1, 13.0);
    arm.setCRANESpeeddata(5, 7.5);
    arm.setCRANESpeeddata(0, 99.0);
    arm.setCRANESpeeddata(6, 99.0);
    EXPECT_EQ(arm.servo[0].speed, 13.0);
    EXPECT_EQ(arm.servo[4].speed, 7.5);
    for (int i = 1; i < 4; ++i)
    {
      EXPECT_EQ(arm.servo[i].speed, 0.0);
    }
  }

  TEST(CraneLimits, SettersAndGettersCopyWholeRecords)
  {
    Craneplus arm;
    Cartesian cartesian;
    arm.getCRANECartesianLimit(cartesian);
    EXPECT_EQ(cartesian.xUpper, 329);
    EXPECT_EQ(cartesian.zLower, -20);
    // The setter takes bounds in any order. With the upper at -500 and the lower at 200, x = 100
    // fails the upper bound, and no other x could meet both.
    cartesian.xUpper = -500;
    cartesian.xLower = 200;
    arm.setCRANECartesianLimit(cartesian);
    EXPECT_EQ(arm.cartesianLimit.xUpper, -500);
    EXPECT_EQ(arm.CartesianLimitJudgement(100, 0, 100), 0) << "no point lies between crossed bounds";

    JLimit joints;
    arm.getCRANEJointLimit(&joints);
    EXPECT_EQ(joints.joint[3].upper, 300);
    EXPECT_EQ(joints.joint[3].lower, 0);
    // Only joint 2 is changed in the copy. Joint 1 still reading 300 afterwards shows that the
    // rest of the record travels with it unharmed.
    joints.joint[1].upper = 200;
    joints.joint[1].lower = 100;
    arm.setCRANEJointLimit(&joints);
    JLimit back;
    arm.getCRANEJointLimit(&back);
    EXPECT_EQ(back.joint[1].upper, 200);
    EXPECT_EQ(back.joint[1].lower, 100);
    EXPECT_EQ(back.joint[0].upper, 300);
  }

  struct PointCase
  {
    double x, y, z;
    int inside;
  };

  // The bounds of a new arm are x from -300 to 329, y from -314 to 314 and z from -20 to 359, all
  // inclusive. NaN rows matter because every ordered comparison with NaN is false: a check that
  // only asks whether a value is past a bound would let NaN through.
  TEST(CraneCartesianLimitJudgement, BoundsAreInsideJustPastIsOutsideNonFiniteIsOutside)
  {
    const PointCase cases[] = {
        {329, 0, 100, 1},    {-300, 0, 100, 1},   {329.5, 0, 100, 0},   {-300.5, 0, 100, 0},
        {0, 314, 100, 1},    {0, -314, 100, 1},   {0, 314.5, 100, 0},   {0, -314.5, 100, 0},
        {0, 0, 359, 1},      {0, 0, -20, 1},      {0, 0, 359.5, 0},     {0, 0, -20.5, 0},
        {kNaN, 0, 100, 0},   {0, kNaN, 100, 0},   {0, 0, kNaN, 0},      {kInf, 0, 100, 0},
        {0, -kInf, 100, 0},
    };
    Craneplus arm;
    for (const PointCase& c : cases)
    {
      EXPECT_EQ(arm.CartesianLimitJudgement(c.x, c.y, c.z), c.inside) << c.x << ", " << c.y << ", " << c.z;
    }
  }

  // Reach is the distance from the shoulder at (14.5, 0, 45.4) and must lie between 200 and 314.5.
  // So x = 214.5 at shoulder height is exactly 200 away, z = 359.9 straight above is 314.5, and
  // (150, 0, 100) is only about 146 away. This judgement is separate from the box: 359.9 passes
  // here although the z bound above is 359.
  TEST(CraneReachJudgement, ReachBoundsAreInsideJustPastIsOutsideNonFiniteIsOutside)
  {
    const PointCase cases[] = {
        {214.5, 0, 45.4, 1},  {329, 0, 45.4, 1},     {214.4, 0, 45.4, 0}, {329.1, 0, 45.4, 0},
        {14.5, 200, 45.4, 1}, {14.5, 0, 359.9, 1},   {14.5, 0, 360.0, 0}, {150, 0, 100, 0},
        {kNaN, 0, 45.4, 0},   {214.5, kNaN, 45.4, 0}, {214.5, 0, kInf, 0}, {-kInf, 0, 45.4, 0},
    };
    Craneplus arm;
    for (const PointCase& c : cases)
    {
      EXPECT_EQ(arm.CRANELimitJudgement(c.x, c.y, c.z), c.inside) << c.x << ", " << c.y << ", " << c.z;
    }
  }

  TEST(CraneJointLimitJudgement, BoundsAreInsideJustPastIsOutsideWithItsLines)
  {
    struct Case
    {
      int joint;
      double position;
      int inside;
    };
    const Case cases[] = {
        {0, 0.0, 1},  {0, 300.0, 1},  {0, 300.5, 0}, {1, -0.5, 0},  {2, kNaN, 0},
        {3, kInf, 0}, {3, -kInf, 0},  {3, 299.9, 1},
    };
    for (const Case& c : cases)
    {
      Craneplus arm;
      arm.initArm();
      arm.servo[4].position = 400.0;  // the gripper is not judged
      // One joint at a time leaves its start position, so the verdict can be traced to that joint
      // alone.
      arm.servo[c.joint].position = c.position;
      testing::internal::CaptureStdout();
      const int inside = arm.JointLimitJudgement();
      // Captured per case, so the text compared is that of this single judgement: nothing when
      // inside, one error line and a blank line when not.
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(inside, c.inside) << "joint " << c.joint + 1 << " at " << c.position;
      EXPECT_EQ(out, c.inside ? "" : "ERROR : Wrong Value\n\n") << "joint " << c.joint + 1 << " at " << c.position;
    }
  }

  // The position that initArm leaves joint 3 in lies above 149 and not above 150, so moving the
  // stored upper bound by one degree flips the verdict.
  TEST(CraneJointLimitJudgement, StoredLimitsApply)
  {
    Craneplus arm;
    arm.initArm();
    arm.jointLimit.joint[2].upper = 149;
    testing::internal::CaptureStdout();
    EXPECT_EQ(arm.JointLimitJudgement(), 0);
    arm.jointLimit.joint[2].upper = 150;
    EXPECT_EQ(arm.JointLimitJudgement(), 1);
    testing::internal::GetCapturedStdout();
  }

  struct IkCase
  {
    const char* name;
    double x, y, z;
    double joints[4];  // NaN where no angle exists
    // The table gives most angles to three decimals, hence 1e-3 for those rows.
    double tolerance;
    bool roundTrip;    // forward kinematics gives the point back
  };

  // GoogleTest finds this by the argument's type, so it must stay in the namespace of IkCase.
  // Failures then show the case name and not the raw bytes of the record.
  void PrintTo(const IkCase& c, std::ostream* os) { *os << c.name; }

  // The base angle is taken around x = 14.5. For (-150, 30) the direction is about 169.665
  // degrees; the base turns to 169.665 - 180 = -10.335 instead, and a negative elbow angle lets
  // the arm reach over backwards. (200, 100) lies in front, so its 28.328 is used as it is.
  const IkCase kIkCases[] = {
      {"StraightUp", 14.5, 0, 359.9, {0, 0, 0, 0}, 1e-6, true},
      {"ShoulderHeight", 250, 0, 45.4, {0, 28.219, 113.243, -51.462}, 1e-3, true},
      {"BehindLeftTurnsAround", -150, 30, 100, {-10.335, 50.738, -139.468, -1.270}, 1e-3, true},
      {"BehindRightTurnsAround", -150, -30, 100, {10.335, 50.738, -139.468, -1.270}, 1e-3, true},
      {"FrontLeft", 200, 100, 150, {28.328, -12.352, 87.782, 14.570}, 1e-3, true},
      {"HighRight", 100, -100, 300, {-49.470, 4.217, 3.417, 47.365}, 1e-3, true},
      {"NoElevationFits", 321, 0, -19.9, {0, kNaN, kNaN, kNaN}, 1e-9, false},
      // Below the shoulder: the elbow keeps its sign, no plane test.
      {"BelowShoulder", 325, 0, 10, {0, 97.476, 7.779, -15.255}, 1e-3, true},
      // A shoulder angle below 0 turns the elbow over once; the point is
      // not reached, the angles are what the search gives.
      {"ElbowTurnedOver", 150, 0, 85, {0, -83.961, -154.913, 328.874}, 1e-3, false},
      // The wrist misses the plane by more than 1 mm: the other shoulder root.
      {"WristOffThePlane", 160, 0, 50, {0, -29.980, 178.014, -63.034}, 1e-3, true},
  };

  class InverseKinematics : public ::testing::TestWithParam<IkCase>
  {
  };

  TEST_P(InverseKinematics, GivesTheJointsAndForwardKinematicsGivesThePointBack)
  {
    const IkCase& c = GetParam();
    Craneplus arm;
    double joints[4];
    arm.kinematics(c.x, c.y, c.z, joints);
    for (int i = 0; i < 4; ++i)
    {
      // NaN is near nothing, not even another NaN, so these angles need a test of their own.
      if (std::isnan(c.joints[i]))
      {
        EXPECT_TRUE(std::isnan(joints[i])) << "joint " << i + 1 << " = " << joints[i];
      }
      else
      {
        EXPECT_NEAR(joints[i], c.joints[i], c.tolerance) << "joint " << i + 1;
      }
    }
    if (c.roundTrip)
    {
      double pose[3][4];
      // The joints fed back are the computed ones and not the rounded table values, which is why
      // the point can be held to 1e-6. The last column of the pose is the position.
      Craneplus::forwardKinematics(joints, pose);
      EXPECT_NEAR(pose[0][3], c.x, 1e-6);
      EXPECT_NEAR(pose[1][3], c.y, 1e-6);
      EXPECT_NEAR(pose[2][3], c.z, 1e-6);
    }
  }

  INSTANTIATE_TEST_SUITE_P(Crane, InverseKinematics, ::testing::ValuesIn(kIkCases),
                           [](const ::testing::TestParamInfo<IkCase>& info) { return info.param.name; });

  // The point is about 313.4 from the shoulder and 0.1 above the lowest z, so both point
  // judgements accept it. That leaves the joint judgement as the check that stops it: the NaN
  // angles pass through the mapping as NaN goals, and those are refused.
  TEST(CraneInverseKinematicsEdges, NoFittingElevationLiesWithinTheLimits)
  {
    Craneplus arm;
    EXPECT_EQ(arm.CartesianLimitJudgement(321, 0, -19.9), 1);
    EXPECT_EQ(arm.CRANELimitJudgement(321, 0, -19.9), 1);
    double joints[4];
    arm.kinematics(321, 0, -19.9, joints);
    arm.initArm();
    arm.setCRANEJointdata(joints);
    testing::internal::CaptureStdout();
    EXPECT_EQ(arm.JointLimitJudgement(), 0) << "the angles that are not numbers are refused";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR : Wrong Value\n\n");
  }

  // At x = 14.5 the base stays at 0 whatever y is, although the direction there would be 90 or -90
  // degrees. Otherwise directions up to and including 150 degrees either way are used as they are,
  // and those beyond are turned around.
  TEST(CraneInverseKinematicsEdges, BaseAngle)
  {
    struct Case
    {
      double x, y;
      double base;
    };
    // 12.767949192431123 - 14.5 is -sqrt(3) to the last bit: atan2 gives
    // exactly 150 degrees there, which is not turned around.
    const Case cases[] = {
        {14.5, 50, 0},
        {14.5, -120, 0},
        {12.767949192431123, 1, 150},
        {12.767949192431123, -1, -150},
    };
    Craneplus arm;
    for (const Case& c : cases)
    {
      double joints[4];
      arm.kinematics(c.x, c.y, 250, joints);
      EXPECT_NEAR(joints[0], c.base, 1e-9) << c.x << ", " << c.y;
    }
  }

  TEST(CraneForwardKinematics, StraightUpPose)
  {
    const double joints[4] = {0, 0, 0, 0};
    double pose[3][4];
    const double rz = Craneplus::forwardKinematics(joints, pose);
    EXPECT_NEAR(rz, 90, 1e-12);
    // The left three columns are a turn of 90 degrees about z, which agrees with the returned
    // angle; the last column is the hand at x = 14.5 and full height.
    const double expected[3][4] = {{0, -1, 0, 14.5}, {1, 0, 0, 0}, {0, 0, 1, 359.9}};
    for (int r = 0; r < 3; ++r)
    {
      for (int c = 0; c < 4; ++c)
      {
        EXPECT_NEAR(pose[r][c], expected[r][c], 1e-9) << "row " << r << " column " << c;
      }
    }
  }
}
