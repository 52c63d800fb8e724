/*
 * Starts the marker detector as a program of its own: a help request is answered at once, and
 * otherwise the component's name and init function go to standin::run with the full command line,
 * whose result becomes the exit status.
 */
#include "MarkerDetector.h"
#include "StandinMain.h"

#include <cstring>

int main(int argc, char** argv)
{
  // Help is recognised only as the first argument.
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
  {
    std::cout << "usage: " << argv[0] << " [manager options: -f rtc.conf, -o key=value ...]\n"
              << "Publishes four-marker arUco::arUcoPose3D samples on port \"poses\", one per\n"
              << "execution cycle: identifiers 3, 1, 4, 2 with configuration marker_set 1\n"
              << "(the default), 7, 5, 8, 6 with marker_set 2. Port \"seen_set\" takes the set a\n"
              << "reader reports (RTC::TimedLong); after each change of set it prints how many\n"
              << "reports still carried the previous set." << std::endl;
    return 0;
  }
  static const standin::Frame frame = {"MarkerDetector", MarkerDetectorInit};
  return standin::run(frame, std::vector<char*>(argv, argv + argc));
}
