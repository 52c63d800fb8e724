/*
 * Passes MobileBase's registration function and the whole command line to standin::run, unless the
 * first argument asks for help; then it prints the usage and returns 0.
 */
#include "MobileBase.h"
#include "StandinMain.h"

#include <cstring>

int main(int argc, char** argv)
{
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
  {
    std::cout << "usage: " << argv[0] << " [manager options: -f rtc.conf, -o key=value ...]\n"
              << "Prints every RTC::TimedVelocity2D that reaches port \"velocity\", with its\n"
              << "arrival time and its own time stamp." << std::endl;
    return 0;
  }
  static const standin::Frame frame = {"MobileBase", MobileBaseInit};
  return standin::run(frame, std::vector<char*>(argv, argv + argc));
}
