// Sleep(milliseconds) for component code, as the Windows call is named.
//
// Every wait is multiplied by the time scale in the environment variable
// PNP_TIME_SCALE (read once; default 1), so that tests and demonstrations can
// play the long scripted waits fast. Nothing else in the system scales.
// Header-only and independent of the runtime, so it builds unchanged against
// the bundled runtime and a real OpenRTM-aist, on Linux and on Windows.
#ifndef TIMESCALE_SLEEP_H
#define TIMESCALE_SLEEP_H

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace timescale
{
  inline double parseScale(const char* text)
  {
    if (text == NULL || *text == '\0')
    {
      return 1.0;
    }
    char* end = NULL;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value < 0.0)
    {
      std::cerr << "PNP_TIME_SCALE=\"" << text
                << "\" is not a non-negative number: waiting in real time" << std::endl;
      return 1.0;
    }
    return value;
  }

  inline double scale()
  {
    static const double value = parseScale(std::getenv("PNP_TIME_SCALE"));
    return value;
  }

  inline void sleepMilliseconds(unsigned long milliseconds)
  {
    std::this_thread::sleep_for(
        std::chrono::duration<double, std::milli>(static_cast<double>(milliseconds) * scale()));
  }
} // namespace timescale

#ifdef _WIN32
// windows.h declares Sleep; route the components' calls through the scale.
#define Sleep(milliseconds) ::timescale::sleepMilliseconds(milliseconds)
#else
inline void Sleep(unsigned long milliseconds)
{
  timescale::sleepMilliseconds(milliseconds);
}
#endif

#endif // TIMESCALE_SLEEP_H
