// Serial transport and Dynamixel 1.0 packets of the CRANE+ servo bus.
#include "Craneplus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>

Craneplus crane;

namespace
{
  // How long a reply's first byte is awaited: a servo without power or a
  // broken bus must not hang the caller. The gap after a byte is bounded by
  // the device settings (VTIME).
  const int kReplyWaitMs = 100;

  const int kBroadcastId = 0xFE;
  const unsigned char kReadData = 0x02;
  const unsigned char kWriteData = 0x03;
  const unsigned char kRegWrite = 0x04;
  const unsigned char kAction = 0x05;

  const unsigned char kTorqueEnable = 0x18;
  const unsigned char kCwComplianceMargin = 0x1A;
  const unsigned char kPresentPosition = 0x24;

  const int kRegisterMax = 1023;

  // Truncates toward zero into lo..hi; values below lo and NaN give lo.
  int toRegister(double value, int lo, int hi)
  {
    if (!(value >= lo))
    {
      return lo;
    }
    if (value >= hi)
    {
      return hi;
    }
    return static_cast<int>(value);
  }

  bool validServo(int id)
  {
    return id >= 1 && id <= 5;
  }
}

Craneplus::Craneplus()
  : devicePath(), servo(), presentAngle(), cartesianLimit(), jointLimit(), fd(-1), tio()
{
  cartesianLimit.xUpper = 329;
  cartesianLimit.xLower = -300;
  cartesianLimit.yUpper = 314;
  cartesianLimit.yLower = -314;
  cartesianLimit.zUpper = 359;
  cartesianLimit.zLower = -20;
  for (int i = 0; i < 4; ++i)
  {
    jointLimit.joint[i].upper = 300;
    jointLimit.joint[i].lower = 0;
  }
  std::memset(&tio, 0, sizeof(tio));
}

std::unique_lock<std::recursive_mutex> Craneplus::lockBus()
{
  return std::unique_lock<std::recursive_mutex>(busMutex);
}

int Craneplus::OpenCOMDevice(const char* path)
{
  std::unique_lock<std::recursive_mutex> lock(busMutex);
  if (fd >= 0)
  {
    // A second open without a close would leak the old descriptor.
    ::close(fd);
    fd = -1;
  }
  devicePath = path != NULL ? path : "";
  fd = path != NULL ? ::open(path, O_RDWR | O_NOCTTY) : -1;
  if (fd < 0)
  {
    fd = -1;
    std::cout << "Cannot Open expected COM Port!" << std::endl;
    return 0;
  }
  std::cout << "Open COM Port:" << devicePath << std::endl;

  std::memset(&tio, 0, sizeof(tio));
  tio.c_iflag = IGNPAR;
  tio.c_oflag = 0;
  tio.c_cflag = B1000000 | CS8 | CREAD | CLOCAL;
  tio.c_lflag = 0;
  tio.c_cc[VTIME] = 10;
  tio.c_cc[VMIN] = 10;
  tcflush(fd, TCIOFLUSH);
  tcsetattr(fd, TCSANOW, &tio);
  return 1;
}

void Craneplus::CloseCOMDevice()
{
  std::unique_lock<std::recursive_mutex> lock(busMutex);
  // The colon is the Shift_JIS full-width one, sent as its raw two bytes.
  std::cout << "Close COM Port" << "\x81\x46" << devicePath << std::endl;
  if (fd >= 0)
  {
    ::close(fd);
  }
  fd = -1;
}

void Craneplus::serialWrite(unsigned char* buffer, int count)
{
  std::unique_lock<std::recursive_mutex> lock(busMutex);
  if (fd < 0 || buffer == NULL || count <= 0)
  {
    return;
  }
  ssize_t written = ::write(fd, buffer, count);
  (void)written;
  // Wait until the bytes are out; an output flush would drop a packet the
  // other side has not taken yet.
  tcdrain(fd);
}

int Craneplus::receive(unsigned char* buffer, int count)
{
  std::unique_lock<std::recursive_mutex> lock(busMutex);
  if (fd < 0 || buffer == NULL || count <= 0)
  {
    return 0;
  }
  struct pollfd ready;
  ready.fd = fd;
  ready.events = POLLIN;
  ready.revents = 0;
  int polled;
  do
  {
    polled = ::poll(&ready, 1, kReplyWaitMs);
  } while (polled < 0 && errno == EINTR);

  int got = 0;
  if (polled > 0 && (ready.revents & POLLIN) != 0)
  {
    // One read: it returns once count bytes have come, or VTIME after the
    // last byte; an error or end-of-file (hang-up) yields nothing.
    const ssize_t n = ::read(fd, buffer, count);
    got = n > 0 ? static_cast<int>(n) : 0;
  }
  tcflush(fd, TCIFLUSH);
  return got;
}

void Craneplus::serialRead(unsigned char* buffer, int count)
{
  receive(buffer, count);
}

int Craneplus::calcCheckSum(unsigned char* packet, int length)
{
  if (packet == NULL || length < 4)
  {
    return -1;
  }
  int sum = 0;
  for (int i = 2; i <= length - 2; ++i)
  {
    sum += packet[i];
  }
  return ~sum;
}

