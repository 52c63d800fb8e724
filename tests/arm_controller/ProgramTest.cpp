// The stand-alone program Limb4Comp: it runs the arm on a simulated bus with
// its command-line options handed to the manager, and it aborts with one line
// on the standard error stream when its component cannot be created.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/Processes.h"
#include "ServoSim.h"

// posix_spawn takes the child's environment as an argument; passing this one gives the program the
// same variables as the test process.
extern char** environ;

namespace
{
  // Limb4Comp with its standard streams in two files of their own.
  class Program
  {
  public:
    // Starts the program at once. A failed start shows only as pid -1, so a test has to check pid
    // before it waits or sends a signal.
    explicit Program(const std::vector<std::string>& options)
      : dir(testsupport::tempDir("limb4comp")), out(dir + "/stdout"), err(dir + "/stderr")
    {
      // args owns the strings and argv only points into them, so args must not change between
      // filling argv and the spawn.
      std::vector<std::string> args = {LIMB4COMP};
      args.insert(args.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (std::string& a : args)
      {
        argv.push_back(&a[0]);
      }
      // The argument list has no length of its own; the null pointer ends it.
      argv.push_back(nullptr);
      posix_spawn_file_actions_t files;
      posix_spawn_file_actions_init(&files);
      posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
      // File actions run in the order they were added. The opens come before the change of
      // directory, so even a relative path would still resolve against the test's own directory.
      posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Run from the scratch directory: the manager may write files there.
      posix_spawn_file_actions_addchdir_np(&files, dir.c_str());
      // The error comes back as the return value and pid is then unspecified, so it is set to -1
      // for the tests and the destructor to recognise.
      if (posix_spawn(&pid, LIMB4COMP, &files, nullptr, argv.data(), environ) != 0)
      {
        pid = -1;
      }
      posix_spawn_file_actions_destroy(&files);
    }

    // A test that leaves early on a failed assertion still leaves no running process or zombie.
    // The ended flag matters because a reaped pid may already belong to another process.
    ~Program()
    {
      if (pid > 0 && !ended)
      {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      // The overload taking an error code does not throw on a failed removal, which a destructor
      // could not let out.
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }

    // Waits for the end; the exit status, or minus the signal.
    int wait()
    {
      const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
      while (!ended && std::chrono::steady_clock::now() < end)
      {
        int raw = 0;
        // WNOHANG makes waitpid return 0 while the child still runs, so the loop polls every 20 ms
        // and can give up at the deadline.
        if (::waitpid(pid, &raw, WNOHANG) == pid)
        {
          ended = true;
          // Exit statuses stay at 0 or above and signals go below it, so a normal exit gives 0 and
          // an abort gives -SIGABRT.
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // After a timeout this is still -1000, which matches no exit status and no negated signal. A
      // second call after the end returns the stored status without waiting again.
      return status;
    }

    // Rereads the whole file on each round, so text written in several pieces is still found once
    // it is complete.
    bool waitForOutput(const std::string& text)
    {
      const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
      while (std::chrono::steady_clock::now() < end)
      {
        if (stdoutText().find(text) != std::string::npos)
        {
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    }

    std::string stdoutText() const { return testsupport::readFile(out); }
    std::string stderrText() const { return testsupport::readFile(err); }

    // Must stay declared before out and err: members are initialised in declaration order and both
    // paths are built from dir.
    std::string dir;
    std::string out;
    std::string err;
    pid_t pid = -1;
    bool ended = false;
    int status = -1000;
  };

  // Options shared by both tests: no naming service, no log, and a loopback endpoint without a
  // fixed port number.
  const std::vector<std::string> kAlone = {"-o", "corba.nameservers: ", "-o", "naming.enable: NO",
                                           "-o", "corba.endpoints: 127.0.0.1:", "-o", "logger.enable: NO"};

  // The first list is taken by value, so appending to it leaves kAlone unchanged for the next
  // test.
  std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string>& more)
  {
    options.insert(options.end(), more.begin(), more.end());
    return options;
  }

  TEST(ArmProgram, RunsTheArmWithItsOptionsAndSwitchesItOffAtShutdown)
  {
    // Declared before the program so that it is destroyed after it; the child never outlives its
    // bus.
    servosim::Bus bus;
    Program program(with(kAlone, {"-o", "Category.Limb4.conf.default.port_name: " + bus.slavePath(),
                                  "-o", "manager.components.preactivation: Limb40"}));
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(program.waitForOutput("Servo ON\n\n")) << program.stdoutText() << program.stderrText();
    EXPECT_NE(program.stdoutText().find("Open COM Port:" + bus.slavePath() + "\ninitArm\nServo ON\n\n"),
              std::string::npos) << program.stdoutText();
    // The console text alone does not show that the packets arrived. Waiting for the five
    // torque-on packets keeps the signal from overtaking them.
    ASSERT_TRUE(bus.waitForPackets(5, testsupport::kPatience));
    ::kill(program.pid, SIGTERM);
    // Once the child has ended its output file is complete and no more packets can follow, so the
    // checks below see the final state.
    program.wait();
    EXPECT_NE(program.stdoutText().find("Close COM Port\x81\x46" + bus.slavePath() + "\n"), std::string::npos)
      << program.stdoutText();
    const std::vector<servosim::Packet> packets = bus.packets();
    // Five packets switch the torque on and five switch it off. Servo 1 is at index 0 for on and
    // index 5 for off, servo 5 at 4 and 9.
    ASSERT_EQ(packets.size(), 10u);
    for (int id = 1; id <= 5; ++id)
    {
      EXPECT_EQ(servosim::hex(packets[id - 1].bytes), servosim::hex(servosim::instructionPacket(id, 0x03, {0x18, 1})));
      EXPECT_EQ(servosim::hex(packets[id + 4].bytes), servosim::hex(servosim::instructionPacket(id, 0x03, {0x18, 0})));
    }
  }

  TEST(ArmProgram, AbortsWithOneLineWhenTheComponentCannotBeCreated)
  {
    // A module loaded first holds the type's only instance (max_instance 1).
    Program program(with(kAlone, {"-o", "manager.modules.preload: " LIMB4_OCCUPIER}));
    ASSERT_GT(program.pid, 0);
    EXPECT_EQ(program.wait(), -SIGABRT) << program.stderrText();
    const std::string err = program.stderrText();
    // The expected line is 25 characters with its newline. A shorter text would make the
    // subtraction below wrap round and substr throw.
    ASSERT_GE(err.size(), 25u);
    // Only the end is compared, so earlier lines on the error stream are accepted.
    EXPECT_EQ(err.substr(err.size() - 25), "Component create failed.\n") << err;
  }
}
