// How much the arm controller's service adds to the bus exchanges of a move.
//
// The program runs Limb4Comp on the simulator's slave (with a naming
// service of its own on 127.0.0.1), takes the Middle service's reference
// with rtctl and calls movePTPJointAbs there over CORBA. Next to it, a
// worker process performs the same exchanges straight on the same
// simulated bus: five present-position reads, five registered writes each
// with its status, one action. The worker has the simulator in another
// process, as the component has, so that both pay the same crossings; it
// opens the slave with the driver's device settings and makes the calls the
// driver's transport makes (write and tcdrain; poll for the first byte,
// read, input flush).
//
// The worker also runs the same move through the driver class itself
// (without ORB and console), which splits the extra time of the service
// into the driver's part and the rest (call, process, console lines).
//
// The paths take turns in blocks, the order turning each block; the figures
// are medians over the blocks, so load elsewhere on the machine moves them
// less than a plain total would.
//
//   arm_move_bench [moves per block] [blocks]
//
// Each exchange on a pseudo-terminal costs a few thread wake-ups (writer,
// the kernel's buffer worker, reader, and back), so on a loaded machine the
// figures follow the scheduler more than the code. Run under taskset on a
// few otherwise quiet cores (taskset -c 4-7 arm_move_bench) for steadier
// figures.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <ManipulatorCommonInterface_MiddleLevel.hh>

#include "../../tests/support/Processes.h"
#include "Craneplus.h"
#include "ServoSim.h"

namespace
{
  using Clock = std::chrono::steady_clock;

  const int kSpeedRatio = 50;
  const double kThere[4] = {10, 10, 10, 10};
  const double kBack[4] = {0, 0, 0, 0};

  double micros(Clock::duration d)
  {
    return std::chrono::duration<double, std::micro>(d).count();
  }

  // The bare exchanges of one move, with the driver's device settings and
  // transport calls.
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
      for (int id = 1; id <= 5; ++id)
      {
        reads.push_back(servosim::instructionPacket(id, 0x02, {0x24, 0x02}));
      }
      // The registered writes the driver sends for the two targets: joints 3
      // and 4 turn the other way, the gripper stays; every speed value is
      // the ratio (each joint moves as far as the farthest), sent doubled.
      for (int side = 0; side < 2; ++side)
      {
        const double* joint = side ? kThere : kBack;
        for (int id = 1; id <= 5; ++id)
        {
          const double position = id == 5 ? 150.0 : id <= 2 ? 150.0 + joint[id - 1] : 150.0 - joint[id - 1];
          const int goal = static_cast<int>(position / 300 * 1024);
          const int speed = 2 * kSpeedRatio;
          writes[side].push_back(servosim::instructionPacket(
              id, 0x04,
              {0x1A, 1, 1, 32, 32, static_cast<std::uint8_t>(goal & 0xFF), static_cast<std::uint8_t>(goal >> 8),
               static_cast<std::uint8_t>(speed & 0xFF), static_cast<std::uint8_t>(speed >> 8), 0xCC, 0x03}));
        }
      }
      action = servosim::instructionPacket(0xFE, 0x05);
    }
    ~BareBus() { ::close(fd); }
    bool ok() const { return fd >= 0; }

    void move(bool there)
    {
      unsigned char reply[8];
      for (const servosim::Bytes& packet : reads)
      {
        send(packet);
        receive(reply, 8);
      }
      for (const servosim::Bytes& packet : writes[there])
      {
        send(packet);
        receive(reply, 4);
      }
      send(action);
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
    std::vector<servosim::Bytes> reads;
    std::array<std::vector<servosim::Bytes>, 2> writes;
    servosim::Bytes action;
  };

  // What movePTPJointAbs does with the driver, without the call and the
  // console lines.
  void driverMove(bool there)
  {
    std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
    double present[4];
    crane.getCRANEJointdata(present);
    const double* target = there ? kThere : kBack;
    double farthest = 0;
    for (int i = 0; i < 4; ++i)
    {
      farthest = std::max(farthest, std::abs(target[i] - present[i]));
    }
    for (int i = 0; i < 4; ++i)
    {
      const double share = farthest > 0 ? std::abs(target[i] - present[i]) / farthest : 1.0;
      crane.setCRANESpeeddata(i + 1, share * kSpeedRatio);
    }
    double joints[4] = {target[0], target[1], target[2], target[3]};
    crane.setCRANEJointdata(joints);
    if (crane.JointLimitJudgement() == 1)
    {
      crane.ArmAction();
    }
  }

  // The worker process: runs blocks of bare or driver moves on request and
  // answers with the time each block took.
  struct Request
  {
    char path;  // 'b' bare, 'd' driver, 'q' quit
    int moves;
  };

  class Worker
  {
  public:
    explicit Worker(const std::string& slave)
    {
      int toWorker[2];
      int fromWorker[2];
      if (::pipe(toWorker) != 0 || ::pipe(fromWorker) != 0)
      {
        return;
      }
      pid = ::fork();
      if (pid == 0)
      {
        ::close(toWorker[1]);
        ::close(fromWorker[0]);
        // The driver's console lines are not part of the figures.
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::_exit(serve(slave, toWorker[0], fromWorker[1]));
      }
      ::close(toWorker[0]);
      ::close(fromWorker[1]);
      requests = toWorker[1];
      answers = fromWorker[0];
    }
    ~Worker()
    {
      if (pid > 0)
      {
        const Request quit = {'q', 0};
        ssize_t n = ::write(requests, &quit, sizeof(quit));
        (void)n;
        ::close(requests);
        ::close(answers);
        int status;
        ::waitpid(pid, &status, 0);
      }
    }
    bool ok() const { return pid > 0; }

    // Microseconds for the block, or a negative value when the worker failed.
    double run(char path, int moves)
    {
      const Request request = {path, moves};
      double took = -1;
      if (::write(requests, &request, sizeof(request)) != sizeof(request)
          || ::read(answers, &took, sizeof(took)) != sizeof(took))
      {
        return -1;
      }
      return took;
    }

  private:
    static int serve(const std::string& slave, int requests, int answers)
    {
      BareBus bare(slave);
      if (!bare.ok() || crane.OpenCOMDevice(slave.c_str()) != 1)
      {
        return 1;
      }
      crane.initArm();
      for (int n = 1; n <= 5; ++n)
      {
        crane.setCRANESpeeddata(n, kSpeedRatio);
      }
      Request request;
      while (::read(requests, &request, sizeof(request)) == sizeof(request) && request.path != 'q')
      {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < request.moves; ++i)
        {
          if (request.path == 'b')
          {
            bare.move(i % 2 != 0);
          }
          else
          {
            driverMove(i % 2 != 0);
          }
        }
        const double took = micros(Clock::now() - start);
        if (::write(answers, &took, sizeof(took)) != sizeof(took))
        {
          return 1;
        }
      }
      crane.CloseCOMDevice();
      return 0;
    }

    pid_t pid = -1;
    int requests = -1;
    int answers = -1;
  };

  double median(std::vector<double> values)
  {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
}