void Craneplus::sendPacket(int id, unsigned char instruction, const unsigned char* params, int count)
{
  unsigned char packet[6 + 16];
  if (count < 0 || count > 16)
  {
    return;
  }
  const int length = 6 + count;
  packet[0] = 0xFF;
  packet[1] = 0xFF;
  packet[2] = static_cast<unsigned char>(id);
  packet[3] = static_cast<unsigned char>(count + 2);
  packet[4] = instruction;
  if (count > 0)
  {
    std::memcpy(packet + 5, params, count);
  }
  packet[length - 1] = static_cast<unsigned char>(calcCheckSum(packet, length) & 0xFF);

  std::unique_lock<std::recursive_mutex> lock(busMutex);
  if (fd >= 0)
  {
    // A reply that came after its wait was over must not be taken for the
    // answer to this packet.
    tcflush(fd, TCIFLUSH);
  }
  serialWrite(packet, length);
}

void Craneplus::checkserial()
{
  unsigned char status[4];
  serialRead(status, 4);
}

void Craneplus::RegWrite(int id, ServoWrite* table)
{
  if (!validServo(id) || table == NULL)
  {
    return;
  }
  const ServoWrite& image = table[id - 1];
  if (!std::isfinite(image.position))
  {
    // No goal can be made of it; the servo keeps the goal it has.
    return;
  }
  const int goal = toRegister(image.position / 300 * 1024, 0, kRegisterMax);
  // A moving speed of 0 would mean full speed without speed control.
  const int speed = toRegister(image.speed + image.speed, 1, kRegisterMax);
  const int torque = toRegister(1024 * image.torque, 0, kRegisterMax);
  const unsigned char params[11] = {
    kCwComplianceMargin,
    static_cast<unsigned char>(image.cwMargin & 0xFF),
    static_cast<unsigned char>(image.ccwMargin & 0xFF),
    static_cast<unsigned char>(image.cwSlope & 0xFF),
    static_cast<unsigned char>(image.ccwSlope & 0xFF),
    static_cast<unsigned char>(goal & 0xFF),
    static_cast<unsigned char>((goal >> 8) & 0xFF),
    static_cast<unsigned char>(speed & 0xFF),
    static_cast<unsigned char>((speed >> 8) & 0xFF),
    static_cast<unsigned char>(torque & 0xFF),
    static_cast<unsigned char>((torque >> 8) & 0xFF),
  };
  std::unique_lock<std::recursive_mutex> lock(busMutex);
  sendPacket(id, kRegWrite, params, sizeof(params));
  checkserial();
}

void Craneplus::Action()
{
  sendPacket(kBroadcastId, kAction, NULL, 0);
}

void Craneplus::ReadServoAngle(int id, double* table)
{
  if (!validServo(id) || table == NULL)
  {
    return;
  }
  const unsigned char params[2] = {kPresentPosition, 0x02};
  unsigned char reply[8];
  std::unique_lock<std::recursive_mutex> lock(busMutex);
  sendPacket(id, kReadData, params, sizeof(params));
  const int got = receive(reply, sizeof(reply));
  // Only a whole status packet of this servo counts; otherwise the last
  // angle read stays.
  if (got != static_cast<int>(sizeof(reply)) || reply[0] != 0xFF || reply[1] != 0xFF
      || reply[2] != id || reply[3] != 4
      || reply[7] != static_cast<unsigned char>(calcCheckSum(reply, sizeof(reply)) & 0xFF))
  {
    return;
  }
  const unsigned int raw = reply[5] | (reply[6] << 8);
  table[id - 1] = raw * 300 * (1.0 / 1024);
}

void Craneplus::ReadArmAngle()
{
  std::unique_lock<std::recursive_mutex> lock(busMutex);
  for (int id = 1; id <= 5; ++id)
  {
    ReadServoAngle(id, presentAngle);
  }
}

void Craneplus::initServo(int id, ServoWrite* table)
{
  if (!validServo(id) || table == NULL)
  {
    return;
  }
  std::unique_lock<std::recursive_mutex> lock(busMutex);
  ServoWrite& image = table[id - 1];
  image.cwMargin = 1;
  image.ccwMargin = 1;
  image.cwSlope = 32;
  image.ccwSlope = 32;
  image.position = 150.0;
  image.speed = 20.0;
  image.torque = 0.95;
}

void Craneplus::initArm()
{
  std::unique_lock<std::recursive_mutex> lock(busMutex);
  for (int id = 1; id <= 5; ++id)
  {
    initServo(id, servo);
  }
}

void Craneplus::ServoOnOff(int on)
{
  std::unique_lock<std::recursive_mutex> lock(busMutex);
  for (int id = 1; id <= 5; ++id)
  {
    const unsigned char params[2] = {kTorqueEnable, static_cast<unsigned char>(on & 0xFF)};
    sendPacket(id, kWriteData, params, sizeof(params));
    checkserial();
  }
}

void Craneplus::ArmAction()
{
  std::unique_lock<std::recursive_mutex> lock(busMutex);
  for (int id = 1; id <= 5; ++id)
  {
    RegWrite(id, servo);
  }
  Action();
}

void Craneplus::CRANEcloseGripper()
{
  std::unique_lock<std::recursive_mutex> lock(busMutex);
  servo[4].position = 185.0;
  RegWrite(5, servo);
  Action();
}

void Craneplus::CRANEopenGripper()
{
  std::unique_lock<std::recursive_mutex> lock(busMutex);
  servo[4].position = 130.0;
  RegWrite(5, servo);
  Action();
}

void Craneplus::CRANEmoveGripper(double ratio)
{
  if (!std::isfinite(ratio))
  {
    return;
  }
  std::unique_lock<std::recursive_mutex> lock(busMutex);
  servo[4].position = ratio * 0.01 * (-55.0) + 185.0;
  RegWrite(5, servo);
  Action();
}
