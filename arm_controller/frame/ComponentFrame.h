// The parts of the component program frame that every component shares:
// the registration of a component's factory with the manager.
//
// Each component declares its profile array (in its header, or in its source
// when nothing else needs it) as
//   static const char* <type>_spec[] = { "implementation_id", "...", ..., "" };
// and, in its header, its registration function inside an extern "C" block as
//   DLL_EXPORT void <Type>Init(RTC::Manager* manager);
// whose body is registerComponentFactory<Type>(manager, <type>_spec).
#ifndef COMPONENT_FRAME_H
#define COMPONENT_FRAME_H

#include <rtm/Manager.h>
#include <coil/Properties.h>

#if defined(__unix__) || defined(__APPLE__)
#include <signal.h>
#include <unistd.h>
#define COMPONENT_FRAME_POSIX_SIGNALS 1
#endif

namespace component_frame
{
#ifdef COMPONENT_FRAME_POSIX_SIGNALS
  // OpenRTM-aist 1.2's manager stops cleanly (deactivation, finalization,
  // exit 0) on SIGINT only. SIGTERM is what kill, service managers and
  // launchers send; at its default action it would kill the process with
  // every arm's torque still on. So SIGTERM is handed to the SIGINT path.
  inline void stopThroughSigint(int)
  {
    struct sigaction on_int;
    if (sigaction(SIGINT, nullptr, &on_int) == 0 && !(on_int.sa_flags & SA_SIGINFO) &&
        on_int.sa_handler == SIG_IGN)
    {
      // Nobody stops on SIGINT here: SIGTERM must not be lost either.
      signal(SIGTERM, SIG_DFL);
      raise(SIGTERM);
      return;
    }
    // Process-directed, so a runtime that waits for SIGINT in a thread of
    // its own gets it too.
    kill(getpid(), SIGINT);
  }

  // Only where SIGTERM still has its default action: a runtime that handles
  // SIGTERM itself (the bundled one) keeps its own handling.
  inline void forwardSigtermToSigint()
  {
    struct sigaction on_term;
    if (sigaction(SIGTERM, nullptr, &on_term) != 0 || (on_term.sa_flags & SA_SIGINFO) ||
        on_term.sa_handler != SIG_DFL)
      return;
    struct sigaction forward = {};
    forward.sa_handler = stopThroughSigint;
    sigemptyset(&forward.sa_mask);
    sigaction(SIGTERM, &forward, nullptr);
  }
#else
  inline void forwardSigtermToSigint() {}
#endif
} // namespace component_frame

// Every program and every module loaded by a manager registers here, so this
// is where each process learns to stop cleanly on SIGTERM.
template <class Component>
inline void registerComponentFactory(RTC::Manager* manager, const char** profile)
{
  component_frame::forwardSigtermToSigint();
  coil::Properties properties(profile);
  manager->registerFactory(properties, RTC::Create<Component>, RTC::Delete<Component>);
}

#endif // COMPONENT_FRAME_H