int main(int argc, char** argv)
{
  const int perBlock = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int blocks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 101;

  servosim::Bus bus;
  // Started first, while this process has no ORB threads yet.
  Worker worker(bus.slavePath());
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
  if (CORBA::is_nil(middle) || !worker.ok())
  {
    std::cerr << "arm_move_bench: no service or no worker on the bus: stopping" << std::endl;
    return 1;
  }
  {
    JARA_ARM::RETURN_ID_var speed = middle->setSpeedJoint(kSpeedRatio);
  }

  JARA_ARM::JointPos there;
  there.length(4);
  JARA_ARM::JointPos back;
  back.length(4);
  for (CORBA::ULong i = 0; i < 4; ++i)
  {
    there[i] = kThere[i];
    back[i] = kBack[i];
  }

  int refused = 0;
  auto serviceBlock = [&](int moves) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < moves; ++i)
    {
      JARA_ARM::RETURN_ID_var r = middle->movePTPJointAbs(i % 2 ? there : back);
      refused += r->id != 0;
    }
    return micros(Clock::now() - start);
  };
  // The same call path with no bus in it: what the ORB and the process
  // boundary cost on their own.
  auto callBlock = [&](int moves) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < moves; ++i)
    {
      JARA_ARM::RETURN_ID_var r = middle->pause();
    }
    return micros(Clock::now() - start);
  };

  // Warm up every path (connection, first exchanges).
  serviceBlock(20);
  worker.run('b', 20);
  worker.run('d', 20);
  callBlock(20);

  std::vector<double> service, bare, driver, call, ratio;
  bool failed = false;
  for (int block = 0; block < blocks && !failed; ++block)
  {
    double s = 0, b = 0, d = 0;
    // Turn the order each block, so that neither path always follows the other.
    for (int turn = 0; turn < 3; ++turn)
    {
      switch ((block + turn) % 3)
      {
      case 0:
        s = serviceBlock(perBlock);
        break;
      case 1:
        b = worker.run('b', perBlock);
        break;
      default:
        d = worker.run('d', perBlock);
        break;
      }
    }
    failed = b < 0 || d < 0;
    service.push_back(s / perBlock);
    bare.push_back(b / perBlock);
    driver.push_back(d / perBlock);
    ratio.push_back(s / b);
    call.push_back(callBlock(perBlock) / perBlock);
  }
  if (failed)
  {
    std::cerr << "arm_move_bench: the worker on the bus stopped: stopping" << std::endl;
    return 1;
  }

  std::size_t flagged = 0;
  for (const servosim::Packet& packet : bus.packets())
  {
    flagged += !packet.clean();
  }
  const double s = median(service);
  const double b = median(bare);
  const double d = median(driver);
  std::printf("blocks: %d of %d moves per path; medians per move\n", blocks, perBlock);
  std::printf("movePTPJointAbs over CORBA:      %.1f us\n", s);
  std::printf("bare bus exchanges:              %.1f us\n", b);
  std::printf("driver alone (same move):        %.1f us\n", d);
  std::printf("a call without the bus (pause):  %.1f us\n", median(call));
  std::printf("driver / bare:                   %.3f\n", d / b);
  std::printf("added outside the driver:        %.1f us (service - driver)\n", s - d);
  std::printf("ratio service / bare:            %.3f (median of the blocks' ratios: %.3f; range %.3f to %.3f; aim: at most 1.30)\n",
              s / b, median(ratio), *std::min_element(ratio.begin(), ratio.end()),
              *std::max_element(ratio.begin(), ratio.end()));
  std::printf("refused moves: %d, flagged packets: %zu\n", refused, flagged);

  arm.stop(SIGTERM);
  return refused == 0 && flagged == 0 ? 0 : 1;
}
