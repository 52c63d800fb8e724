// Arbitrary bytes standing on the servo bus as the servos' replies, while
// the driver reads all five angles, switches the torque on and makes a move.
// Whatever comes back, an angle either keeps its old value or is one a
// status packet can carry, and the driver sends every packet of the work,
// each whole and correctly checksummed, none dropped and none torn.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Craneplus.h"

namespace
{
  const double kUnread = -1.0;
  const double kLargestAngle = 65535 * 300 * (1.0 / 1024);

  // Five reads, five torque writes, five staged writes and the action of
  // the move, one staged write and the action of the gripper.
  const int kPacketsSent = 18;

  // The bytes the driver sent, cut into packets; -1 on anything that is not
  // a well-formed instruction packet to servo 1 to 5 or to all.
  int countPackets(const std::vector<std::uint8_t>& sent)
  {
    int packets = 0;
    std::size_t at = 0;
    while (at < sent.size())
    {
      if (sent.size() - at < 6 || sent[at] != 0xFF || sent[at + 1] != 0xFF)
        return -1;
      const int id = sent[at + 2];
      const std::size_t total = sent[at + 3] + 4u;
      if (!((id >= 1 && id <= 5) || id == 0xFE) || sent.size() - at < total)
        return -1;
      unsigned sum = 0;
      for (std::size_t i = at + 2; i < at + total - 1; ++i)
        sum += sent[i];
      if (sent[at + total - 1] != static_cast<std::uint8_t>(~sum))
        return -1;
      at += total;
      ++packets;
    }
    return packets;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size > 65536)
    return 0;
  int bus[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, bus) != 0)
    std::abort();
  // All replies are there at once, then the line goes quiet: no read waits.
  if (size > 0 && ::write(bus[1], data, size) != static_cast<ssize_t>(size))
    std::abort();
  ::shutdown(bus[1], SHUT_WR);

  Craneplus arm;
  arm.fd = bus[0];
  for (double& angle : arm.presentAngle)
    angle = kUnread;
  arm.initArm();
  arm.ReadArmAngle();
  for (double angle : arm.presentAngle)
  {
    if (angle != kUnread && !(angle >= 0.0 && angle <= kLargestAngle))
      std::abort();
  }
  arm.ServoOnOff(1);
  double joints[4] = {10, -20, 30, -40};
  arm.setCRANEJointdata(joints);
  arm.ArmAction();
  arm.CRANEmoveGripper(50);
  ::close(bus[0]);
  arm.fd = -1;

  std::vector<std::uint8_t> sent;
  std::uint8_t chunk[512];
  for (ssize_t n; (n = ::read(bus[1], chunk, sizeof chunk)) > 0;)
    sent.insert(sent.end(), chunk, chunk + n);
  ::close(bus[1]);
  if (countPackets(sent) != kPacketsSent)
    std::abort();
  return 0;
}
