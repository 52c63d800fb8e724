// The simulated servo bus itself, spoken to with raw bytes: the driver's
// tests trust its answers, its record and its faults.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/ScratchFile.h"
#include "ServoSim.h"

namespace
{
  using servosim::Bytes;
  using servosim::instructionPacket;
  using servosim::statusPacket;

  // The master's end, opened the way a driver opens it.
  class Line
  {
  public:
    // O_NOCTTY keeps the opened terminal from becoming the controlling terminal of the test
    // process.
    explicit Line(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY))
    {
      // Without raw mode the terminal layer could echo bytes, translate some of them and hold
      // input back until a newline, and binary packets would not survive that.
      struct termios raw;
      ::tcgetattr(fd, &raw);
      ::cfmakeraw(&raw);
      // With both values 0 a read returns at once with whatever is there, so all the waiting is
      // done by poll in receive.
      raw.c_cc[VMIN] = 0;
      raw.c_cc[VTIME] = 0;
      ::tcsetattr(fd, TCSANOW, &raw);
    }
    // The object owns the descriptor. Hand a Line on by reference, since a copy would close the
    // same descriptor again.
    ~Line() { ::close(fd); }

    // Everything goes out in a single write. The record tests depend on that when they place two
    // packets back to back.
    void send(const Bytes& bytes) const { EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

    // Up to count bytes, or what came before the line stayed quiet for long.
    Bytes receive(std::size_t count) const
    {
      Bytes got;
      while (got.size() < count)
      {
        // The five seconds apply to each wait and not to the whole call. A hang-up with nothing
        // left to read also ends the loop, as POLLIN is then not set.
        struct pollfd ready = {fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0 || (ready.revents & POLLIN) == 0)
        {
          break;
        }
        std::uint8_t chunk[64];
        // Never asks for more than is still missing, so bytes of a following reply stay on the
        // line for the next receive.
        const ssize_t n = ::read(fd, chunk, std::min(sizeof(chunk), count - got.size()));
        if (n <= 0)
        {
          break;
        }
        got.insert(got.end(), chunk, chunk + n);
      }
      return got;
    }

    int fd;
  };

