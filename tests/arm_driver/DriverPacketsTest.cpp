// The packets the driver puts on the bus, byte for byte, the reply
// conversions and the console lines of opening and closing the device.
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>

#include "DriverFixture.h"

namespace
{
  using servosim::Bytes;

  // Registered write of registers 26 to 35 with the servo defaults around
  // the given goal and speed registers.
  Bytes regWrite(int id, int goal, int speed = 40, int torque = 972)
  {
    // Two-byte registers go out low byte first. Goal 546 is 0x0222 and goes as 0x22 0x02; torque
    // 972 is 0x03CC and goes as 0xCC 0x03. The first data byte, 0x1A, is the start register 26,
    // and the ten values after it fill 26 to 35.
    return servosim::instructionPacket(
        id, 0x04,
        {0x1A, 1, 1, 32, 32, static_cast<std::uint8_t>(goal & 0xFF), static_cast<std::uint8_t>(goal >> 8),
         static_cast<std::uint8_t>(speed & 0xFF), static_cast<std::uint8_t>(speed >> 8),
         static_cast<std::uint8_t>(torque & 0xFF), static_cast<std::uint8_t>(torque >> 8)});
  }

  Bytes torque(int id, int on)
  {
    return servosim::instructionPacket(id, 0x03, {0x18, static_cast<std::uint8_t>(on)});
  }

  // Written out as literal bytes so that it does not depend on the packet builder. The checksum is
  // the complement of the sum after the header: 0xFE + 0x02 + 0x05 = 0x105, whose low byte 0x05
  // gives 0xFA. The id 0xFE addresses all servos at once.
  const Bytes kAction{0xFF, 0xFF, 0xFE, 0x02, 0x05, 0xFA};

  struct PacketCase
  {
    const char* name;
    std::function<void(Craneplus&)> act;
    std::vector<Bytes> expected;
    // May be null when the packets alone settle the case.
    std::function<void(const servosim::Bus&)> servosAfter;
  };

  void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

  // initArm fills in the servo defaults without sending anything, so a case's expected list holds
  // just what act sends.
  void initThen(Craneplus& arm, const std::function<void(Craneplus&)>& act)
  {
    arm.initArm();
    act(arm);
  }

  const double kNaN = std::numeric_limits<double>::quiet_NaN();

