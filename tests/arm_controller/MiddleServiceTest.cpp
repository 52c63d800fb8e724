// The Middle service's working operations over CORBA against the simulated
// bus: exact console lines, results and the packets on the wire.
#include <unistd.h>

#include <cmath>
#include <limits>

#include "ServiceFixture.h"

namespace
{
  using namespace armtest;

  // NaN is unequal to everything, itself included, and every ordered comparison with it is false.
  // Limits must therefore refuse it explicitly or by testing for "inside", and the tests recognise
  // it with isnan, not EXPECT_EQ.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();

  // The packets of one accepted move: five reads, five registered writes, the action.
  std::vector<std::string> moveTraffic(const int (&goals)[5], const int (&speeds)[5])
  {
    // The result is compared as an ordered list, so the order built here is part of the
    // expectation. The array references fix both lengths at five when the code is compiled; servo
    // ids start at 1, the indexes at 0.
    std::vector<servosim::Bytes> packets;
    for (int id = 1; id <= 5; ++id)
    {
      packets.push_back(readPosition(id));
    }
    for (int id = 1; id <= 5; ++id)
    {
      packets.push_back(regWrite(id, goals[id - 1], speeds[id - 1]));
    }
    packets.push_back(action());
    return hexAll(packets);
  }

  // Expected traffic of a move that gets past the printing and the early checks but is refused by
  // the joint limits: the positions have been read by then, and no goal may follow.
  std::vector<std::string> readsOnly()
  {
    std::vector<servosim::Bytes> packets;
    for (int id = 1; id <= 5; ++id)
    {
      packets.push_back(readPosition(id));
    }
    return hexAll(packets);
  }

  class ArmMiddle : public ServiceOnBus
  {
  protected:
    // The ratio outlives a single call, and a fresh process starts at 0, so tests whose result
    // depends on it set it here first. An ASSERT in a helper leaves only the helper: a failure is
    // recorded, but the calling test runs on.
    void speed(JARA_ARM::ULONG ratio)
    {
      ASSERT_EQ(run([&] { return middle->setSpeedJoint(ratio); }).id, 0);
    }
  };

  // A ratio and the result id it must give: 0 when accepted, -3 when out of range.
  struct SpeedCase
  {
    JARA_ARM::ULONG ratio;
    CORBA::Long id;
  };

  TEST_F(ArmMiddle, SetSpeedJointAcceptsOneToHundredForAllFiveServos)
  {
    // Both sides of each boundary, 0 and 1, 100 and 101, plus the largest 32-bit unsigned value,
    // which must be printed and refused as a large number, not taken for -1.
    const SpeedCase cases[] = {{0, -3}, {101, -3}, {1, 0}, {100, 0}, {4294967295u, -3}};
    for (const SpeedCase& c : cases)
    {
      SCOPED_TRACE(c.ratio);
      for (int i = 0; i < 5; ++i)
      {
        // A marker that none of the ratios equals. After a refusal it must still be there, which
        // shows that the range is judged before the servo table is written.
        crane.servo[i].speed = 7.0;
      }
      const Outcome got = run([&] { return middle->setSpeedJoint(c.ratio); });
      const std::string head = "SetSpeedJoint\nsetSpeed = " + std::to_string(c.ratio) + "%\n";
      EXPECT_EQ(got.id, c.id);
      if (c.id == 0)
      {
        EXPECT_EQ(got.console, head + "Success\n\n");
        EXPECT_EQ(got.comment, kAccepted);
      }
      else
      {
        EXPECT_EQ(got.console, head + "ERROR : Wrong Value\n\n");
        EXPECT_EQ(got.comment, kWrongArgument);
        // size() counts bytes, not characters. Pinning it catches a changed text or encoding even
        // if the shared constant changes along with the service.
        EXPECT_EQ(got.comment.size(), 15u);
      }
      for (int i = 0; i < 5; ++i)
      {
        // An accepted ratio goes into all five entries as it is, gripper included: 100 gives
        // 100.0. Scaling to register values comes later, when a packet is built.
        EXPECT_EQ(crane.servo[i].speed, c.id == 0 ? static_cast<double>(c.ratio) : 7.0);
      }
    }
    // Setting the speed changes only the table; the servos get it with the next move's registered
    // writes.
    EXPECT_TRUE(sent().empty());
  }

