// How much the arm controller's service adds to the bus exchanges of a move.
//
// The program starts a copy of itself as the server (both servants on a
// real ORB, the driver opened on the simulator's slave) and calls
// movePTPJointAbs there over CORBA on 127.0.0.1. In between, it performs the
// same exchanges straight on the same simulated bus: five present-position
// reads, five registered writes each with its status, one action. Both are
// timed in alternating blocks and printed with their ratio.
//
//   arm_move_bench [moves per block] [blocks]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

#include "Craneplus.h"
#include "ManipulatorCommonInterface_CommonSVC_impl.h"
#include "ManipulatorCommonInterface_MiddleLevelSVC_impl.h"
#include "ServoSim.h"

extern char** environ;

namespace
{
  using Clock = std::chrono::steady_clock;

  // Server side: the servants on the slave path; the reference goes to fd.
  int serve(const char* slave, int iorFd)
  {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);  // the operations' console lines
    int argc = 3;
    const char* argv[] = {"arm_move_bench", "-ORBendPoint", "giop:tcp:127.0.0.1:", nullptr};
    CORBA::ORB_var orb = CORBA::ORB_init(argc, const_cast<char**>(argv));
    CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(object);
    poa->the_POAManager()->activate();
    JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl* middle = new JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl;
    PortableServer::ObjectId_var id = poa->activate_object(middle);
    if (crane.OpenCOMDevice(slave) != 1)
    {
      std::cerr << "arm_move_bench: cannot open " << slave << ": server stops" << std::endl;
      return 1;
    }
    crane.initArm();
    JARA_ARM::RETURN_ID_var speed = middle->setSpeedJoint(50);
    CORBA::String_var ior = orb->object_to_string(CORBA::Object_var(poa->id_to_reference(id)));
    std::string line = std::string(ior.in()) + "\n";
    if (::write(iorFd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    {
      return 1;
    }
    ::close(iorFd);
    orb->run();
    return 0;
  }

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
  if (argc == 4 && std::strcmp(argv[1], "--serve") == 0)
  {
    return serve(argv[2], std::atoi(argv[3]));
  }
  const int perBlock = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int blocks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

  servosim::Bus bus;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0)
  {
    std::perror("arm_move_bench: pipe");
    return 1;
  }
  const std::string fdText = std::to_string(pipeFds[1]);
  const char* childArgv[] = {argv[0], "--serve", bus.slavePath().c_str(), fdText.c_str(), nullptr};
  pid_t server = 0;
  if (posix_spawn(&server, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(childArgv), environ) != 0)
  {
    std::perror("arm_move_bench: cannot start the server");
    return 1;
  }
  ::close(pipeFds[1]);
  std::string ior;
  char c;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
  {
    ior += c;
  }
  ::close(pipeFds[0]);
  if (ior.empty())
  {
    std::cerr << "arm_move_bench: the server gave no reference: stopping" << std::endl;
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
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
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return 1;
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
  std::printf("refused moves: %d, flagged packets: %zu\n", refused, flagged);

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return refused == 0 && flagged == 0 ? 0 : 1;
}
