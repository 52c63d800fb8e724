// Markseer driven through its ports, one execution cycle per row: what it
// prints and what it writes on each output port.
#include "Markseer.h"
#include "PoseFields.h"

#include <rtm_testing/Host.h>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace
{
  // The pose values of element `element` of the sample made from `seed`;
  // seed 0 stands for a slot that no sample has filled (all zeros).
  double rotationValue(int seed, int element, int field)
  {
    // Exact in a double, so results can be compared with EXPECT_EQ. Seed 20, element 3, field 8
    // gives 20 + 30 + 1 = 51. The nine fields span 1 and elements lie 10 apart, so no two values
    // within a sample's rotations are equal.
    return seed == 0 ? 0.0 : seed + element * 10 + field * 0.125;
  }
  double vectorValue(int seed, int element, int field)
  {
    // Negative for the seeds used, so a translation can't pass for a rotation. Seed 20, element 1,
    // field 2 gives -(20 + 10 + 1) = -31.
    return seed == 0 ? 0.0 : -(seed + element * 10 + field * 0.5);
  }

  // The two pose counts are given apart from the identifiers, so a sample can have too few or too
  // many poses. The rows for dropped samples and for extra poses depend on this.
  arUco::arUcoPose3D makeSample(const std::vector<CORBA::Long>& ids, CORBA::ULong rotations, CORBA::ULong translates,
                                int seed)
  {
    arUco::arUcoPose3D sample;
    // Never zero for the seeds used, so the zero time that expectSlots requires shows that the
    // input's time is not carried to the output.
    sample.tm.sec = 1000 + seed;
    sample.tm.nsec = 500;
    sample.ids.length(static_cast<CORBA::ULong>(ids.size()));
    for (CORBA::ULong i = 0; i < ids.size(); ++i) sample.ids[i] = ids[i];
    sample.rotations.length(rotations);
    for (CORBA::ULong i = 0; i < rotations; ++i)
      for (int j = 0; j < 9; ++j) sample.rotations[i].*kRotationFields[j] = rotationValue(seed, i, j);
    sample.translates.length(translates);
    for (CORBA::ULong i = 0; i < translates; ++i)
      for (int c = 0; c < 3; ++c) sample.translates[i].*kVectorFields[c] = vectorValue(seed, i, c);
    return sample;
  }

  // An output slot: the identifier it carries and the sample element whose
  // pose it holds.
  struct Slot
  {
    CORBA::Long id;
    // The seed of the sample that last filled the slot, which may be older than the one the row
    // sends. After {3, 1, 4, 2} with seed 20, slot 0 is {1, 20, 1}, as identifier 1 stood at index
    // 1. Then {2, 2, 3, 4} with seed 30 has no identifier 1, so slot 0 stays, while elements 0 and
    // 1 both go to slot 1 and the later one remains.
    int seed;
    int element;
  };
  // With seed 0 both value functions return 0 whatever the element, so this expects identifier 0
  // and an all-zero pose.
  const Slot kEmpty = {0, 0, 0};

  void expectSlots(const std::vector<Slot>& want, const arUco::arUcoPose3D& got)
  {
    EXPECT_EQ(0u, got.tm.sec);
    EXPECT_EQ(0u, got.tm.nsec);
    // The three length checks must come before the loop, which indexes the received sequences by
    // the expected size. A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(want.size(), got.ids.length());
    ASSERT_EQ(want.size(), got.rotations.length());
    ASSERT_EQ(want.size(), got.translates.length());
    for (CORBA::ULong k = 0; k < want.size(); ++k)
    {
      SCOPED_TRACE(testing::Message() << "slot " << k);
      EXPECT_EQ(want[k].id, got.ids[k]);
      for (int j = 0; j < 9; ++j)
        EXPECT_EQ(rotationValue(want[k].seed, want[k].element, j), got.rotations[k].*kRotationFields[j]) << j;
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(vectorValue(want[k].seed, want[k].element, c), got.translates[k].*kVectorFields[c]) << c;
    }
  }

  // Prints the port's name when the port writes, so that the captured
  // console shows the order of writes and console lines together.
  class WriteMarker : public rtmtest::detail::SampleSink
  {
  public:
    explicit WriteMarker(const std::string& port) : port_(port) {}
    bool push(const unsigned char*, std::size_t, bool) override
    {
      // Flushed at once, so the marker keeps its place among the lines the component prints.
      std::cout << "<" << port_ << ">" << std::endl;
      return true;
    }

  private:
    std::string port_;
  };

  enum class Input { None, Sample, CommandIn };

  struct Cycle
  {
    // Shown by SCOPED_TRACE when a check in the row fails.
    const char* what;
    Input input;
    std::vector<CORBA::Long> ids;
    CORBA::ULong rotations;
    CORBA::ULong translates;
    int seed;
    std::string printed;                  // console lines and <port> for each write
    // An empty list here, or in the two below, means that the port must stay silent for the cycle,
    // which differs from writing 0.
    std::vector<CORBA::Short> command;    // written on command_out
    std::vector<CORBA::Long> markerSet;   // written on marker_id
    // The outer list has one entry for each write, the inner one the slots of that record.
    std::vector<std::vector<Slot>> poses; // written on aruco_data_out
  };

  // The captured text is compared whole, so these two strings also fix the order of events: for a
  // handled sample the pose record and the set number go out before the console line, and the
  // command after it.
  const std::string kNai = "marker is nai :(\n<command_out>\n";
  const std::string kAru = "<aruco_data_out>\n<marker_id>\nmarker is aru :)\n<command_out>\n";

  Cycle idle(const char* what) { return {what, Input::None, {}, 0, 0, 0, kNai, {0}, {}, {}}; }
  // The sample carries four rotations and four translations, so only its identifiers can be the
  // reason for the silence. Unlike an idle cycle, not even command 0 is written.
  Cycle ignored(const char* what, std::vector<CORBA::Long> ids, int seed)
  {
    return {what, Input::Sample, ids, 4, 4, seed, "", {}, {}, {}};
  }
  Cycle dropped(const char* what, std::vector<CORBA::Long> ids, CORBA::ULong rotations, CORBA::ULong translates,
                const std::string& why)
  {
    // No handled row uses seed 90. If a dropped sample left any pose in the record, a later set 2
    // row, which repeats the record, would show values that match no expected slot.
    return {what, Input::Sample, ids, rotations, translates, 90,
            "marker sample dropped: " + why + "; waiting for the next sample\n", {}, {}, {}};
  }
  Cycle handled(const char* what, std::vector<CORBA::Long> ids, int seed, CORBA::Long set, std::vector<Slot> pose,
                CORBA::ULong rotations = 4, CORBA::ULong translates = 4)
  {
    // The braces around set and pose make lists of one, so exactly one write is expected on each
    // of those ports.
    return {what, Input::Sample, ids, rotations, translates, seed, kAru, {1}, {set}, {pose}};
  }

  // One component lives through the whole table: each row starts from what
  // the rows before it left in the output record.
  const std::vector<Cycle> kCycles = {
    idle("no sample yet"),
    idle("still none"),
    {"a command_in sample is not read", Input::CommandIn, {}, 0, 0, 0, kNai, {0}, {}, {}},
    ignored("three identifiers", {1, 2, 3}, 10),
    ignored("five identifiers", {1, 2, 3, 4, 1}, 11),
    ignored("first identifier 0", {0, 1, 2, 3}, 12),
    ignored("first identifier 9", {9, 1, 2, 3}, 13),
    ignored("first identifier -1", {-1, 1, 2, 3}, 14),
    handled("set 2 before any set 1: slots grown, never filled", {6, 5, 7, 8}, 15, 2,
            {kEmpty, kEmpty, kEmpty, kEmpty}),
    handled("3, 1, 4, 2 sorted by identifier", {3, 1, 4, 2}, 20, 1, {{1, 20, 1}, {2, 20, 3}, {3, 20, 0}, {4, 20, 2}}),
    handled("set 2 repeats the last set 1 record", {6, 5, 7, 8}, 21, 2,
            {{1, 20, 1}, {2, 20, 3}, {3, 20, 0}, {4, 20, 2}}),
    handled("repeated identifier: later element wins, slot 0 kept", {2, 2, 3, 4}, 30, 1,
            {{1, 20, 1}, {2, 30, 1}, {3, 30, 2}, {4, 30, 3}}),
    idle("idle between samples"),
    dropped("identifier 5 third", {1, 2, 5, 6}, 4, 4, "identifier 5 at index 2 is outside 1 to 4"),
    dropped("identifier 0 last", {4, 3, 2, 0}, 4, 4, "identifier 0 at index 3 is outside 1 to 4"),
    dropped("negative identifier second", {1, -7, 3, 4}, 4, 4, "identifier -7 at index 1 is outside 1 to 4"),
    dropped("three translations", {1, 2, 3, 4}, 4, 3, "3 translations for 4 markers"),
    dropped("two rotations", {4, 3, 2, 1}, 2, 4, "2 rotations for 4 markers"),
    dropped("no poses at all", {1, 2, 3, 4}, 0, 0, "0 rotations for 4 markers"),
    handled("after drops, set 2 shows nothing was stored", {8, 7, 6, 5}, 40, 2,
            {{1, 20, 1}, {2, 30, 1}, {3, 30, 2}, {4, 30, 3}}),
    handled("next good sample handled", {4, 3, 2, 1}, 50, 1, {{1, 50, 3}, {2, 50, 2}, {3, 50, 1}, {4, 50, 0}}),
    handled("extra poses beyond four are not used", {2, 1, 4, 3}, 60, 1,
            {{1, 60, 1}, {2, 60, 0}, {3, 60, 3}, {4, 60, 2}}, 6, 5),
    dropped("first identifier decides the set", {1, 5, 6, 7}, 4, 4, "identifier 5 at index 1 is outside 1 to 4"),
    handled("set 2 reads nothing beyond its first identifier", {5, 0, 42, -1}, 70, 2,
            {{1, 60, 1}, {2, 60, 0}, {3, 60, 3}, {4, 60, 2}}, 0, 0),
    idle("idle at the end"),
  };
}