  // Some packets are spelled out byte by byte to check the builders as well. Goals are degrees *
  // 1024 / 300 with the fraction dropped. The gripper values fit 185 degrees closed and 130 open:
  // ratio 50 is 157.5 degrees, or 537.6, sent as 537, and ratio 1 is 184.45 degrees, or 629.6,
  // sent as 629.
  const PacketCase kPacketCases[] = {
      {"Action", [](Craneplus& a) { a.Action(); }, {kAction}, nullptr},
      {"TorqueOn",
       [](Craneplus& a) { a.ServoOnOff(1); },
       {{0xFF, 0xFF, 0x01, 0x04, 0x03, 0x18, 0x01, 0xDE}, torque(2, 1), torque(3, 1), torque(4, 1), torque(5, 1)},
       [](const servosim::Bus& bus) {
         for (int id = 1; id <= 5; ++id)
         {
           EXPECT_EQ(bus.reg8(id, 24), 1) << "servo " << id;
         }
       }},
      {"TorqueOff",
       [](Craneplus& a) { a.ServoOnOff(0); },
       {torque(1, 0), torque(2, 0), torque(3, 0), torque(4, 0), {0xFF, 0xFF, 0x05, 0x04, 0x03, 0x18, 0x00, 0xDB}},
       nullptr},
      {"PresentPositionRead",
       [](Craneplus& a) { a.ReadServoAngle(1, a.presentAngle); },
       {{0xFF, 0xFF, 0x01, 0x04, 0x02, 0x24, 0x02, 0xD2}},
       nullptr},
      {"RegWriteAfterInitArm",
       [](Craneplus& a) { initThen(a, [](Craneplus& b) { b.RegWrite(1, b.servo); }); },
       {{0xFF, 0xFF, 0x01, 0x0D, 0x04, 0x1A, 0x01, 0x01, 0x20, 0x20, 0x00, 0x02, 0x28, 0x00, 0xCC, 0x03, 0x98}},
       [](const servosim::Bus& bus) {
         // Register 44 reads 1 while a registered write is waiting and 0 once the action has
         // carried it out.
         EXPECT_EQ(bus.reg8(1, 44), 1);
         // The packet carries speed 40 for register 32; reading 0 there shows that the servo has
         // stored the write but not applied it.
         EXPECT_EQ(bus.reg16(1, 32), 0) << "held until the action";
       }},
      {"ArmAction",
       [](Craneplus& a) {
         initThen(a, [](Craneplus& b) {
           // Joint angles count from the servo centre at 150 degrees, and the third and fourth run
           // the other way. So 10 becomes 160 degrees and raw 546, while 30 becomes 120 degrees,
           // 409.6, and raw 409.
           double joints[4] = {10, 20, 30, 40};
           b.setCRANEJointdata(joints);
           b.ArmAction();
         });
       },
       {regWrite(1, 546), regWrite(2, 580), regWrite(3, 409), regWrite(4, 375), regWrite(5, 512), kAction},
       [](const servosim::Bus& bus) {
         EXPECT_EQ(bus.presentPosition(1), 546);
         EXPECT_EQ(bus.presentPosition(4), 375);
         EXPECT_EQ(bus.reg8(1, 44), 0);
       }},
      {"GripperClosed",
       [](Craneplus& a) { initThen(a, [](Craneplus& b) { b.CRANEcloseGripper(); }); },
       {regWrite(5, 631), kAction},
       [](const servosim::Bus& bus) { EXPECT_EQ(bus.presentPosition(5), 631); }},
      {"GripperOpen",
       [](Craneplus& a) { initThen(a, [](Craneplus& b) { b.CRANEopenGripper(); }); },
       {regWrite(5, 443), kAction},
       nullptr},
      {"GripperRatio50",
       [](Craneplus& a) { initThen(a, [](Craneplus& b) { b.CRANEmoveGripper(50); }); },
       {regWrite(5, 537), kAction},
       nullptr},
      {"GripperRatio1",
       [](Craneplus& a) { initThen(a, [](Craneplus& b) { b.CRANEmoveGripper(1); }); },
       {regWrite(5, 629), kAction},
       nullptr},
      {"GripperRatioNotANumberSendsNothing",
       [](Craneplus& a) { initThen(a, [](Craneplus& b) { b.CRANEmoveGripper(kNaN); }); },
       {},
       nullptr},
      {"Goal300SentAs1023",
       [](Craneplus& a) {
         initThen(a, [](Craneplus& b) {
           // 300 degrees converts to 1024, one more than the ten-bit maximum, so the goal is
           // capped at 1023.
           b.servo[0].position = 300.0;
           b.RegWrite(1, b.servo);
         });
       },
       {regWrite(1, 1023)},
       [](const servosim::Bus& bus) { EXPECT_EQ(bus.reg8(1, 44), 1) << "the servo accepted the goal"; }},
      {"NegativeGoalSentAs0",
       [](Craneplus& a) {
         initThen(a, [](Craneplus& b) {
           // -4 degrees would convert to a negative raw value, which the unsigned register bytes
           // cannot carry, so it is held at 0.
           b.servo[0].position = -4.0;
           b.RegWrite(1, b.servo);
         });
       },
       {regWrite(1, 0)},
       nullptr},
      {"SpeedBelowHalfSentAs1",
       [](Craneplus& a) {
         initThen(a, [](Craneplus& b) {
           // Both 0.0 and 0.4 would become 0 as whole numbers; the lowest speed sent is 1. The
           // servos not touched here keep the default of 40.
           b.servo[1].speed = 0.0;
           b.servo[2].speed = 0.4;
           b.ArmAction();
         });
       },
       {regWrite(1, 512), regWrite(2, 512, 1), regWrite(3, 512, 1), regWrite(4, 512), regWrite(5, 512), kAction},
       nullptr},
      {"NonFiniteGoalIsNotSent",
       [](Craneplus& a) {
         initThen(a, [](Craneplus& b) {
           // Neither value can be converted to a register. Just the writes for servos 1 and 2 are
           // left out; the other three and the action still go.
           b.servo[0].position = kNaN;
           b.servo[1].position = std::numeric_limits<double>::infinity();
           b.ArmAction();
         });
       },
       {regWrite(3, 512), regWrite(4, 512), regWrite(5, 512), kAction},
       nullptr},
  };

  class Packets : public CraneOnBus, public ::testing::WithParamInterface<PacketCase>
  {
  };

  TEST_P(Packets, GoOutByteForByteAndReachTheServos)
  {
    const PacketCase& c = GetParam();
    c.act(arm);
    // Taken before the registers are looked at, because the fencing read inside shows that the bus
    // has handled everything sent earlier. Comparing hex text makes a mismatch readable.
    EXPECT_EQ(hexAll(sentSoFar()), hexAll(c.expected));
    if (c.servosAfter)
    {
      c.servosAfter(bus);
    }
  }

  INSTANTIATE_TEST_SUITE_P(Crane, Packets, ::testing::ValuesIn(kPacketCases),
                           [](const ::testing::TestParamInfo<PacketCase>& info) { return info.param.name; });

  struct ReplyCase
  {
    int raw;
    // The angle is raw * 300 / 1024. Dividing by a power of two is exact here, so 1023 gives
    // exactly 299.70703125.
    double angle;
  };

