// MarkseerComp and the Markseer module loaded by a manager daemon: each
// starts, creates and activates its component, runs idle cycles and stops
// on SIGTERM.
#include <Processes.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
  std::vector<std::string> withOptions(std::vector<std::string> argv, const std::vector<std::string>& options)
  {
    for (const std::string& o : options)
    {
      argv.push_back("-o");
      argv.push_back(o);
    }
    return argv;
  }

  const std::vector<std::string> kQuiet = {
    "naming.enable: NO", "logger.enable: NO", "corba.endpoint: 127.0.0.1:", "exec_cxt.periodic.rate: 100",
    "manager.components.preactivation: Markseer0"};
}

struct Deliverable
{
  const char* name;
  std::vector<std::string> argv;
};

TEST(MarkseerDeliverables, RunIdleCyclesUntilStopped)
{
  std::vector<std::string> program = withOptions({MARKSEER_PROGRAM}, kQuiet);
  std::vector<std::string> module = withOptions(
    {RTCD_PROGRAM}, {"manager.modules.load_path: " MARKSEER_MODULE_DIR, "manager.modules.preload: Markseer.so",
                     "manager.components.precreate: Markseer"});
  module = withOptions(module, kQuiet);
  const Deliverable cases[] = {{"MarkseerComp", program}, {"module Markseer in rtcd", module}};
  for (const Deliverable& c : cases)
  {
    SCOPED_TRACE(c.name);
    testsupport::Child child(c.argv);
    // Two idle lines: the component is active and its context keeps running.
    EXPECT_TRUE(child.waitFor("marker is nai :(\nmarker is nai :(\n")) << child.output();
    EXPECT_TRUE(child.running());
    child.stop(SIGTERM);
    EXPECT_EQ(std::string::npos, child.output().find("Component create failed.")) << child.output();
  }
}