  Bytes concat(std::vector<Bytes> parts)
  {
    Bytes all;
    for (const Bytes& part : parts)
    {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }

  // Ping of servo 5: its answer proves that nothing else was answered before.
  const Bytes kFence = instructionPacket(5, 0x01);
  // The expected replies of the exchange cases hold no packet from servo 5, so this one can only
  // be the answer to the fence.
  const Bytes kFenceReply = statusPacket(5, 0);

  struct ExchangeCase
  {
    const char* name;
    std::vector<Bytes> sent;
    Bytes replies;  // all status packets expected before the fence's
    // Looks at the registers once the replies are in; empty where the replies say enough.
    std::function<void(const servosim::Bus&)> check;
  };

  void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

  // Works on its own copy. Flipping the lowest bit of the last byte makes the sum wrong for
  // certain: a ping of servo 1 ends in FA instead of FB.
  Bytes withBadChecksum(Bytes packet)
  {
    packet.back() ^= 0x01;
    return packet;
  }

  // A packet is built from servo id, instruction and parameters, and for reads and writes the
  // first parameter is the register address. Two-byte values go low byte first: 0xBC, 0x02 is 700,
  // and 0x00, 0x04 is 1024, one past the largest goal. A refusal sets a bit in the status packet:
  // 0x08 for a value or address out of range, 0x10 for the checksum, 0x40 for the instruction.
  const ExchangeCase kExchanges[] = {
      {"Ping", {instructionPacket(1, 0x01)}, statusPacket(1, 0), nullptr},
      {"ReadPresentPosition", {instructionPacket(2, 0x02, {36, 2})}, statusPacket(2, 0, {0x00, 0x02}), nullptr},
      {"ReadModelNumber", {instructionPacket(1, 0x02, {0, 2})}, statusPacket(1, 0, {12, 0}), nullptr},
      {"ReadPastTheTable", {instructionPacket(1, 0x02, {49, 2})}, statusPacket(1, 0x08), nullptr},
      {"WriteGoalMovesAtOnce",
       {instructionPacket(1, 0x03, {30, 0xBC, 0x02})},
       statusPacket(1, 0),
       [](const servosim::Bus& bus) { EXPECT_EQ(bus.presentPosition(1), 700); }},
      {"GoalAbove1023IsRefused",
       {instructionPacket(1, 0x03, {30, 0x00, 0x04})},
       statusPacket(1, 0x08),
       [](const servosim::Bus& bus) {
         // A refused goal must leave no trace: neither the goal register nor the position moves
         // from 512.
         EXPECT_EQ(bus.reg16(1, 30), 512);
         EXPECT_EQ(bus.presentPosition(1), 512);
       }},
      {"SpeedAbove1023IsRefused", {instructionPacket(1, 0x03, {32, 0x00, 0x04})}, statusPacket(1, 0x08), nullptr},
      {"TorqueEnableAbove1IsRefused", {instructionPacket(1, 0x03, {24, 2})}, statusPacket(1, 0x08), nullptr},
      {"PresentPositionIsReadOnly",
       {instructionPacket(1, 0x03, {36, 0, 0})},
       statusPacket(1, 0x08),
       [](const servosim::Bus& bus) { EXPECT_EQ(bus.presentPosition(1), 512); }},
      {"RegWriteIsHeld",
       {instructionPacket(3, 0x04, {30, 100, 0})},
       statusPacket(3, 0),
       [](const servosim::Bus& bus) {
         // Register 44 reads 1 while a write is held, and the servo stays where it was until an
         // action comes.
         EXPECT_EQ(bus.reg8(3, 44), 1);
         EXPECT_EQ(bus.presentPosition(3), 512);
       }},
      {"ActionAppliesHeldWrites",
       {instructionPacket(3, 0x04, {30, 100, 0}), instructionPacket(4, 0x04, {30, 0, 3}), instructionPacket(0xFE, 0x05)},
       concat({statusPacket(3, 0), statusPacket(4, 0)}),
       [](const servosim::Bus& bus) {
         // Each servo takes its own held goal, 100 and 0x0300 = 768, and the flag clears. Servo 2
         // held nothing, so the broadcast action leaves it at 512.
         EXPECT_EQ(bus.presentPosition(3), 100);
         EXPECT_EQ(bus.presentPosition(4), 768);
         EXPECT_EQ(bus.reg8(3, 44), 0);
         EXPECT_EQ(bus.presentPosition(2), 512);
       }},
      {"BroadcastIsObeyedAndNotAnswered",
       {instructionPacket(0xFE, 0x03, {24, 1})},
       {},
       [](const servosim::Bus& bus) {
         // The id 0xFE reaches all five servos. None may reply, so the fence's answer must be the
         // first thing on the line.
         for (int id = 1; id <= 5; ++id)
         {
           EXPECT_EQ(bus.reg8(id, 24), 1);
         }
       }},
      {"SyncWrite",
       {instructionPacket(0xFE, 0x83, {30, 2, 1, 0x00, 0x01, 2, 0x00, 0x03})},
       {},
       [](const servosim::Bus& bus) {
         // After start address 30 and data length 2 come groups of id, low byte and high byte:
         // 0x00, 0x01 is 256 for servo 1, and 0x00, 0x03 is 768 for servo 2.
         EXPECT_EQ(bus.presentPosition(1), 256);
         EXPECT_EQ(bus.presentPosition(2), 768);
       }},
      {"BadChecksumIsAnsweredWithTheChecksumBit",
       {withBadChecksum(instructionPacket(1, 0x03, {24, 1}))},
       statusPacket(1, 0x10),
       [](const servosim::Bus& bus) { EXPECT_EQ(bus.reg8(1, 24), 0); }},
      {"UnknownInstruction", {instructionPacket(1, 0x09)}, statusPacket(1, 0x40), nullptr},
      {"AbsentServoIsSilent", {instructionPacket(9, 0x01)}, {}, nullptr},
  };

  class Exchanges : public ::testing::TestWithParam<ExchangeCase>
  {
  };

  TEST_P(Exchanges, AnswerAsAnAx12A)
  {
    servosim::Bus bus;
    Line line(bus.slavePath());
    Bytes expected = GetParam().replies;
    // With the fence's reply at the end, a case that expects silence needs no timeout: a stray
    // answer would stand in front of it and spoil the comparison.
    expected.insert(expected.end(), kFenceReply.begin(), kFenceReply.end());
    // Replies come back in order, so all of them can be taken at the end.
    for (const Bytes& packet : GetParam().sent)
    {
      line.send(packet);
    }
    line.send(kFence);
    const Bytes got = line.receive(expected.size());
    EXPECT_EQ(servosim::hex(got), servosim::hex(expected));
    // Runs after the replies have been received, so the bus has already worked through the case's
    // packets.
    if (GetParam().check)
    {
      GetParam().check(bus);
    }
  }

  INSTANTIATE_TEST_SUITE_P(ServoSim, Exchanges, ::testing::ValuesIn(kExchanges),
                           [](const ::testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

  // Each flag brings a trailing space, and the last one is cut off: a packet that is torn and has
  // a bad sum gives "torn bad-checksum".
  std::string flags(const servosim::Packet& packet)
  {
    std::string text;
    text += packet.torn ? "torn " : "";
    text += packet.interleaved ? "interleaved " : "";
    text += packet.badChecksum ? "bad-checksum " : "";
    return text.empty() ? "clean" : text.substr(0, text.size() - 1);
  }

  struct RecordCase
  {
    const char* name;
    std::vector<Bytes> writes;  // each one write on the line
    std::vector<std::string> expected;  // hex and flags of each recorded packet
  };

  void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

  // On the line this is FF FF 01 02 01 FB: id 1, length 2, instruction 1, and the inverted low
  // byte of their sum 4 as checksum.
  const Bytes kPing1 = instructionPacket(1, 0x01);

  // The packet cut short announces 7 bytes after its length but brings only 03 and 1E before the
  // next header starts, so those six bytes are recorded as torn. In the interleaved case both
  // pings go out in one write, and the second is there before the first has been answered.
  const RecordCase kRecords[] = {
      {"OneAtATime", {kPing1}, {"FF FF 01 02 01 FB clean"}},
      {"StrayBytesBeforeAHeader",
       {concat({{0x00, 0x11}, kPing1})},
       {"00 11 torn", "FF FF 01 02 01 FB clean"}},
      {"CutShortByTheNextHeader",
       {concat({{0xFF, 0xFF, 0x01, 0x07, 0x03, 0x1E}, kPing1})},
       {"FF FF 01 07 03 1E torn", "FF FF 01 02 01 FB clean"}},
      {"SentBeforeTheReply",
       {concat({kPing1, instructionPacket(2, 0x01)})},
       {"FF FF 01 02 01 FB clean", "FF FF 02 02 01 FA interleaved"}},
      {"BadChecksum", {withBadChecksum(kPing1)}, {"FF FF 01 02 01 FA bad-checksum"}},
  };

  class Records : public ::testing::TestWithParam<RecordCase>
  {
  };

  TEST_P(Records, FlagWhatNoSoundMasterSends)
  {
    servosim::Bus bus;
    Line line(bus.slavePath());
    for (const Bytes& bytes : GetParam().writes)
    {
      line.send(bytes);
    }
    // The record is filled by the bus in its own time, so wait for the expected number before
    // reading it.
    ASSERT_TRUE(bus.waitForPackets(GetParam().expected.size(), std::chrono::seconds(10)));
    std::vector<std::string> got;
    for (const servosim::Packet& packet : bus.packets())
    {
      got.push_back(servosim::hex(packet.bytes) + " " + flags(packet));
    }
    EXPECT_EQ(got, GetParam().expected);
  }

  INSTANTIATE_TEST_SUITE_P(ServoSim, Records, ::testing::ValuesIn(kRecords),
                           [](const ::testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

  TEST(ServoSimRecord, PacketLeftUnfinishedIsTornOnSilence)
  {
    servosim::Bus bus;
    Line line(bus.slavePath());
    // Announces 7 more bytes and sends one. The wait that follows must come before the ping: sent
    // at once, the ping's header would end the packet, and not the silence this test is about.
    line.send({0xFF, 0xFF, 0x01, 0x07, 0x03});
    ASSERT_TRUE(bus.waitForPackets(1, std::chrono::seconds(10)));
    line.send(kPing1);
    // The ping's answer is the first thing received, so the torn packet was neither answered nor
    // allowed to swallow the ping.
    EXPECT_EQ(servosim::hex(line.receive(6)), servosim::hex(statusPacket(1, 0)));
    const std::vector<servosim::Packet> record = bus.packets();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(flags(record[0]), "torn");
    EXPECT_EQ(flags(record[1]), "clean");
  }

  struct FaultCase
  {
    const char* name;
    servosim::Faults faults;
    Bytes reply;  // what servo 1 answers to a ping
  };

  void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

  // Starts from the default faults and lets the function change what a case needs, so each table
  // row can be written as one expression.
  servosim::Faults faults(std::function<void(servosim::Faults&)> set)
  {
    servosim::Faults f;
    set(f);
    return f;
  }

  const Bytes kPing1Reply = statusPacket(1, 0);

  // The cut reply is just the first three bytes of the normal one, and garbage goes in front of an
  // intact packet. For the error bits the expected packet is built with 0x24 in it, so its
  // checksum must fit too.
  const FaultCase kFaults[] = {
      {"Silent", faults([](servosim::Faults& f) { f.silent = true; }), {}},
      {"CutToThree", faults([](servosim::Faults& f) { f.cutTo = 3; }), {0xFF, 0xFF, 0x01}},
      {"GarbageBefore", faults([](servosim::Faults& f) { f.garbage = {0xAA, 0x00}; }), concat({{0xAA, 0x00}, kPing1Reply})},
      {"ErrorBits", faults([](servosim::Faults& f) { f.errorBits = 0x24; }), statusPacket(1, 0x24)},
      {"Delay", faults([](servosim::Faults& f) { f.delay = std::chrono::milliseconds(30); }), kPing1Reply},
  };

  // The test fixture, not the servosim::Faults that the cases carry, which is why that one is
  // written with its namespace throughout.
  class Faults : public ::testing::TestWithParam<FaultCase>
  {
  };

  TEST_P(Faults, ShapeTheReplyOfThatServoOnly)
  {
    servosim::Options options;
    options.faults[1] = GetParam().faults;
    servosim::Bus bus(options);
    Line line(bus.slavePath());
    line.send(kPing1);
    // A silent servo gives nothing to wait for; the fence below then proves that no reply of servo
    // 1 came before it.
    if (!GetParam().reply.empty())
    {
      EXPECT_EQ(servosim::hex(line.receive(GetParam().reply.size())), servosim::hex(GetParam().reply));
    }
    line.send(kFence);
    EXPECT_EQ(servosim::hex(line.receive(kFenceReply.size())), servosim::hex(kFenceReply));
    // Default faults replace the old ones while the bus is running, and the next ping must get the
    // normal reply.
    bus.setFaults(1, servosim::Faults());
    line.send(kPing1);
    EXPECT_EQ(servosim::hex(line.receive(kPing1Reply.size())), servosim::hex(kPing1Reply)) << "fault cleared";
  }

  INSTANTIATE_TEST_SUITE_P(ServoSim, Faults, ::testing::ValuesIn(kFaults),
                           [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

  TEST(ServoSimStop, DoesNotWaitOutAPendingReplyDelay)
  {
    servosim::Options options;
    options.faults[1].delay = std::chrono::minutes(10);
    // Held by pointer so that the destruction itself can be made a step of the test.
    auto bus = std::make_unique<servosim::Bus>(options);
    Line line(bus->slavePath());
    line.send(kPing1);
    // The ping must have arrived before the hang-up, or there would be no delayed reply pending.
    ASSERT_TRUE(bus->waitForPackets(1, std::chrono::seconds(10)));
    bus->hangUp();
    EXPECT_TRUE(bus->hungUp());
    bus.reset();  // would sit out the ten minutes if the delay ignored the stop
  }

  // True when poll reports a hang-up or error, or when the read yields nothing; false when a byte
  // arrives or the line stays open and quiet for five seconds.
  bool endOfLine(const Line& line)
  {
    struct pollfd ready = {line.fd, POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0)
    {
      return false;
    }
    std::uint8_t byte;
    return (ready.revents & (POLLHUP | POLLERR)) != 0 || ::read(line.fd, &byte, 1) <= 0;
  }

  TEST(ServoSimHangUp, OnReceiptOfTheNthPacketBeforeItsReply)
  {
    servosim::Bus bus;
    Line line(bus.slavePath());
    // The first packet is still answered. The second is recorded but gets no reply, so the record
    // holds two packets while only one answer was received.
    bus.hangUpAfter(2);
    line.send(kPing1);
    EXPECT_EQ(servosim::hex(line.receive(6)), servosim::hex(kPing1Reply));
    line.send(kFence);
    EXPECT_TRUE(endOfLine(line));
    EXPECT_TRUE(bus.hungUp());
    EXPECT_EQ(bus.packets().size(), 2u);
  }

  TEST(ServoSimHangUp, Now)
  {
    servosim::Bus bus;
    Line line(bus.slavePath());
    bus.hangUp();
    EXPECT_TRUE(bus.hungUp());
    EXPECT_TRUE(endOfLine(line));
  }

  TEST(ServoSimMotion, TimedMotionFollowsTheMovingSpeed)
  {
    servosim::Options options;
    options.timedMotion = true;
    // From 100 to the goal 0x0300 = 768 is 668 steps, about 196 degrees. At under a degree a
    // second that takes more than three minutes, far longer than the checks below need.
    options.initialPosition[1] = 100;
    servosim::Bus bus(options);
    Line line(bus.slavePath());
    // Speed 1 (under a degree a second): still on its way long after.
    line.send(instructionPacket(1, 0x03, {30, 0x00, 0x03, 0x01, 0x00}));
    EXPECT_EQ(servosim::hex(line.receive(6)), servosim::hex(kPing1Reply));
    EXPECT_EQ(bus.reg8(1, 46), 1);
    EXPECT_LT(bus.presentPosition(1), 768);
    // Full speed: arrives, and stops moving.
    line.send(instructionPacket(1, 0x03, {32, 0x00, 0x00}));
    // The reply is only awaited, so that the new speed is in force before polling starts. The goal
    // is not sent again: the motion under way carries on to 768.
    line.receive(6);
    // Gives up after 1000 waits of 10 ms, about ten seconds, so a servo that never arrives fails
    // the test instead of hanging it.
    for (int wait = 0; wait < 1000 && bus.reg8(1, 46) == 1; ++wait)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(bus.reg8(1, 46), 0);
    EXPECT_EQ(bus.presentPosition(1), 768);
  }

  TEST(ServoSimLog, OneLinePerPacketInHex)
  {
    const testsupport::ScratchFile log_file("servo_sim_log.txt");
    const std::string& path = log_file.path();
    {
      // The bus lives only in this block and is gone before the log is read, so no line can still
      // be on its way to the file.
      servosim::Options options;
      options.logPath = path;
      servosim::Bus bus(options);
      Line line(bus.slavePath());
      line.send(kPing1);
      // Waiting for the reply keeps the second packet from being flagged as interleaved as well.
      line.receive(6);
      line.send(withBadChecksum(kPing1));
      line.receive(6);
    }
    std::ifstream log(path);
    std::vector<std::string> lines;
    for (std::string text; std::getline(log, text);)
    {
      lines.push_back(text);
    }
    // A packet without flags gets no suffix here, unlike the "clean" that the tests' own helper
    // adds.
    EXPECT_EQ(lines, (std::vector<std::string>{"FF FF 01 02 01 FB", "FF FF 01 02 01 FA bad-checksum"}));
  }

  // The program: usage, refusal of unknown options, and a served bus.
  struct ProgramRun
  {
    // The wait status from pclose, to be taken apart with WEXITSTATUS, or -1 if the program could
    // not be started.
    int status;
    std::string output;
  };

  ProgramRun runProgram(const std::string& arguments)
  {
    ProgramRun run{-1, ""};
    // Standard error is merged into the pipe, so messages are caught on whichever stream they
    // come.
    FILE* pipe = ::popen((std::string(SERVO_SIM_PROGRAM) + " " + arguments + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
    {
      return run;
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
    {
      run.output += buffer;
    }
    run.status = ::pclose(pipe);
    return run;
  }

  TEST(ServoSimProgram, HelpAndBadOptions)
  {
    const ProgramRun help = runProgram("--help");
    EXPECT_EQ(WEXITSTATUS(help.status), 0);
    EXPECT_NE(help.output.find("--hang-up-after"), std::string::npos);
    // Each refusal must exit with 2 and print this one line and nothing else. 2000 is refused as a
    // position because it is above 1023, and an option whose value is absent is reported without a
    // quoted value.
    const struct
    {
      const char* arguments;
      const char* line;
    } refusals[] = {
        {"--bogus", "servo-sim: unknown option \"--bogus\": not started (see --help)\n"},
        {"--cut 3", "servo-sim: bad --cut value \"3\": not started (see --help)\n"},
        {"--position 1=2000", "servo-sim: bad --position value \"1=2000\": not started (see --help)\n"},
        {"--delay", "servo-sim: bad --delay: not started (see --help)\n"},
    };
    for (const auto& refusal : refusals)
    {
      const ProgramRun run = runProgram(refusal.arguments);
      EXPECT_EQ(WEXITSTATUS(run.status), 2) << refusal.arguments;
      EXPECT_EQ(run.output, refusal.line);
    }
  }

  TEST(ServoSimProgram, PrintsItsPathServesAndStopsOnSigterm)
  {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child's standard output becomes the pipe, and the spare descriptors are closed. If the
    // program cannot be run, _exit leaves with 127 without running the exit handlers copied from
    // the test process.
    if (child == 0)
    {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(SERVO_SIM_PROGRAM, SERVO_SIM_PROGRAM, "--ids", "1,2", "--position", "2=1023", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string path;
    char c;
    // The parent has closed its own write end, so this also ends when the child dies without
    // printing; the path is then empty and the test stops below.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
    {
      path += c;
    }
    ::close(out[0]);
    ASSERT_FALSE(path.empty());
    {
      Line line(path);
      line.send(instructionPacket(2, 0x02, {36, 2}));
      // 1023 is 0x03FF and comes back low byte first.
      EXPECT_EQ(servosim::hex(line.receive(8)), servosim::hex(statusPacket(2, 0, {0xFF, 0x03})));
      // Servo 5 was left out of --ids. Its ping is sent first, so an answer to it would arrive
      // ahead of servo 1's reply and show in the comparison.
      line.send(instructionPacket(5, 0x01));
      line.send(kPing1);
      EXPECT_EQ(servosim::hex(line.receive(6)), servosim::hex(kPing1Reply)) << "servo 5 is not on this bus";
    }
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // True only if the program left by itself: it has to catch SIGTERM and exit with 0, not be
    // killed by the signal.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}