  void PrintTo(const ReplyCase& c, std::ostream* os) { *os << "raw " << c.raw; }

  class Replies : public CraneOnBus, public ::testing::WithParamInterface<ReplyCase>
  {
  };

  TEST_P(Replies, ConvertToServoDegrees)
  {
    // Servo 2 fills entry 1, which leaves entry 0 to show whether a neighbour was overwritten.
    bus.setPresentPosition(2, GetParam().raw);
    arm.ReadServoAngle(2, arm.presentAngle);
    EXPECT_DOUBLE_EQ(arm.presentAngle[1], GetParam().angle);
    EXPECT_EQ(arm.presentAngle[0], 0.0) << "only the entry of the servo read changes";
  }

  // Raw 512 comes as 0x00 0x02, raw 1023 as 0xFF 0x03.
  INSTANTIATE_TEST_SUITE_P(Crane, Replies,
                           ::testing::Values(ReplyCase{512, 150.0}, ReplyCase{1023, 299.70703125},
                                             ReplyCase{0, 0.0}, ReplyCase{1, 0.29296875}));

  TEST_F(CraneOnBus, ReadArmAngleReadsAllFiveInOrder)
  {
    // All five values differ, so an angle stored in the wrong entry cannot pass unnoticed.
    const int raw[5] = {546, 580, 409, 375, 631};
    for (int id = 1; id <= 5; ++id)
    {
      bus.setPresentPosition(id, raw[id - 1]);
    }
    arm.ReadArmAngle();
    std::vector<Bytes> expected;
    for (int id = 1; id <= 5; ++id)
    {
      // The read asks for two bytes from register 0x24, which is 36, the present position.
      expected.push_back(servosim::instructionPacket(id, 0x02, {0x24, 0x02}));
      EXPECT_DOUBLE_EQ(arm.presentAngle[id - 1], raw[id - 1] * 300 * (1.0 / 1024)) << "servo " << id;
    }
    // The fencing read of servo 5 is not part of the returned list, so exactly five reads are
    // expected.
    EXPECT_EQ(hexAll(sentSoFar()), hexAll(expected));
  }

  TEST(CraneCheckSum, ShortPacketsGiveAllBitsSetOthersTheComplement)
  {
    Craneplus arm;
    unsigned char packet[] = {0xFF, 0xFF, 0xFE, 0x02, 0x05, 0x00};
    for (int length = 0; length <= 3; ++length)
    {
      // The sum leaves out the two header bytes and the checksum's own place at the end. Up to
      // length 3 nothing is left to add, and the complement of 0 is -1.
      EXPECT_EQ(arm.calcCheckSum(packet, length), -1) << "length " << length;
    }
    // The result is a full int with its high bits set, so it is masked to the one byte that goes
    // into the packet.
    EXPECT_EQ(arm.calcCheckSum(packet, 6) & 0xFF, 0xFA);
    // At length 4 just the byte at index 2 is summed, and the result is compared unmasked.
    EXPECT_EQ(arm.calcCheckSum(packet, 4), ~0xFE);
  }

  TEST(CraneDevice, OpenAndCloseLines)
  {
    servosim::Bus bus;
    Craneplus arm;
    testing::internal::CaptureStdout();
    EXPECT_EQ(arm.OpenCOMDevice(bus.slavePath().c_str()), 1);
    arm.CloseCOMDevice();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Open COM Port:" + bus.slavePath() + "\nClose COM Port\x81\x46" + bus.slavePath() + "\n");
    EXPECT_EQ(arm.fd, -1);
  }