TEST(Markseer, CyclesThroughItsPorts)
{
  rtmtest::Host host;
  RTC::RTObject_impl* markseer = host.create(MarkseerInit, "Markseer");
  ASSERT_NE(nullptr, markseer);
  rtmtest::ProbeWriter<arUco::arUcoPose3D> detector(host, "Markseer0.aruco_data_in");
  rtmtest::ProbeWriter<RTC::TimedShort> scenario(host, "Markseer0.command_in");
  rtmtest::ProbeReader<arUco::arUcoPose3D> poses(host, "Markseer0.aruco_data_out");
  rtmtest::ProbeReader<RTC::TimedShort> command(host, "Markseer0.command_out");
  rtmtest::ProbeReader<RTC::TimedLong> markerSet(host, "Markseer0.marker_id");
  // These ports get a second reader beside the probe: the probe collects the samples, while
  // WriteMarker puts the port's name into the console text.
  const std::pair<const char*, std::string> outputs[] = {
    {"aruco_data_out", RTC::repositoryIdOf<arUco::arUcoPose3D>()},
    {"command_out", RTC::repositoryIdOf<RTC::TimedShort>()},
    {"marker_id", RTC::repositoryIdOf<RTC::TimedLong>()}};
  for (const auto& output : outputs)
  {
    rtmtest::detail::attachReader(host, output.second, std::make_shared<WriteMarker>(output.first),
                                  std::string("Markseer0.") + output.first, "");
  }
  // Activated once the probes and markers are attached, so the first row's writes already reach
  // them.
  ASSERT_EQ(RTC::RTC_OK, host.activate(markseer));

  for (const Cycle& c : kCycles)
  {
    SCOPED_TRACE(c.what);
    if (c.input == Input::Sample)
    {
      ASSERT_TRUE(detector.write(makeSample(c.ids, c.rotations, c.translates, c.seed)));
    }
    else if (c.input == Input::CommandIn)
    {
      RTC::TimedShort zero = {};
      ASSERT_TRUE(scenario.write(zero));
    }

    // Starts after the input is sent, so only what the cycle itself prints is compared. The
    // capture must be ended in the same pass, so nothing between here and GetCapturedStdout may
    // leave the loop.
    testing::internal::CaptureStdout();
    host.tick(markseer);
    EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout());
    // Holds for dropped and ignored samples as well: bad input must not take the component out of
    // its active state.
    EXPECT_EQ("ACTIVE", host.state(markseer));

    std::vector<CORBA::Short> commands;
    // The row's list is compared with what take() returns, so samples have to be taken in each
    // pass or they would be counted against the next row.
    for (const RTC::TimedShort& s : command.take())
    {
      commands.push_back(s.data);
      EXPECT_EQ(0u, s.tm.sec + s.tm.nsec);
    }
    EXPECT_EQ(c.command, commands);
    std::vector<CORBA::Long> sets;
    for (const RTC::TimedLong& s : markerSet.take())
    {
      sets.push_back(s.data);
      EXPECT_EQ(0u, s.tm.sec + s.tm.nsec);
    }
    EXPECT_EQ(c.markerSet, sets);
    const std::vector<arUco::arUcoPose3D> written = poses.take();
    // Has to stop the test on a mismatch, because the loop below indexes the expected records by
    // the number written.
    ASSERT_EQ(c.poses.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) expectSlots(c.poses[i], written[i]);
  }
  EXPECT_EQ(RTC::RTC_OK, host.deactivate(markseer));
}

