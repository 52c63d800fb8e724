// Playwarden driven through its eight ports. Each cycle's expectation is
// the order of its writes and console lines; the test checks everything of
// that order it can see: the samples on each port in order, and for each
// line how many samples every port had delivered by then.
// The profile array is the registration function's; not every test uses it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include "Playwarden.h"
#pragma GCC diagnostic pop
#include "UnreadableSender.h"
#include "WriteLog.h"
#include "../support/ConsoleTap.h"

#include <rtm_testing/Host.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace
{
  const char* const kOutputs[] = {"rec_output", "arm_output", "mov_output", "GUI_output"};
  const char* const kInputs[] = {"rec_check", "arm_check", "mov_check", "GUI_input"};
  enum { Rec, Arm, Mov, Gui };

  // An event of a cycle: a write ({port, value}) or a console line ({-1, text}).
  struct Event
  {
    int port;
    CORBA::Short value;
    std::string line;
  };
  Event rec(CORBA::Short v) { return Event{Rec, v, ""}; }
  Event arm(CORBA::Short v) { return Event{Arm, v, ""}; }
  Event mov(CORBA::Short v) { return Event{Mov, v, ""}; }
  Event gui(CORBA::Short v) { return Event{Gui, v, ""}; }
  Event say(const std::string& text) { return Event{-1, 0, text}; }

  // What can be seen of a cycle.
  struct Seen
  {
    std::string text;
    std::vector<std::string> lines;          // each with the counts delivered before it
    std::vector<CORBA::Short> written[4];

    std::string describe() const
    {
      std::ostringstream out;
      out << "console \"" << text << "\"";
      for (const std::string& line : lines) out << "\n  " << line;
      for (int p = 0; p < 4; ++p)
      {
        out << "\n  " << kOutputs[p] << ":";
        for (CORBA::Short v : written[p]) out << ' ' << v;
      }
      return out.str();
    }
  };

  std::string noted(const std::string& text, const std::size_t counts[4])
  {
    std::ostringstream out;
    out << '"' << text << "\" after rec " << counts[Rec] << ", arm " << counts[Arm] << ", mov " << counts[Mov]
        << ", GUI " << counts[Gui];
    return out.str();
  }

  // The visible projection of an ordered list of events.
  Seen project(const std::vector<Event>& events)
  {
    Seen seen;
    std::size_t counts[4] = {0, 0, 0, 0};
    for (const Event& e : events)
    {
      if (e.port < 0)
      {
        seen.text += e.line + "\n";
        seen.lines.push_back(noted(e.line, counts));
      }
      else
      {
        seen.written[e.port].push_back(e.value);
        ++counts[e.port];
      }
    }
    return seen;
  }

  using ConsoleTap = testsupport::ConsoleTap<std::string>;

  // Waits, yielding, until `done` holds; false after a minute (a hang guard,
  // not a timing requirement).
  bool eventually(const std::function<bool()>& done)
  {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done())
    {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Samples for each input, sent in order.
  struct Inputs
  {
    std::vector<CORBA::Short> rec, arm, mov, gui;
  };

  class Rig
  {
  public:
    Rig() : component_(host_.create(PlaywardenInit, "Playwarden"))
    {
      for (int p = 0; p < 4; ++p)
      {
        writers_[p].reset(new rtmtest::ProbeWriter<RTC::TimedShort>(host_, std::string("Playwarden0.") + kInputs[p]));
        readers_[p].reset(new rtmtest::ProbeReader<RTC::TimedShort>(host_, std::string("Playwarden0.") + kOutputs[p]));
      }
    }

    RTC::RTObject_impl* component() { return component_; }
    rtmtest::Host& host() { return host_; }
    std::size_t delivered(int port) { return readers_[port]->count(); }

    void send(const Inputs& in)
    {
      const std::vector<CORBA::Short>* lists[4] = {&in.rec, &in.arm, &in.mov, &in.gui};
      for (int p = 0; p < 4; ++p)
        for (CORBA::Short v : *lists[p])
        {
          RTC::TimedShort sample = {};
          sample.data = v;
          EXPECT_TRUE(writers_[p]->write(sample)) << kInputs[p] << ' ' << v;
        }
    }

    Seen observe(const std::function<void()>& step)
    {
      Seen seen;
      {
        ConsoleTap tap([this](const std::string& text) {
          std::size_t counts[4];
          for (int p = 0; p < 4; ++p) counts[p] = readers_[p]->count();
          return noted(text, counts);
        });
        tap_ = &tap;
        step();
        tap_ = nullptr;
        tap.into(seen.text, seen.lines);
      }
      for (int p = 0; p < 4; ++p)
        for (const RTC::TimedShort& s : readers_[p]->take()) seen.written[p].push_back(s.data);
      return seen;
    }

    // What the cycle under observation has printed so far.
    std::string console() { return tap_ ? tap_->text() : std::string(); }

    Seen tick()
    {
      return observe([this] { host_.tick(component_); });
    }

  private:
    rtmtest::Host host_;
    RTC::RTObject_impl* component_;
    std::unique_ptr<rtmtest::ProbeWriter<RTC::TimedShort>> writers_[4];
    std::unique_ptr<rtmtest::ProbeReader<RTC::TimedShort>> readers_[4];
    ConsoleTap* tap_ = nullptr;
  };

  void expectSeen(const std::vector<Event>& want, const Seen& got)
  {
    const Seen expected = project(want);
    EXPECT_EQ(expected.text, got.text);
    EXPECT_EQ(expected.lines, got.lines);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(expected.written[p], got.written[p]) << kOutputs[p];
    if (testing::Test::HasFailure()) std::cerr << "seen: " << got.describe() << std::endl;
  }

  const std::vector<Event> kStart = {rec(0), arm(1), gui(7), gui(1), say("arm start")};

  struct Row
  {
    const char* what;
    Inputs in;
    std::vector<Event> want;
  };

  std::vector<Event> plus(std::vector<Event> a, const std::vector<Event>& b)
  {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // One component through all rows: a row sees what the rows before it left
  // in the port buffers and value members.
  const std::vector<Row> kCycles = {
    {"no input: only rec_output 0", {}, {rec(0)}},
    {"GUI 1 without rec_check", {{}, {}, {}, {1}}, {rec(0)}},
    {"rec_check 1 a cycle later: the start code is gone", {{1}, {}, {}, {}}, {rec(0)}},
    {"rec_check 0 with GUI 1", {{0}, {}, {}, {1}}, {rec(0)}},
    {"rec_check 1 with GUI 2", {{1}, {}, {}, {2}}, {rec(0)}},
    {"rec_check 2 with GUI 1", {{2}, {}, {}, {1}}, {rec(0)}},
    {"rec_check 1 with GUI 1 starts the arm task", {{1}, {}, {}, {1}}, kStart},
    {"rec_check 1 again without GUI: nothing remembered", {{1}, {}, {}, {}}, {rec(0)}},
    {"GUI 2 outside the arrival wait", {{}, {}, {}, {2}}, {rec(0)}},
    {"arm_check 1 sends the base out", {{}, {1}, {}, {}}, {rec(0), mov(1), say("arm end -> moving start")}},
    {"arm_check 2 relayed", {{}, {2}, {}, {}}, {rec(0), gui(2)}},
    {"arm_check 3 relayed", {{}, {3}, {}, {}}, {rec(0), gui(3)}},
    {"arm_check 4 relayed", {{}, {4}, {}, {}}, {rec(0), gui(4)}},
    {"arm_check 0 ignored", {{}, {0}, {}, {}}, {rec(0)}},
    {"arm_check 5 ignored", {{}, {5}, {}, {}}, {rec(0)}},
    {"arm_check -1 ignored", {{}, {-1}, {}, {}}, {rec(0)}},
    {"mov_check 2: go trip started", {{}, {}, {2}, {}}, {rec(0), gui(5)}},
    {"mov_check 3: return trip finished", {{}, {}, {3}, {}}, {rec(0), gui(6)}},
    {"mov_check 0 ignored", {{}, {}, {0}, {}}, {rec(0)}},
    {"mov_check 4 ignored", {{}, {}, {4}, {}}, {rec(0)}},
    {"mov_check -1 ignored", {{}, {}, {-1}, {}}, {rec(0)}},
    {"rec_check 1 read while GUI waits two cycles: first pair starts", {{1, 1}, {}, {}, {1}}, kStart},
    {"second rec_check 1 alone", {}, {rec(0)}},
    {"two arm stages: one per cycle", {{}, {2, 3}, {}, {}}, {rec(0), gui(2)}},
    {"the second stage next cycle", {}, {rec(0), gui(3)}},
    {"start, stage and return end in one cycle", {{1}, {4}, {3}, {1}}, plus(kStart, {gui(4), gui(6)})},
    {"start and arm end in one cycle", {{1}, {1}, {}, {1}},
     plus(kStart, {mov(1), say("arm end -> moving start")})},
    {"idle at the end", {}, {rec(0)}},
  };
}

TEST(Playwarden, CyclesThroughItsPorts)
{
  Rig rig;
  ASSERT_NE(nullptr, rig.component());
  EXPECT_EQ(RTC::RTC_OK, rig.host().activate(rig.component()));
  for (const Row& row : kCycles)
  {
    SCOPED_TRACE(row.what);
    rig.send(row.in);
    expectSeen(row.want, rig.tick());
    EXPECT_EQ("ACTIVE", rig.host().state(rig.component()));
  }
  EXPECT_EQ(RTC::RTC_OK, rig.host().deactivate(rig.component()));
}

// After the arrival the cycle stays in the wait until the next GUI_input
// sample; only that one sample is taken, and everything else sent meanwhile
// waits for the cycles after.
struct Arrival
{
  const char* what;
  Inputs before;   // sent with mov_check 1, before the cycle
  Inputs during;   // sent once the cycle waits
  std::vector<CORBA::Short> answers;
  std::vector<Event> want;
  std::vector<Event> next;
  bool unreadableFirst = false;  // a sample that does not decode comes before the answers
};

void PrintTo(const Arrival& a, std::ostream* out) { *out << a.what; }

class PlaywardenArrival : public testing::TestWithParam<Arrival>
{
};

TEST_P(PlaywardenArrival, WaitsForTheOperator)
{
  const Arrival& a = GetParam();
  Rig rig;
  ASSERT_NE(nullptr, rig.component());
  EXPECT_EQ(RTC::RTC_OK, rig.host().activate(rig.component()));

  UnreadableSender<RTC::TimedShort>* garbler = dynamic_cast<UnreadableSender<RTC::TimedShort>*>(
    rig.host().create(unreadableSenderInit<RTC::TimedShort>, "UnreadableSender"));
  ASSERT_NE(nullptr, garbler);
  ASSERT_TRUE(rig.host().connect("UnreadableSender0.out", "Playwarden0.GUI_input"));

  Inputs before = a.before;
  before.mov.insert(before.mov.begin(), 1);
  rig.send(before);
  const Seen waited = rig.observe([&] {
    std::thread runner([&] { rig.host().tick(rig.component()); });
    // Every GUI_output code of the cycle, 8 last, goes out before the wait.
    std::size_t codes = 0;
    for (const Event& e : a.want) codes += e.port == Gui ? 1 : 0;
    EXPECT_TRUE(eventually([&] { return rig.delivered(Gui) >= codes; }));
    rig.send(a.during);
    if (a.unreadableFirst)
    {
      // Each connection has its own buffer, so the answer must not be sent
      // before the wait has met the unreadable sample.
      EXPECT_TRUE(garbler->send());
      EXPECT_TRUE(eventually([&] { return rig.console().find("unreadable") != std::string::npos; }));
    }
    Inputs answers;
    answers.gui = a.answers;
    rig.send(answers);
    runner.join();
  });
  expectSeen(a.want, waited);
  {
    SCOPED_TRACE("next cycle");
    expectSeen(a.next, rig.tick());
  }
}

const std::vector<Event> kArrived = {rec(0), say("arrived"), gui(8)};

INSTANTIATE_TEST_SUITE_P(
  Cases, PlaywardenArrival,
  testing::Values(
    Arrival{"Answer2SendsTheBaseBack", {}, {}, {2}, plus(kArrived, {mov(2)}), {rec(0)}},
    Arrival{"Answer1IsDropped", {}, {}, {1}, kArrived, {rec(0)}},
    Arrival{"Answer0IsDropped", {}, {}, {0}, kArrived, {rec(0)}},
    Arrival{"OtherPortsWaitThroughIt", {}, {{1}, {1}, {3}, {}}, {2}, plus(kArrived, {mov(2)}),
            {rec(0), mov(1), say("arm end -> moving start"), gui(6)}},
    Arrival{"Answer1StartsNothing", {}, {{1}, {3}, {2}, {}}, {1}, kArrived, {rec(0), gui(3), gui(5)}},
    Arrival{"A2ReadBeforeTheArrivalIsNoAnswer", {{}, {}, {}, {2}}, {}, {1}, kArrived, {rec(0)}},
    Arrival{"OnlyOneAnswerIsTaken", {}, {}, {1, 2}, kArrived, {rec(0)}},
    Arrival{"AStageRelayedBeforeTheWait", {{}, {3}, {}, {}}, {}, {2}, {rec(0), gui(3), say("arrived"), gui(8), mov(2)},
            {rec(0)}},
    Arrival{"AnUnreadableSampleIsNoAnswer", {}, {}, {2},
            plus(kArrived, {say("unreadable sample on GUI_input: skipped"), mov(2)}), {rec(0)}, true}),
  [](const testing::TestParamInfo<Arrival>& info) { return std::string(info.param.what); });

// A sample that does not decode leaves the previous one in the value
// member; it is reported and the cycle goes on as if none had come, so an
// old code is never acted on twice.
struct Unreadable
{
  const char* what;
  int port;
  Inputs first;                // a good cycle before
  std::vector<Event> wantFirst;
  Inputs with;                 // sent along with the unreadable sample
  std::vector<Event> want;
};

void PrintTo(const Unreadable& u, std::ostream* out) { *out << u.what; }

class PlaywardenUnreadable : public testing::TestWithParam<Unreadable>
{
};

TEST_P(PlaywardenUnreadable, IsReportedAndSkipped)
{
  const Unreadable& u = GetParam();
  Rig rig;
  ASSERT_NE(nullptr, rig.component());
  UnreadableSender<RTC::TimedShort>* garbler = dynamic_cast<UnreadableSender<RTC::TimedShort>*>(
    rig.host().create(unreadableSenderInit<RTC::TimedShort>, "UnreadableSender"));
  ASSERT_NE(nullptr, garbler);
  ASSERT_TRUE(rig.host().connect("UnreadableSender0.out", std::string("Playwarden0.") + kInputs[u.port]));
  EXPECT_EQ(RTC::RTC_OK, rig.host().activate(rig.component()));

  rig.send(u.first);
  expectSeen(u.wantFirst, rig.tick());
  ASSERT_TRUE(garbler->send());
  rig.send(u.with);
  {
    SCOPED_TRACE("unreadable sample");
    expectSeen(u.want, rig.tick());
  }
  EXPECT_EQ("ACTIVE", rig.host().state(rig.component()));
}

INSTANTIATE_TEST_SUITE_P(
  Ports, PlaywardenUnreadable,
  testing::Values(
    Unreadable{"rec_check", Rec, {{1}, {}, {}, {1}}, kStart, {{}, {}, {}, {1}},
               {rec(0), say("unreadable sample on rec_check: skipped")}},
    Unreadable{"GUI_input", Gui, {{1}, {}, {}, {1}}, kStart, {{1}, {}, {}, {}},
               {rec(0), say("unreadable sample on GUI_input: skipped")}},
    Unreadable{"arm_check", Arm, {{}, {1}, {}, {}}, {rec(0), mov(1), say("arm end -> moving start")}, {},
               {rec(0), say("unreadable sample on arm_check: skipped")}},
    Unreadable{"mov_check", Mov, {{}, {}, {2}, {}}, {rec(0), gui(5)}, {},
               {rec(0), say("unreadable sample on mov_check: skipped")}}),
  [](const testing::TestParamInfo<Unreadable>& info) { return std::string(info.param.what); });

// The order of the writes across the four outputs, which the per-port
// probes cannot show. Two GUI_input samples before a mov_check 1 let the wait
// find its answer at once: the first is taken at the start of the cycle.
struct WriteOrder
{
  const char* what;
  Inputs in;
  std::vector<std::string> want;
};

void PrintTo(const WriteOrder& w, std::ostream* out) { *out << w.what; }

class PlaywardenWriteOrder : public testing::TestWithParam<WriteOrder>
{
};

TEST_P(PlaywardenWriteOrder, AcrossPorts)
{
  const WriteOrder& w = GetParam();
  Rig rig;
  ASSERT_NE(nullptr, rig.component());
  WriteLog log;
  for (const char* output : kOutputs) log.watch(rig.host(), std::string("Playwarden0.") + output, shortValue);
  EXPECT_EQ(RTC::RTC_OK, rig.host().activate(rig.component()));
  rig.send(w.in);
  rig.tick();
  EXPECT_EQ(w.want, log.take());
}

INSTANTIATE_TEST_SUITE_P(
  Cases, PlaywardenWriteOrder,
  testing::Values(
    WriteOrder{"Start", {{1}, {}, {}, {1}}, {"rec_output 0", "arm_output 1", "GUI_output 7", "GUI_output 1"}},
    WriteOrder{"StartAndArmEnd", {{1}, {1}, {}, {1}},
               {"rec_output 0", "arm_output 1", "GUI_output 7", "GUI_output 1", "mov_output 1"}},
    WriteOrder{"StartStageAndReturnEnd", {{1}, {4}, {3}, {1}},
               {"rec_output 0", "arm_output 1", "GUI_output 7", "GUI_output 1", "GUI_output 4", "GUI_output 6"}},
    WriteOrder{"ArrivalAnswered2", {{}, {}, {1}, {0, 2}}, {"rec_output 0", "GUI_output 8", "mov_output 2"}},
    WriteOrder{"StageThenArrival", {{}, {2}, {1}, {0, 2}},
               {"rec_output 0", "GUI_output 2", "GUI_output 8", "mov_output 2"}}),
  [](const testing::TestParamInfo<WriteOrder>& info) { return std::string(info.param.what); });
