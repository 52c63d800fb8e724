// servo-sim: serves a simulated AX-12A servo bus on a pseudo-terminal until
// SIGINT or SIGTERM. The first line of output is the slave path to open.
#include "ServoSim.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace
{
  const char* const kUsage =
      "usage: servo-sim [options]\n"
      "Serves five AX-12A servos (Dynamixel protocol 1.0) on a pseudo-terminal and\n"
      "prints its slave path on the first line; runs until SIGINT or SIGTERM.\n"
      "  --ids LIST            servo ids, comma-separated (default 1,2,3,4,5)\n"
      "  --position ID=RAW     initial present position 0..1023 (default 512, 150 degrees)\n"
      "  --timed               move at the commanded speed instead of at once\n"
      "  --log FILE            packet log: one line per packet received, hex bytes, then flags\n"
      "  --silent ID           servo ID never answers\n"
      "  --cut ID=N            replies of servo ID cut to N bytes\n"
      "  --garbage ID=HEX      bytes (hex, e.g. 00A5) sent before each reply of servo ID\n"
      "  --delay ID=MS         replies of servo ID come MS milliseconds late\n"
      "  --error-bits ID=BITS  error bits (e.g. 0x20) set in each status of servo ID\n"
      "  --hang-up-after N     close the bus on receipt of the Nth packet\n"
      "  --help                this text\n";

  // Accepts text only if the whole of it is one number within lo..hi, both ends included. Base 0
  // lets strtol take the base from the prefix, so "0x20" gives 32 and "010" gives 8. The value is
  // overwritten even when the result is false, so callers must not use it after a failure.
  bool parseLong(const std::string& text, long lo, long hi, long& value)
  {
    // Without this test an empty string would pass as 0: strtol converts nothing, leaves end on
    // the terminator and returns 0.
    if (text.empty())
    {
      return false;
    }
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    value = std::strtol(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && value >= lo && value <= hi;
  }

  // Splits at the first '=', so "3=0x20" gives id 3 and value 32. Ids stop at 253, just below the
  // broadcast id 0xFE. A missing side fails in parseLong as empty text, and id is written only on
  // success.
  bool parseIdValue(const std::string& text, long lo, long hi, int& id, long& value)
  {
    const std::size_t equals = text.find('=');
    long parsedId = 0;
    if (equals == std::string::npos || !parseLong(text.substr(0, equals), 0, 253, parsedId)
        || !parseLong(text.substr(equals + 1), lo, hi, value))
    {
      return false;
    }
    id = static_cast<int>(parsedId);
    return true;
  }

  // Turns "00A5" into the bytes 0x00 and 0xA5. Bytes are appended, and those before a bad pair
  // stay in the vector when this returns false.
  bool parseHex(const std::string& text, servosim::Bytes& bytes)
  {
    if (text.empty() || text.size() % 2 != 0)
    {
      return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
      long byte = 0;
      // The prefix forces base 16; a bare "10" would be read as decimal ten and "A5" would be
      // refused.
      if (!parseLong("0x" + text.substr(i, 2), 0, 255, byte))
      {
        return false;
      }
      bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    return true;
  }

  // Returns the exit status for a bad command line, so that main can report and leave in one
  // statement. An empty value leaves out the quoted part, which is how a missing argument is
  // reported.
  int refuse(const std::string& option, const std::string& value)
  {
    std::cerr << "servo-sim: bad " << option << (value.empty() ? "" : " value \"" + value + "\"")
              << ": not started (see --help)" << std::endl;
    return 2;
  }
}

// Collects the command line into one Options, then holds the bus open until a stop signal. Exit
// status is 0 after help or a normal stop, 1 when the bus cannot be started and 2 for a bad
// command line.
int main(int argc, char** argv)
{
  servosim::Options options;
  for (int i = 1; i < argc; ++i)
  {
    const std::string option = argv[i];
    if (option == "--help")
    {
      std::cout << kUsage;
      return 0;
    }
    if (option == "--timed")
    {
      options.timedMotion = true;
      continue;
    }
    // A new option with a value must be added here as well as to the chain below; if it is only
    // here, its value is consumed without effect.
    const bool takesValue = option == "--ids" || option == "--position" || option == "--log"
                            || option == "--silent" || option == "--cut" || option == "--garbage"
                            || option == "--delay" || option == "--error-bits" || option == "--hang-up-after";
    if (!takesValue)
    {
      std::cerr << "servo-sim: unknown option \"" << option << "\": not started (see --help)" << std::endl;
      return 2;
    }
    if (i + 1 >= argc)
    {
      return refuse(option, "");
    }
    const std::string value = argv[++i];
    int id = 0;
    long number = 0;
    if (option == "--ids")
    {
      // The list replaces the default ids instead of extending them.
      options.ids.clear();
      std::stringstream list(value);
      std::string item;
      while (std::getline(list, item, ','))
      {
        if (!parseLong(item, 0, 253, number))
        {
          return refuse(option, value);
        }
        options.ids.push_back(static_cast<int>(number));
      }
      // An empty value yields no items, so the loop above never runs and cannot refuse it.
      if (options.ids.empty())
      {
        return refuse(option, value);
      }
    }
    else if (option == "--position")
    {
      if (!parseIdValue(value, 0, 1023, id, number))
      {
        return refuse(option, value);
      }
      options.initialPosition[id] = static_cast<int>(number);
    }
    else if (option == "--log")
    {
      options.logPath = value;
    }
    else if (option == "--silent")
    {
      if (!parseLong(value, 0, 253, number))
      {
        return refuse(option, value);
      }
      // operator[] creates a default entry on first use, so several fault options for one servo
      // add up in the same Faults.
      options.faults[static_cast<int>(number)].silent = true;
    }
    else if (option == "--cut")
    {
      if (!parseIdValue(value, 0, 255, id, number))
      {
        return refuse(option, value);
      }
      options.faults[id].cutTo = static_cast<int>(number);
    }
    else if (option == "--garbage")
    {
      // parseIdValue does not fit here because the right side is a byte string, not a number.
      const std::size_t equals = value.find('=');
      servosim::Bytes bytes;
      if (equals == std::string::npos || !parseLong(value.substr(0, equals), 0, 253, number)
          || !parseHex(value.substr(equals + 1), bytes))
      {
        return refuse(option, value);
      }
      options.faults[static_cast<int>(number)].garbage = bytes;
    }
    else if (option == "--delay")
    {
      if (!parseIdValue(value, 0, 600000, id, number))
      {
        return refuse(option, value);
      }
      options.faults[id].delay = std::chrono::milliseconds(number);
    }
    else if (option == "--error-bits")
    {
      if (!parseIdValue(value, 0, 255, id, number))
      {
        return refuse(option, value);
      }
      options.faults[id].errorBits = static_cast<std::uint8_t>(number);
    }
    else if (option == "--hang-up-after")
    {
      // Counting starts at 1; the default of -1 stays in place when the option is not given.
      if (!parseLong(value, 1, 1L << 40, number))
      {
        return refuse(option, value);
      }
      options.hangUpAfter = number;
    }
  }

  // Block the stop signals before the serving thread starts, so that only
  // sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // A new thread inherits the mask of its creator, so this must come before the Bus is
  // constructed. A signal that arrives before sigwait stays pending and is taken there.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try
  {
    servosim::Bus bus(options);
    // The flush in endl matters: a program reading this through a pipe needs the path while this
    // process is blocked in sigwait.
    std::cout << bus.slavePath() << std::endl;
    int received = 0;
    // Either signal ends the wait; leaving the block then destroys the bus before main returns.
    sigwait(&stop, &received);
  }
  catch (const std::exception& error)
  {
    std::cerr << error.what() << ": not started" << std::endl;
    return 1;
  }
  return 0;
}
