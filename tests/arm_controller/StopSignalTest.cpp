// SIGTERM stops every program cleanly whatever the runtime does with it: the
// frame's registration hands SIGTERM to the runtime's SIGINT path where it
// still has its default action, and leaves a runtime's own handler alone.
#include <gtest/gtest.h>

#include <signal.h>

#include <rtm/DataFlowComponentBase.h>
#include <rtm_testing/Host.h>

#include "../support/Processes.h"
#include "ComponentFrame.h"

namespace
{
  struct StopCase
  {
    const char* name;
    const char* runtime;  // STOP_PROBE_RUNTIME
    int status;           // exit status, or minus the signal
    const char* output;
  };

  class StopOnSigterm : public testing::TestWithParam<StopCase>
  {
  };

  TEST_P(StopOnSigterm, EndsThroughTheRuntimesStopPath)
  {
    const StopCase& c = GetParam();
    testsupport::Child program({STOP_SIGNAL_PROGRAM, "-o", "naming.enable: NO", "-o", "corba.endpoint: 127.0.0.1:",
                                "-o", "manager.components.preactivation: Stopper0"},
                               {std::string("STOP_PROBE_RUNTIME=") + c.runtime});
    ASSERT_TRUE(program.waitFor("activated\nready\n")) << program.output();
    EXPECT_EQ(program.stop(SIGTERM), c.status) << program.output();
    EXPECT_EQ(program.output(), c.output);
  }

  INSTANTIATE_TEST_SUITE_P(
    Frame, StopOnSigterm,
    testing::Values(
      // The bundled runtime's own SIGTERM handling.
      StopCase{"RuntimeHandlesSigterm", "bundled", 0, "activated\nready\ndeactivated\nfinalized\n"},
      // OpenRTM-aist 1.2: SIGTERM reaches the SIGINT path.
      StopCase{"RuntimeHandlesSigintOnly", "sigint-only", 0, "activated\nready\ndeactivated\nfinalized\n"},
      // Nothing stops on SIGINT: SIGTERM still ends the process.
      StopCase{"NoSigintPath", "sigint-ignored", -SIGTERM, "activated\nready\n"}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

  struct Nobody : RTC::DataFlowComponentBase
  {
    explicit Nobody(RTC::Manager* manager) : RTC::DataFlowComponentBase(manager) {}
  };

  const char* nobody_spec[] = {"implementation_id", "Nobody", "type_name", "Nobody", ""};

  void onTerm(int) {}

  TEST(StopOnSigterm, RegistrationKeepsAHandlerTheRuntimeInstalled)
  {
    struct sigaction saved;
    sigaction(SIGTERM, nullptr, &saved);
    signal(SIGTERM, onTerm);
    rtmtest::Host host;
    registerComponentFactory<Nobody>(&host.manager(), nobody_spec);
    struct sigaction now;
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &onTerm);
    sigaction(SIGTERM, &saved, nullptr);
  }
} // namespace