// Samples that queue up while no cycle runs are taken one per cycle, in the
// order they came, not drained at once.
TEST(Markseer, TakesOneWaitingSamplePerCycle)
{
  rtmtest::Host host;
  RTC::RTObject_impl* markseer = host.create(MarkseerInit, "Markseer");
  ASSERT_NE(nullptr, markseer);
  rtmtest::ProbeWriter<arUco::arUcoPose3D> detector(host, "Markseer0.aruco_data_in");
  rtmtest::ProbeReader<RTC::TimedShort> command(host, "Markseer0.command_out");
  rtmtest::ProbeReader<RTC::TimedLong> markerSet(host, "Markseer0.marker_id");
  ASSERT_EQ(RTC::RTC_OK, host.activate(markseer));

  // The first identifiers 3, 7 and 2 select sets 1, 2 and 1. The change of set makes the order of
  // handling visible on marker_id.
  const std::vector<CORBA::Long> waiting[] = {{3, 1, 4, 2}, {7, 5, 6, 8}, {2, 3, 4, 1}};
  // The three samples are written before the first cycle, so the input port has to hold them all
  // at once.
  for (const std::vector<CORBA::Long>& ids : waiting) ASSERT_TRUE(detector.write(makeSample(ids, 4, 4, 1)));

  const struct
  {
    CORBA::Short command;
    std::vector<CORBA::Long> markerSet;
  } cycles[] = {{1, {1}}, {1, {2}}, {1, {1}}, {0, {}}};
  // The fourth cycle finds nothing waiting and gives command 0 without a set number. Had the first
  // cycle drained the queue, the second would already look like that.
  for (const auto& c : cycles)
  {
    host.tick(markseer);
    std::vector<CORBA::Short> commands;
    for (const RTC::TimedShort& s : command.take()) commands.push_back(s.data);
    EXPECT_EQ(std::vector<CORBA::Short>{c.command}, commands);
    std::vector<CORBA::Long> sets;
    for (const RTC::TimedLong& s : markerSet.take()) sets.push_back(s.data);
    EXPECT_EQ(c.markerSet, sets);
  }
  EXPECT_EQ(RTC::RTC_OK, host.deactivate(markseer));
}
