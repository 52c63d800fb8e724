// How much the arm controller's service adds to the bus exchanges of a move.
//
// The program runs Limb4Comp on the simulator's slave (with a naming
// service of its own on 127.0.0.1), takes the Middle service's reference
// with rtctl and calls movePTPJointAbs there over CORBA. In between, it
// performs the same exchanges straight on the same simulated bus: five
// present-position reads, five registered writes each with its status, one
// action. Both are timed in alternating blocks and printed with their ratio.
//
//   arm_move_bench [moves per block] [blocks]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <ManipulatorCommonInterface_MiddleLevel.hh>

#include "../../tests/support/Processes.h"
#include "ServoSim.h"

namespace
{
  using Clock = std::chrono::steady_clock;

  // Client side: the bare exchanges, with the driver's own device settings.
  class BareBus
  {
  public:
    explicit BareBus(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY))
    {
      struct termios tio;
      std::memset(&tio, 0, sizeof(tio));
      tio.c_iflag = IGNPAR;
      tio.c_cflag = B1000000 | CS8 | CREAD | CLOCAL;
      tio.c_cc[VTIME] = 10;
      tio.c_cc[VMIN] = 10;
      tcflush(fd, TCIOFLUSH);
      tcsetattr(fd, TCSANOW, &tio);
    }
    ~BareBus() { ::close(fd); }
    bool ok() const { return fd >= 0; }

    void move(int goal)
    {
      unsigned char reply[8];
      for (int id = 1; id <= 5; ++id)
      {
        send(servosim::instructionPacket(id, 0x02, {0x24, 0x02}));
        receive(reply, 8);
      }
      for (int id = 1; id <= 5; ++id)
      {
        send(servosim::instructionPacket(id, 0x04,
          {0x1A, 1, 1, 32, 32, static_cast<std::uint8_t>(goal & 0xFF), static_cast<std::uint8_t>(goal >> 8),
           100, 0, 0xCC, 0x03}));
        receive(reply, 4);
      }
      send(servosim::instructionPacket(0xFE, 0x05));
    }

  private:
    void send(const servosim::Bytes& packet)
    {
      if (::write(fd, packet.data(), packet.size()) < 0)
      {
        std::perror("arm_move_bench: write");
      }
      tcdrain(fd);
    }

    void receive(unsigned char* buffer, int count)
    {
      struct pollfd ready = {fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0 && ::read(fd, buffer, count) < 0)
      {
        std::perror("arm_move_bench: read");
      }
      tcflush(fd, TCIFLUSH);
    }

    int fd;
  };

  double micros(Clock::duration d)
  {
    return std::chrono::duration<double, std::micro>(d).count();
  }
}

int main(int argc, char** argv)
{
  const int perBlock = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int blocks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

  servosim::Bus bus;
  testsupport::OmniNames names;
  testsupport::Child arm({LIMB4COMP, "-o", "corba.nameservers: " + names.address(),
                          "-o", "corba.endpoints: 127.0.0.1:", "-o", "logger.enable: NO",
                          "-o", "exec_cxt.periodic.rate: 20",  // as deployed
                          "-o", "Category.Limb4.conf.default.port_name: " + bus.slavePath(),
                          "-o", "manager.components.preactivation: Limb40"});
  if (!arm.waitFor("Servo ON"))
  {
    std::cerr << "arm_move_bench: Limb4Comp did not switch the arm on: stopping\n" << arm.output() << std::endl;
    return 1;
  }
  const testsupport::Run found = testsupport::run(
    {RTCTL, "--nameserver", names.address(), "ior", "Limb40:ManipulatorCommonInterface_Middle"});
  const std::string ior = found.output.substr(0, found.output.find('\n'));
  if (found.status != 0 || ior.compare(0, 4, "IOR:") != 0)
  {
    std::cerr << "arm_move_bench: no reference for Limb40's Middle service: stopping\n" << found.output << std::endl;
    return 1;
  }

  int orbArgc = 1;
  const char* orbArgv[] = {"arm_move_bench", nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, const_cast<char**>(orbArgv));
  JARA_ARM::ManipulatorCommonInterface_Middle_var middle =
    JARA_ARM::ManipulatorCommonInterface_Middle::_narrow(CORBA::Object_var(orb->string_to_object(ior.c_str())));
  BareBus bare(bus.slavePath());
  if (CORBA::is_nil(middle) || !bare.ok())
  {
    std::cerr << "arm_move_bench: no service or no bus: stopping" << std::endl;
    return 1;
  }
  {
    JARA_ARM::RETURN_ID_var speed = middle->setSpeedJoint(50);
  }

  JARA_ARM::JointPos there;
  there.length(4);
  for (CORBA::ULong i = 0; i < 4; ++i)
  {
    there[i] = 10;
  }
  JARA_ARM::JointPos back;
  back.length(4);
  for (CORBA::ULong i = 0; i < 4; ++i)
  {
    back[i] = 0;
  }

  // Warm up both paths (connection, first exchanges).
  for (int i = 0; i < 20; ++i)
  {
    JARA_ARM::RETURN_ID_var r = middle->movePTPJointAbs(i % 2 ? there : back);
    bare.move(i % 2 ? 546 : 512);
  }

  Clock::duration serviceTime{};
  Clock::duration bareTime{};
  Clock::duration callTime{};
  int refused = 0;
  for (int block = 0; block < blocks; ++block)
  {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < perBlock; ++i)
    {
      JARA_ARM::RETURN_ID_var r = middle->movePTPJointAbs(i % 2 ? there : back);
      refused += r->id != 0;
    }
    serviceTime += Clock::now() - start;
    start = Clock::now();
    for (int i = 0; i < perBlock; ++i)
    {
      bare.move(i % 2 ? 546 : 512);
    }
    bareTime += Clock::now() - start;
    // The same call path with no bus in it: what the ORB and the process
    // boundary cost on their own.
    start = Clock::now();
    for (int i = 0; i < perBlock; ++i)
    {
      JARA_ARM::RETURN_ID_var r = middle->pause();
    }
    callTime += Clock::now() - start;
  }

  const int moves = perBlock * blocks;
  const double service = micros(serviceTime) / moves;
  const double bareMove = micros(bareTime) / moves;
  std::size_t flagged = 0;
  for (const servosim::Packet& packet : bus.packets())
  {
    flagged += !packet.clean();
  }
  std::printf("moves per path:                  %d\n", moves);
  std::printf("movePTPJointAbs over CORBA:      %.1f us per move\n", service);
  std::printf("bare bus exchanges:              %.1f us per move\n", bareMove);
  std::printf("ratio service / bare:            %.3f (aim: at most 1.30)\n", service / bareMove);
  std::printf("a call without the bus (pause):  %.1f us\n", micros(callTime) / moves);
  std::printf("refused moves: %d, flagged packets: %zu\n", refused, flagged);

  arm.stop(SIGTERM);
  return refused == 0 && flagged == 0 ? 0 : 1;
}
