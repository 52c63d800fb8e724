/*
 * Splits the command line into the console's own options and those left for the manager, then runs
 * the component. With --interactive, a detached thread parses standard input and queues each code
 * through OperatorConsole::typeCode(), and the component's cycle sends what was queued.
 */
#include "OperatorConsole.h"
#include "StandinMain.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{
  // Typed codes, one per line; a line that is not a 16-bit number is refused
  // and the console keeps reading.
  void readTypedCodes()
  {
    std::string line;
    while (std::getline(std::cin, line))
    {
      if (line.find_first_not_of(" \t\r") == std::string::npos)
      {
        continue;
      }
      // strtol reports overflow through errno and does not reset it on success, so an old error
      // would spoil this line.
      errno = 0;
      char* end = nullptr;
      const long code = std::strtol(line.c_str(), &end, 10);
      while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\r'))
      {
        ++end;
      }
      // "12 " passes because trailing blanks were skipped, "12a" stops at the a, and 40000 fits a
      // long but not a short.
      if (errno != 0 || end == line.c_str() || *end != '\0' || code < SHRT_MIN || code > SHRT_MAX)
      {
        std::cout << "not a code: \"" << line << "\"; type a whole number such as 1 or 2" << std::endl;
        continue;
      }
      OperatorConsole::typeCode(static_cast<short>(code));
    }
  }
} // namespace

int main(int argc, char** argv)
{
  std::vector<char*> args(1, argv[0]);
  bool interactive = false;
  for (int i = 1; i < argc; ++i)
  {
    if (std::strcmp(argv[i], "--interactive") == 0)
    {
      interactive = true;
    }
    else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
    {
      std::cout << "usage: " << argv[0] << " [--interactive] [manager options: -f rtc.conf, -o key=value ...]\n"
                << "Prints every code that reaches port \"codes\" (from the scenario manager's\n"
                << "GUI_output) with its meaning, and sends operator codes on port \"command\"\n"
                << "(to GUI_input). Unattended: sends 1 (start) once and about every second\n"
                << "until the arm script is reported started, and answers 8 (arrived) with 2\n"
                << "(send the base back). --interactive: sends the codes typed on the\n"
                << "standard input instead, one per line." << std::endl;
      return 0;
    }
    else
    {
      args.push_back(argv[i]);
    }
  }
  OperatorConsole::setInteractive(interactive);
  if (interactive)
  {
    // Joining instead would hold up the exit for as long as getline waits for input.
    std::thread(readTypedCodes).detach();
  }
  static const standin::Frame frame = {"OperatorConsole", OperatorConsoleInit};
  return standin::run(frame, args);
}