  // The settings are made from scratch, whatever the device had before:
  // raw 8N1 at 1,000,000 bit/s, a read returning at its count or 1.0 s
  // after the last byte.
  TEST(CraneDevice, OpenWritesTheLineSettingsFromScratch)
  {
    servosim::Bus bus;
    // Line settings belong to the device and not to a descriptor, so this second one can spoil
    // them beforehand and read them afterwards. O_NOCTTY keeps the terminal from becoming the
    // test's controlling terminal.
    const int other = ::open(bus.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    struct termios before;
    ASSERT_EQ(::tcgetattr(other, &before), 0);
    // These flags, here and below, are the opposite of what the driver needs. A driver that merely
    // added its own flags to the existing ones would leave them set and fail.
    before.c_iflag |= ICRNL | IXON;
    before.c_oflag |= OPOST;
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_cflag |= PARENB | CSTOPB;
    ASSERT_EQ(::tcsetattr(other, TCSANOW, &before), 0);

    Craneplus arm;
    testing::internal::CaptureStdout();
    ASSERT_EQ(arm.OpenCOMDevice(bus.slavePath().c_str()), 1);
    struct termios device;
    // Read while the driver still has the device open. The result is checked later, once the
    // output capture has ended and the descriptor is closed.
    const int got = ::tcgetattr(other, &device);
    arm.CloseCOMDevice();
    testing::internal::GetCapturedStdout();
    ::close(other);
    ASSERT_EQ(got, 0);

    struct Field
    {
      const char* name;
      unsigned long kept;
      unsigned long device;
      unsigned long expected;
    };
    // Limits the device's control flags to those under test, since the terminal may carry others.
    // The driver's own record is compared without the mask and must hold nothing else.
    const unsigned long cflagMask = CBAUD | CSIZE | CSTOPB | PARENB | CREAD | CLOCAL | CRTSCTS;
    const Field fields[] = {
        {"c_iflag", arm.tio.c_iflag, device.c_iflag, IGNPAR},
        {"c_oflag", arm.tio.c_oflag, device.c_oflag, 0},
        {"c_cflag", arm.tio.c_cflag, device.c_cflag & cflagMask, B1000000 | CS8 | CREAD | CLOCAL},
        {"c_lflag", arm.tio.c_lflag, device.c_lflag, 0},
        {"VTIME", arm.tio.c_cc[VTIME], device.c_cc[VTIME], 10},
        {"VMIN", arm.tio.c_cc[VMIN], device.c_cc[VMIN], 10},
    };
    for (const Field& f : fields)
    {
      EXPECT_EQ(f.kept, f.expected) << f.name << " of the driver's record";
      EXPECT_EQ(f.device, f.expected) << f.name << " of the device";
    }
  }

  // With no device, nothing may reach any descriptor: fd 0 is made a socket
  // whose other end would see any stray write.
  TEST(CraneDevice, MissingDeviceTouchesNoDescriptor)
  {
    const char* missing = "/dev/serial/by-id/usb-none-such-adapter";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Keeps the real standard input so that it can be put back afterwards.
    const int savedStdin = ::dup(0);
    // Descriptor 0 is the one at risk: it is what a descriptor variable left at zero would write
    // to or close.
    ASSERT_GE(::dup2(pair[0], 0), 0);
    ::fcntl(pair[1], F_SETFL, O_NONBLOCK);

    Craneplus arm;
    // A recognisable value that a read without a device must leave alone.
    arm.presentAngle[2] = 42.0;
    testing::internal::CaptureStdout();
    const int opened = arm.OpenCOMDevice(missing);
    // From here each kind of call is made without a device, including both torque states and the
    // close.
    arm.initArm();
    arm.ServoOnOff(1);
    arm.ArmAction();
    arm.ReadArmAngle();
    arm.CRANEcloseGripper();
    arm.ServoOnOff(0);
    arm.CloseCOMDevice();
    const std::string out = testing::internal::GetCapturedStdout();

    char stray[16];
    // The socket is non-blocking, so with nothing written this returns -1 at once. pair[0] is
    // still open, so a closed descriptor 0 would not show up here as end of file.
    const ssize_t got = ::recv(pair[1], stray, sizeof(stray), 0);
    // Has to be asked before the real standard input is put back, which would make descriptor 0
    // valid again in any case.
    const bool stdinOpen = ::fcntl(0, F_GETFD) != -1;
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    ::close(pair[0]);
    ::close(pair[1]);

    // The checks come after standard input is restored and the capture has ended, so their
    // messages go out normally.
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(arm.fd, -1);
    // The close line is printed even though nothing was opened, and it names the path that was
    // tried.
    EXPECT_EQ(out, std::string("Cannot Open expected COM Port!\nClose COM Port\x81\x46") + missing + "\n");
    EXPECT_EQ(got, -1) << "bytes went to fd 0";
    EXPECT_TRUE(stdinOpen) << "the close closed fd 0";
    EXPECT_EQ(arm.presentAngle[2], 42.0);
  }

  TEST(CraneDevice, ReopenUsesTheNewPath)
  {
    servosim::Bus first;
    servosim::Bus second;
    Craneplus arm;
    testing::internal::CaptureStdout();
    arm.OpenCOMDevice(first.slavePath().c_str());
    // Opens the second device with no close in between; the console then shows one close line, for
    // the second path.
    arm.OpenCOMDevice(second.slavePath().c_str());
    arm.ServoOnOff(1);
    arm.CloseCOMDevice();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Open COM Port:" + first.slavePath() + "\nOpen COM Port:" + second.slavePath()
                  + "\nClose COM Port\x81\x46" + second.slavePath() + "\n");
    // Waits for all five torque packets on the second bus first, so that the empty first bus means
    // they went elsewhere and are not just late.
    EXPECT_TRUE(second.waitForPackets(5, std::chrono::seconds(10)));
    EXPECT_TRUE(first.packets().empty());
  }
}