  // One move from the centre. The goals show the joint directions: joints 1 and 2 count up from
  // 512 for positive angles, joints 3 and 4 count down, so joint 3 at -5 gives 529 and at 5 gives
  // 494.
  struct SyncCase
  {
    const char* name;
    double targets[4];
    int goals[5];
    int speeds[5];  // register values on the wire
    double values[4];  // speed values the joints keep in the servo table
  };

  // Inherits the fixture and adds the parameter; each SyncCase runs as a test with its own fixture
  // object.
  class ArmSynchronisedSpeeds : public ArmMiddle, public ::testing::WithParamInterface<SyncCase>
  {
  };

  TEST_P(ArmSynchronisedSpeeds, FollowEachJointsShareOfTheLargestMove)
  {
    const SyncCase& c = GetParam();
    // With 13 the shares become fractions: a 5 degree move beside a 20 degree one gets 13 * 5 / 20
    // = 3.25, kept as 3.25 in the table but sent as 6.
    speed(13);
    bus.clearPackets();
    const Outcome got = run([&] {
      return middle->movePTPJointAbs(joints({c.targets[0], c.targets[1], c.targets[2], c.targets[3]}));
    });
    EXPECT_EQ(got.id, 0);
    EXPECT_EQ(moveTraffic(c.goals, c.speeds), hexAll(sent()));
    // Only the four joints: the gripper has no share in the move, and its speed is covered by the
    // fifth register value. Exact comparison works because 6.5, 3.25 and 13 have exact binary
    // forms.
    for (int i = 0; i < 4; ++i)
    {
      EXPECT_EQ(crane.servo[i].speed, c.values[i]) << "joint " << i + 1;
    }
  }

