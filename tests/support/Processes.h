// Test fixtures for whole processes: a real omniNames on a free loopback port
// and child programs whose output the test reads. Everything started here is
// stopped by the destructors, so a failing test leaves no process behind.
//
//   testsupport::OmniNames names;                  // omniNames on 127.0.0.1
//   testsupport::Child server({"bin/rtcd", "-o", "corba.nameservers: " + names.address()});
//   ASSERT_TRUE(server.waitFor("ready"));          // polls its stdout+stderr
//   server.stop(SIGTERM);                           // exit status, or -signal
//
// Header-only; POSIX.
#ifndef TESTS_SUPPORT_PROCESSES_H
#define TESTS_SUPPORT_PROCESSES_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport
{
  // Upper bound for anything a test waits for; generous, never asserted on.
  constexpr std::chrono::milliseconds kPatience{20000};

  // Polls condition until it holds or the patience runs out; its last answer.
  template <class F>
  bool eventually(F&& condition, std::chrono::milliseconds limit = kPatience)
  {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
      if (condition())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  inline std::string tempDir(const std::string& tag)
  {
    std::string pattern = (std::filesystem::temp_directory_path() / (tag + ".XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
      throw std::runtime_error("mkdtemp failed for " + pattern);
    return buffer.data();
  }

  // A port on 127.0.0.1 that nothing listens on right now.
  inline int freePort()
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
      if (fd >= 0)
        ::close(fd);
      throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  inline bool accepts(int port)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  inline std::string readFile(const std::string& path)
  {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A child program; stdout and stderr go to one file the test reads.
  class Child
  {
  public:
    // With stdin_pipe the test writes the child's standard input (send());
    // otherwise it reads /dev/null.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          bool stdin_pipe = false)
      : dir_(tempDir("child")), log_(dir_ + "/output")
    {
      if (argv.empty())
        throw std::runtime_error("Child: no program");
      ::signal(SIGPIPE, SIG_IGN);  // a child that died must not take the test with it
      int pipe_fds[2] = {-1, -1};
      if (stdin_pipe && ::pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
      pid_ = ::fork();
      if (pid_ < 0)
        throw std::runtime_error("fork failed");
      if (pid_ == 0)
      {
        const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = stdin_pipe ? pipe_fds[0] : ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        if (stdin_pipe)
          ::close(pipe_fds[1]);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setpgid(0, 0);  // its own group, so stop() reaches its children too
        for (const std::string& e : env)
          ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv)
          args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
      }
      if (stdin_pipe)
      {
        ::close(pipe_fds[0]);
        ::fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
        input_ = pipe_fds[1];
      }
    }
    ~Child()
    {
      closeInput();
      stop(SIGKILL);
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Writes a line to the child's standard input.
    bool send(const std::string& line)
    {
      const std::string text = line + "\n";
      return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void closeInput()
    {
      if (input_ >= 0)
        ::close(input_);
      input_ = -1;
    }
    // How often text occurs in the output so far.
    std::size_t count(const std::string& text) const
    {
      const std::string out = output();
      std::size_t n = 0;
      for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size()))
        ++n;
      return n;
    }
    // Polls until text occurs at least n times.
    bool waitForCount(const std::string& text, std::size_t n, std::chrono::milliseconds limit = kPatience)
    {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end)
      {
        if (count(text) >= n)
          return true;
        if (!running())
          return count(text) >= n;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    }
    std::string output() const { return readFile(log_); }

    // Polls the output until it holds text (or the child exits without it).
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = kPatience)
    {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end)
      {
        if (output().find(text) != std::string::npos)
          return true;
        if (!running())
          return output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    }

    bool running()
    {
      if (exited_)
        return false;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
      {
        record(status);
        return false;
      }
      return true;
    }

    // Sends sig, waits (bounded; then SIGKILL) and returns the exit status,
    // or minus the signal that ended it.
    int stop(int sig = SIGTERM)
    {
      if (running())
      {
        ::kill(pid_, sig);
        if (!waitExit(kPatience))
        {
          ::kill(-pid_, SIGKILL);
          ::kill(pid_, SIGKILL);
          waitExit(kPatience);
        }
      }
      // Whatever it started in its group goes with it.
      ::kill(-pid_, SIGKILL);
      return status_;
    }

    // Stops the child (SIGSTOP) and waits until every one of its threads has
    // stopped, so that it answers nothing from then on.
    bool freeze()
    {
      ::kill(pid_, SIGSTOP);
      const auto end = std::chrono::steady_clock::now() + kPatience;
      while (std::chrono::steady_clock::now() < end)
      {
        bool all = true;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec))
        {
          const std::string stat = readFile(task.path().string() + "/stat");
          const auto close = stat.rfind(')');
          if (close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'T' && stat[close + 2] != 't'))
            all = false;
        }
        if (all && !ec)
          return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    }
    void thaw() { ::kill(pid_, SIGCONT); }

    // Waits for the child to end by itself; -1000 if it did not in time.
    int wait(std::chrono::milliseconds limit = kPatience)
    {
      return waitExit(limit) ? status_ : -1000;
    }

  private:
    bool waitExit(std::chrono::milliseconds limit)
    {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (running())
      {
        if (std::chrono::steady_clock::now() >= end)
          return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
    }
    void record(int status)
    {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    std::string dir_;
    std::string log_;
    pid_t pid_ = -1;
    int input_ = -1;
    bool exited_ = false;
    int status_ = -1000;
  };

  struct Run
  {
    int status;  // exit status, or minus the signal; -1000 when it did not end in time
    std::string output;
  };

  // Runs a program to its end (stdin /dev/null), with its output.
  inline Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
  {
    Child child(argv, env);
    const int status = child.wait();
    return {status, child.output()};
  }

  // omniORB's own naming service on a free 127.0.0.1 port, with a log
  // directory of its own, for the life of the object.
  class OmniNames
  {
  public:
    explicit OmniNames(const std::string& program = "/usr/bin/omniNames")
    {
      for (int attempt = 0; attempt < 5 && !child_; ++attempt)
      {
        port_ = freePort();
        logdir_ = tempDir("omninames");
        const std::string p = std::to_string(port_);
        auto child = std::make_unique<Child>(std::vector<std::string>{
            program, "-start", p, "-logdir", logdir_, "-ORBendPoint", "giop:tcp:127.0.0.1:" + p});
        if (waitAccepting(*child))
          child_ = std::move(child);
        else
          cleanLogdir();
      }
      if (!child_)
        throw std::runtime_error("omniNames did not start");
    }
    ~OmniNames()
    {
      child_->stop(SIGTERM);
      cleanLogdir();
    }
    OmniNames(const OmniNames&) = delete;
    OmniNames& operator=(const OmniNames&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:PORT", as corba.nameservers and rtctl --nameserver take it.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    Child& process() { return *child_; }

  private:
    bool waitAccepting(Child& child)
    {
      const auto end = std::chrono::steady_clock::now() + kPatience;
      while (std::chrono::steady_clock::now() < end)
      {
        if (accepts(port_))
          return true;
        if (!child.running())
          return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    }
    void cleanLogdir()
    {
      std::error_code ignored;
      std::filesystem::remove_all(logdir_, ignored);
    }

    int port_ = 0;
    std::string logdir_;
    std::unique_ptr<Child> child_;
  };
} // namespace testsupport

#endif