  // From the centre (every servo at 150), ratio 13: 10, 20, 5, 0 degrees give
  // 6.5, 13, 3.25, 0 (sent as 13, 26, 6 and at least 1); 20, 20, 5, 10 give
  // 13, 13, 3.25, 6.5. A move of nothing gives joint 1 the ratio. The
  // gripper keeps the ratio from setSpeedJoint.
  INSTANTIATE_TEST_SUITE_P(Examples, ArmSynchronisedSpeeds, ::testing::Values(
    SyncCase{"tenTwentyFiveZero", {10, 20, -5, 0}, {546, 580, 529, 512, 512}, {13, 26, 6, 1, 26},
            {6.5, 13, 3.25, 0}},
    SyncCase{"twoLargest", {20, -20, 5, -10}, {580, 443, 494, 546, 512}, {26, 26, 6, 13, 26},
            {13, 13, 3.25, 6.5}},
    SyncCase{"nothingMoves", {0, 0, 0, 0}, {512, 512, 512, 512, 512}, {26, 26, 26, 26, 26},
            {13, 13, 13, 13}}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

  TEST_F(ArmMiddle, MoveBeforeAnySpeedGivesTheJointsTheLeastSpeed)
  {
    // A fresh process has the ratio 0: run it in a child of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test program anew for this statement, so no ratio set by an
    // earlier test is left. Failed expectations in the child would not reach the parent, so the
    // outcome is folded into the exit code. The gripper still gets 40 because its speed comes from
    // the table, not from the ratio of the joints.
    EXPECT_EXIT(
      {
        bus.clearPackets();
        run([&] { return middle->movePTPJointAbs(joints({10, 0, 0, 0})); });
        const std::vector<std::string> want = moveTraffic({546, 512, 512, 512, 512}, {1, 1, 1, 1, 40});
        bool zero = true;  // in the table; only the wire gets at least 1
        for (int i = 0; i < 4; ++i)
        {
          zero = zero && crane.servo[i].speed == 0.0;
        }
        _exit(want == hexAll(sent()) && zero ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  }

  // The targets are a vector so that a case can hold more than the four elements the move uses.
  struct JointMove
  {
    const char* name;
    std::vector<double> targets;
    const char* console;
    CORBA::Long id;
  };

  class ArmJointMoves : public ArmMiddle, public ::testing::WithParamInterface<JointMove>
  {
  };

  TEST_P(ArmJointMoves, PrintJudgeAndSendOnlyWhenInside)
  {
    const JointMove& c = GetParam();
    // The sequence takes the length of the case, so a fifth element really travels to the service
    // and has to be ignored there.
    JARA_ARM::JointPos pos;
    pos.length(static_cast<CORBA::ULong>(c.targets.size()));
    for (CORBA::ULong i = 0; i < pos.length(); ++i)
    {
      pos[i] = c.targets[i];
    }
    speed(20);
    // Leaves only this move's packets in the record, since the checks below count and compare the
    // whole traffic.
    bus.clearPackets();
    const Outcome got = run([&] { return middle->movePTPJointAbs(pos); });
    EXPECT_EQ(got.console, c.console);
    EXPECT_EQ(got.id, c.id);
    if (c.id == 0)
    {
      EXPECT_EQ(got.comment, kAccepted);
      // Five reads, five registered writes and one action.
      EXPECT_EQ(hexAll(sent()).size(), 11u);
    }
    else
    {
      EXPECT_EQ(got.comment, kRefused);
      EXPECT_EQ(got.comment.size(), 27u);
      EXPECT_EQ(hexAll(sent()), readsOnly());
    }
    // Speeds are shares of the largest move, so a NaN or infinite target could spread through the
    // division into the table and spoil later moves. This must hold after a refusal too.
    for (int i = 0; i < 5; ++i)
    {
      EXPECT_TRUE(std::isfinite(crane.servo[i].speed)) << i;
    }
  }

  // Limits apply to the servo angle, 150 plus or minus the joint angle, within 0 to 300. Joint 1
  // at 151 gives 301; joint 4 runs the other way, so 150.5 gives -0.5. A refusal prints two
  // errors, one for the value and one for the move. The function at the end builds the test names.
  INSTANTIATE_TEST_SUITE_P(Targets, ArmJointMoves, ::testing::Values(
    JointMove{"centre", {0, 0, 0, 0},
              "movePTPJointAbs\nJointPoint[0] = 0\nJointPoint[1] = 0\nJointPoint[2] = 0\nJointPoint[3] = 0\n"
              "Success\n\n", 0},
    JointMove{"extraElementsIgnored", {1.5, -2.25, 3, 4, 999},
              "movePTPJointAbs\nJointPoint[0] = 1.5\nJointPoint[1] = -2.25\nJointPoint[2] = 3\nJointPoint[3] = 4\n"
              "Success\n\n", 0},
    JointMove{"joint1Past300", {151, 0, 0, 0},
              "movePTPJointAbs\nJointPoint[0] = 151\nJointPoint[1] = 0\nJointPoint[2] = 0\nJointPoint[3] = 0\n"
              "ERROR : Wrong Value\n\nERROR : Joint Soft Limit Over\n\n", -1},
    JointMove{"joint4BelowZero", {0, 0, 0, 150.5},
              "movePTPJointAbs\nJointPoint[0] = 0\nJointPoint[1] = 0\nJointPoint[2] = 0\nJointPoint[3] = 150.5\n"
              "ERROR : Wrong Value\n\nERROR : Joint Soft Limit Over\n\n", -1},
    JointMove{"notANumber", {0, kNaN, 0, 0},
              "movePTPJointAbs\nJointPoint[0] = 0\nJointPoint[1] = nan\nJointPoint[2] = 0\nJointPoint[3] = 0\n"
              "ERROR : Wrong Value\n\nERROR : Joint Soft Limit Over\n\n", -1},
    JointMove{"infinite", {std::numeric_limits<double>::infinity(), 0, 0, 0},
              "movePTPJointAbs\nJointPoint[0] = inf\nJointPoint[1] = 0\nJointPoint[2] = 0\nJointPoint[3] = 0\n"
              "ERROR : Wrong Value\n\nERROR : Joint Soft Limit Over\n\n", -1}),
    [](const ::testing::TestParamInfo<JointMove>& info) { return std::string(info.param.name); });

  TEST_F(ArmMiddle, ShortJointSequencesRaiseBadParamBeforeAnythingChanges)
  {
    // Every length short of the four joints, the empty sequence included.
    for (CORBA::ULong length = 0; length < 4; ++length)
    {
      SCOPED_TRACE(length);
      JARA_ARM::JointPos pos;
      pos.length(length);
      for (CORBA::ULong i = 0; i < length; ++i)
      {
        pos[i] = 10;
      }
      // Puts the table back to position 150 and speed 20 before each round, so that a partly
      // applied move can be told apart: a target of 10 would take a servo off 150.
      crane.initArm();
      const std::string console = endsInIndexCheck([&] { return middle->movePTPJointAbs(pos); });
      // Elements are printed one by one until the missing one is reached, so length 2 gives the
      // heading and two lines. Nothing has been read from the bus at that point, hence the empty
      // traffic below.
      std::string want = "movePTPJointAbs\n";
      for (CORBA::ULong i = 0; i < length; ++i)
      {
        want += "JointPoint[" + std::to_string(i) + "] = 10\n";
      }
      EXPECT_EQ(console, want);
      for (int i = 0; i < 4; ++i)
      {
        EXPECT_EQ(crane.servo[i].position, 150.0);
        EXPECT_EQ(crane.servo[i].speed, 20.0);
      }
      EXPECT_TRUE(sent().empty());
    }
  }

  // readsServos tells how far a refused point got: false if the point itself was refused, true if
  // it reached the joint limits, which are judged after the positions are read.
  struct CartesianMove
  {
    const char* name;
    double x, y, z;
    const char* console;
    CORBA::Long id;
    bool readsServos;
  };

  class ArmCartesianMoves : public ArmMiddle, public ::testing::WithParamInterface<CartesianMove>
  {
  };

  TEST_P(ArmCartesianMoves, JudgeInOrderThenMove)
  {
    const CartesianMove& c = GetParam();
    speed(20);
    bus.clearPackets();
    const Outcome got = run([&] { return middle->movePTPCartesianAbs(point(c.x, c.y, c.z)); });
    EXPECT_EQ(got.console, c.console);
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.comment, c.id == 0 ? kAccepted : kRefused);
    // Taken once and kept, so both branches judge the same packets.
    const std::vector<std::string> traffic = hexAll(sent());
    if (c.id == 0)
    {
      ASSERT_EQ(traffic.size(), 11u);
    }
    else
    {
      EXPECT_EQ(traffic, c.readsServos ? readsOnly() : std::vector<std::string>());
    }
  }

  // The checks run from the Cartesian limits to the arm's reach to the joint limits, and the first
  // failure ends the move. outsideBothLimits therefore prints only the Cartesian error, and
  // noFittingElevation, which passes the first two checks, is the only refusal here that reads the
  // servos.
  INSTANTIATE_TEST_SUITE_P(Points, ArmCartesianMoves, ::testing::Values(
    CartesianMove{"pastXUpper", 329.5, 0, 100, "moveLinearCartesianAbs\nERROR : Cartesian Soft Limit Over\n\n", -1, false},
    CartesianMove{"belowZLower", 100, 0, -21, "moveLinearCartesianAbs\nERROR : Cartesian Soft Limit Over\n\n", -1, false},
    CartesianMove{"outsideBothLimits", 1000, 1000, 1000, "moveLinearCartesianAbs\nERROR : Cartesian Soft Limit Over\n\n", -1, false},
    CartesianMove{"notANumber", kNaN, 0, 100, "moveLinearCartesianAbs\nERROR : Cartesian Soft Limit Over\n\n", -1, false},
    CartesianMove{"tooNearTheShoulder", 14.5, 0, 195.4, "moveLinearCartesianAbs\nERROR : CRANE Limit Over\n\n", -1, false},
    CartesianMove{"noFittingElevation", 321, 0, -19.9,
                  "moveLinearCartesianAbs\nERROR : Wrong Value\n\nERROR : Joint Soft Limit Over\n\n", -1, true},
    CartesianMove{"reachable", 250, 0, 45.4, "moveLinearCartesianAbs\nSuccess\n\n", 0, true}),
    [](const ::testing::TestParamInfo<CartesianMove>& info) { return std::string(info.param.name); });

  TEST_F(ArmMiddle, CartesianMoveSendsTheGoalsOfTheInverseKinematics)
  {
    speed(20);
    bus.clearPackets();
    ASSERT_EQ(run([&] { return middle->movePTPCartesianAbs(point(250, 0, 45.4)); }).id, 0);
    // About (0, 28.219, 113.243, -51.462) degrees: servos 150, 178.219, 36.757, 201.462.
    const std::vector<servosim::Bytes> traffic = sent();
    ASSERT_EQ(traffic.size(), 11u);
    // The angles above as register values, with 150 degrees sent as 512: 178.219 becomes 608 and
    // 36.757 becomes 125.
    const int want[4] = {512, 608, 125, 687};
    for (int i = 0; i < 4; ++i)
    {
      // Skips the five reads. The goal lies in bytes 10 and 11, low byte first: 608 arrives as 96
      // and 2, and 96 + 2 * 256 = 608.
      const servosim::Bytes& packet = traffic[5 + i];
      EXPECT_EQ(packet[10] | (packet[11] << 8), want[i]) << "servo " << i + 1;
    }
    // The simulated servo has taken up its goal, so the action packet took effect and was not
    // merely sent.
    EXPECT_EQ(bus.presentPosition(3), 125);
  }

  // The call gets the object reference as an argument because the cases are built outside any
  // fixture. The reference is only lent: the case must not release it.
  struct GripperCase
  {
    const char* name;
    std::function<JARA_ARM::RETURN_ID*(JARA_ARM::ManipulatorCommonInterface_Middle_ptr)> call;
    const char* console;
    CORBA::Long id;
    int goal;  // -1: nothing sent
  };

  class ArmGripper : public ArmMiddle, public ::testing::WithParamInterface<GripperCase>
  {
  };

  TEST_P(ArmGripper, SendsOnlyServoFive)
  {
    const GripperCase& c = GetParam();
    bus.clearPackets();
    const Outcome got = run([&] { return c.call(middle.in()); });
    EXPECT_EQ(got.console, c.console);
    EXPECT_EQ(got.id, c.id);
    std::vector<std::string> want;
    if (c.goal >= 0)
    {
      // Two packets and no position reads, unlike a joint move. The speed 40 comes from the
      // gripper's own table entry, as no ratio is set in this test.
      want = hexAll({regWrite(5, c.goal, 40), action()});
    }
    EXPECT_EQ(hexAll(sent()), want);
  }

  // The ratio runs in a straight line from closed, 631, to open, 443: 50 gives the middle, 537,
  // and 1 gives 631 - 1.88, sent as 629. 0 is refused, so full closing needs closeGripper. The
  // refusal text ends in a single newline, unlike the other results.
  INSTANTIATE_TEST_SUITE_P(Operations, ArmGripper, ::testing::Values(
    GripperCase{"open", [](JARA_ARM::ManipulatorCommonInterface_Middle_ptr m) { return m->openGripper(); },
                "OpenGripper\nSuccess\n\n", 0, 443},
    GripperCase{"close", [](JARA_ARM::ManipulatorCommonInterface_Middle_ptr m) { return m->closeGripper(); },
                "closeGripper\nSuccess\n\n", 0, 631},
    GripperCase{"ratio100", [](JARA_ARM::ManipulatorCommonInterface_Middle_ptr m) { return m->moveGripper(100); },
                "moveGripper\nSuccess\n\n", 0, 443},
    GripperCase{"ratio50", [](JARA_ARM::ManipulatorCommonInterface_Middle_ptr m) { return m->moveGripper(50); },
                "moveGripper\nSuccess\n\n", 0, 537},
    GripperCase{"ratio1", [](JARA_ARM::ManipulatorCommonInterface_Middle_ptr m) { return m->moveGripper(1); },
                "moveGripper\nSuccess\n\n", 0, 629},
    GripperCase{"ratio0", [](JARA_ARM::ManipulatorCommonInterface_Middle_ptr m) { return m->moveGripper(0); },
                "moveGripper\nERROR : angleRatio Wrong Value\n", -3, -1},
    GripperCase{"ratio101", [](JARA_ARM::ManipulatorCommonInterface_Middle_ptr m) { return m->moveGripper(101); },
                "moveGripper\nERROR : angleRatio Wrong Value\n", -3, -1}),
    [](const ::testing::TestParamInfo<GripperCase>& info) { return std::string(info.param.name); });

  TEST_F(ArmMiddle, HomeIsStoredTruncatedReadBackAndGoneTo)
  {
    // What is set, what getHome must return, and what goHome does with it. The goals are used only
    // if goHomeId is 0, so refused cases leave them empty.
    struct HomeCase
    {
      std::vector<double> set;
      std::vector<double> stored;
      CORBA::Long goHomeId;
      int goals[4];
    };
    // Fractions are cut towards zero, and whole numbers wrap at 16 bits: 40000.5 becomes 40000 -
    // 65536 = -25536. NaN is kept as NaN. setHome accepts all of these, and the limits are judged
    // only by goHome, where 151 is refused. The fifth element, 77, is ignored.
    const HomeCase cases[] = {
      {{10.9, -20.9, 30.2, 0}, {10, -20, 30, 0}, 0, {546, 443, 409, 512}},
      {{-0.9, 0.9, 0, 0, 77}, {0, 0, 0, 0}, 0, {512, 512, 512, 512}},
      {{151, 0, 0, 0}, {151, 0, 0, 0}, -1, {}},
      {{40000.5, -40000.5, 0, 0}, {-25536, 25536, 0, 0}, -1, {}},
      {{0, 0, kNaN, 0}, {0, 0, kNaN, 0}, -1, {}},
    };
    for (const HomeCase& c : cases)
    {
      SCOPED_TRACE(c.set[0]);
      JARA_ARM::JointPos pos;
      pos.length(static_cast<CORBA::ULong>(c.set.size()));
      for (CORBA::ULong i = 0; i < pos.length(); ++i)
      {
        pos[i] = c.set[i];
      }
      Outcome got = run([&] { return middle->setHome(pos); });
      EXPECT_EQ(got.console, "SetHome\nSuccess\n\n");
      EXPECT_EQ(got.id, 0);

      JARA_ARM::JointPos_var home;
      got = run([&] { return middle->getHome(home.out()); });
      EXPECT_EQ(got.console, "GetHome\nSuccess\n\n");
      ASSERT_EQ(home->length(), 4u);
      for (CORBA::ULong i = 0; i < 4; ++i)
      {
        if (std::isnan(c.stored[i]))
        {
          EXPECT_TRUE(std::isnan(home[i]));
        }
        else
        {
          EXPECT_EQ(home[i], c.stored[i]) << i;
          // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign is checked separately: -0.9 must
          // come back as plain 0.
          EXPECT_EQ(std::signbit(home[i]), std::signbit(c.stored[i])) << i;
        }
      }
      // Storing and reading the home use no bus traffic. In later rounds this also relies on
      // packets from an earlier goHome not being reported again.
      EXPECT_TRUE(sent().empty());

      got = run([&] { return middle->goHome(); });
      EXPECT_EQ(got.id, c.goHomeId);
      if (c.goHomeId == 0)
      {
        EXPECT_EQ(got.console, "GoHome\nSuccess\n\n");
        std::vector<servosim::Bytes> want;
        // No position reads come first and no shares are worked out: each servo is sent the speed
        // in its table entry, 20, as 40.
        for (int id = 1; id <= 4; ++id)
        {
          want.push_back(regWrite(id, c.goals[id - 1], 40));
        }
        want.push_back(regWrite(5, 512, 40));
        want.push_back(action());
        EXPECT_EQ(hexAll(sent()), hexAll(want));
      }
      else
      {
        EXPECT_EQ(got.console, "GoHome\nERROR : Wrong Value\n\nERROR : Joint Soft Limit Over\n\n");
        // A refused home sends nothing at all, whereas a refused movePTPJointAbs has already read
        // the positions.
        EXPECT_TRUE(sent().empty());
      }
    }
  }

  TEST_F(ArmMiddle, ShortHomeRaisesBadParamAndStoresNothing)
  {
    // A known home made of whole numbers, so that truncation cannot blur the comparison at the
    // end.
    ASSERT_EQ(run([&] { return middle->setHome(joints({5, 6, 7, 8})); }).id, 0);
    // The first three elements are valid, yet none may be stored: the home changes as a whole or
    // not at all.
    EXPECT_EQ(endsInIndexCheck([&] { return middle->setHome(joints({1, 2, 3})); }), "SetHome\n");
    JARA_ARM::JointPos_var home;
    run([&] { return middle->getHome(home.out()); });
    ASSERT_EQ(home->length(), 4u);
    EXPECT_EQ(home[0], 5);
    EXPECT_EQ(home[1], 6);
    EXPECT_EQ(home[2], 7);
    EXPECT_EQ(home[3], 8);
  }

  TEST_F(ArmMiddle, CartesianFeedbackAtTheCentre)
  {
    JARA_ARM::CarPosWithElbow pos;
    // Values other than the expected 0, so the checks below prove that the service writes both
    // fields.
    pos.elbow = 5;
    pos.structFlag = 5;
    const Outcome got = run([&] { return middle->getFeedbackPosCartesian(pos); });
    EXPECT_EQ(got.console,
              "getFeedbackPosCartesian\nJointPos\n0\n0\n0\n0\n"
              " x  : 14.5[mm]\n y  : 0[mm]\n z  : 359.9[mm]\n Rz : 90[deg]\nSuccess\n\n");
    EXPECT_EQ(got.id, 0);
    // The last column of the matrix holds the position in mm, which must agree with the printed x,
    // y and z. The tolerance allows for rounding in the trigonometry.
    EXPECT_NEAR(pos.carPos[0][3], 14.5, 1e-9);
    EXPECT_NEAR(pos.carPos[1][3], 0, 1e-9);
    EXPECT_NEAR(pos.carPos[2][3], 359.9, 1e-9);
    EXPECT_NEAR(pos.carPos[1][0], 1, 1e-9);  // sin 90
    EXPECT_EQ(pos.carPos[2][2], 1);
    EXPECT_EQ(pos.elbow, 0);
    EXPECT_EQ(pos.structFlag, 0u);
    // All five servos are read, although only four joint angles are printed.
    EXPECT_EQ(hexAll(sent()), readsOnly());
  }
}
