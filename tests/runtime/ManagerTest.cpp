// The manager as a program: options and rtc.conf, modules, precreate,
// preconnect, preactivation, and shutdown on SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include <csignal>

#include "Processes.h"
#include "ScratchFile.h"

namespace
{
  using testsupport::Child;

  // The program path comes first, as the child's command line needs it. The options keep the child
  // away from a naming service and bind it to the loopback address without naming a port.
  const std::vector<std::string> kBase{MANAGER_PROGRAM, "-o", "naming.enable: NO", "-o", "corba.endpoint: 127.0.0.1:"};

  // The case's arguments go after the base ones. As a later -o wins over an earlier one, a case
  // could also replace a base setting.
  std::vector<std::string> args(const std::vector<std::string>& extra)
  {
    std::vector<std::string> a = kBase;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Counts newline characters, so a last line without its newline is not counted.
  std::size_t lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

  struct GoodCase
  {
    const char* name;
    std::vector<std::string> extra;
    std::string conf;      // written to a file passed as -f @CONF
    // The program prints the values in the order of this list, so the expected lines must follow
    // the same order.
    std::string keys;      // PROBE_KEYS
    std::string expected;  // the key=value lines
  };

  class GoodOptions : public testing::TestWithParam<GoodCase>
  {
  };

  TEST_P(GoodOptions, AreRead)
  {
    const GoodCase& c = GetParam();
    std::vector<std::string> extra = c.extra;
    // Declared before the child, so it is destroyed after it and stays available while the child
    // reads it. The case name in the file name keeps the cases apart.
    const testsupport::ScratchFile conf(std::string("good_") + c.name + ".conf", c.conf);
    const std::string& path = conf.path();
    // The path is known only at run time, while the cases are built beforehand, so they carry a
    // marker that is replaced here.
    for (std::string& e : extra)
      if (e == "@CONF")
        e = path;
    Child child(args(extra), {"PROBE_KEYS=" + c.keys});
    ASSERT_TRUE(child.waitFor("ready")) << child.output();
    // The whole output is compared, so a warning or a component line would fail the case as well
    // as a wrong value.
    EXPECT_EQ(c.expected + "ready\n", child.output());
    EXPECT_EQ(0, child.stop(SIGTERM)) << child.output();
  }

  // In FileForms a trailing backslash joins lines and the next line's leading blanks are dropped,
  // so "first \", "    second \" and " third" become "first second third". Only the first
  // separator splits a line, which keeps the colon in localhost:2809. In
  // OptionBeatsFileWhateverTheOrder the file still supplies j, as the option overrides k alone.
  INSTANTIATE_TEST_SUITE_P(
    Manager, GoodOptions,
    testing::Values(
      GoodCase{"OneOption", {"-o", "a.b: c d"}, "", "a.b", "a.b=c d\n"},
      GoodCase{"LaterOptionWins", {"-o", "k: 1", "-o", "k: 2"}, "", "k", "k=2\n"},
      GoodCase{"OptionBeatsFileWhateverTheOrder", {"-o", "k: option", "-f", "@CONF"}, "k: file\nj: file\n", "k,j",
               "k=option\nj=file\n"},
      GoodCase{"FileForms", {"-f", "@CONF"},
               "# a comment\n\n  ! another\nequals = sign\ncolon.value: localhost:2809\n"
               "continued: first \\\n    second \\\n third\nunknown.key.kept: yes\n",
               "equals,colon.value,continued,unknown.key.kept",
               "equals=sign\ncolon.value=localhost:2809\ncontinued=first second third\nunknown.key.kept=yes\n"},
      GoodCase{"Defaults", {}, "", "naming.formats,exec_cxt.periodic.rate",
               "naming.formats=%h.host_cxt/%n.rtc\nexec_cxt.periodic.rate=1000\n"},
      GoodCase{"LoggerKeys", {"-o", "logger.enable: YES", "-o", "logger.file_name: rtc%p.log", "-o",
                              "logger.log_level: DEBUG"},
               "", "logger.log_level", "logger.log_level=DEBUG\n"}),
    [](const testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

  struct BadCase
  {
    const char* name;
    std::vector<std::string> extra;
    std::string conf;
    // A fragment is enough, since the rest of the line may contain the scratch file's path, which
    // varies.
    std::string named;  // what the one line must name
  };

  class BadOptions : public testing::TestWithParam<BadCase>
  {
  };

  TEST_P(BadOptions, EndWithOneLineAndStatusOne)
  {
    const BadCase& c = GetParam();
    std::vector<std::string> extra = c.extra;
    const testsupport::ScratchFile conf(std::string("bad_") + c.name + ".conf", c.conf);
    const std::string& path = conf.path();
    for (std::string& e : extra)
      if (e == "@CONF")
        e = path;
    // These programs must end by themselves on the bad input, so no signal is sent and the status
    // is their own.
    testsupport::Run r = testsupport::run(args(extra));
    EXPECT_EQ(1, r.status) << r.output;
    // Exactly one line: a bad start must neither be silent nor add further messages or the "ready"
    // line.
    EXPECT_EQ(1u, lines(r.output)) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.named)) << r.output;
  }

  // The two file cases with ".conf:2" have a good first line, which shows that the number counts
  // lines from 1. DanglingContinuation ends in a backslash with no line left to join, and the
  // error names the line holding that backslash.
  INSTANTIATE_TEST_SUITE_P(
    Manager, BadOptions,
    testing::Values(BadCase{"UnknownOption", {"-x"}, "", "'-x'"},
                    BadCase{"StrayArgument", {"extra"}, "", "'extra'"},
                    BadCase{"MissingValue", {"-f"}, "", "-f"},
                    BadCase{"UnreadableFile", {"-f", "/nonexistent/rtc.conf"}, "", "/nonexistent/rtc.conf"},
                    BadCase{"MalformedLine", {"-f", "@CONF"}, "good: 1\nthis line has no separator\n",
                            ".conf:2: malformed line 'this line has no separator'"},
                    BadCase{"DanglingContinuation", {"-f", "@CONF"}, "good: 1\nlast: line \\", ".conf:2"},
                    BadCase{"MalformedOption", {"-o", "novalue"}, "", "'novalue'"}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

  // Components from a module, created, connected and activated by the keys.
  TEST(Manager, ModulesPrecreatePreconnectPreactivation)
  {
    // Good and bad entries are mixed in each list, with the bad ones placed before good ones where
    // possible, so the run shows that one failure does not stop the rest. The load path starts
    // with a directory that does not exist, and the last preconnect entry has one bad and one good
    // target.
    Child child(args({"-o", "manager.modules.load_path: /nonexistent, " MODULE_DIR,
                      "-o", "manager.modules.preload: RuntimeRelay",
                      "-o", "manager.components.precreate: Relay, Relay?conf.default.name=second, Missing",
                      "-o", "Test.Relay1.exec_cxt.periodic.rate: 250",
                      "-o", "manager.components.preconnect: Relay0.out?port=Relay1.in&inport.buffer.length=3, "
                            "Nobody0.out?port=Relay1.in, Relay0.out?port=Relay1.nothing&port=Relay1.in",
                      "-o", "manager.components.preactivation: Relay0, Ghost0, Relay1"}),
                {"PROBE_LOAD=RuntimeRelay.so:NoSuchInit"});
    ASSERT_TRUE(child.waitFor("ready")) << child.output();
    const std::string out = child.output();
    // Relay0 keeps the default rate and the name from its profile. Relay1 gets 250 from the key
    // with its instance name and "second" from its precreate entry, so neither setting leaks to
    // the other instance.
    EXPECT_NE(std::string::npos, out.find("component Relay0 ACTIVE rate 1000 name profile\n")) << out;
    EXPECT_NE(std::string::npos, out.find("component Relay1 ACTIVE rate 250 name second\n")) << out;
    EXPECT_NE(std::string::npos, out.find("no factory for component type 'Missing'")) << out;
    EXPECT_NE(std::string::npos, out.find("preconnect Nobody0.out to Relay1.in: no component")) << out;
    EXPECT_NE(std::string::npos, out.find("has no port 'nothing'")) << out;
    EXPECT_NE(std::string::npos, out.find("preactivation: no component 'Ghost0'")) << out;
    // PROBE_LOAD names a module that exists but a function that does not, so this failure is about
    // the symbol and not about finding the file.
    EXPECT_NE(std::string::npos, out.find("has no function NoSuchInit")) << out;
    EXPECT_NE(std::string::npos, out.find("load failed")) << out;
    EXPECT_EQ(0, child.stop(SIGTERM)) << child.output();
  }

  TEST(Manager, AMissingModuleIsOneLineAndTheRestGoesOn)
  {
    // The absent module stands first in the preload list, so Relay0 can exist only if loading went
    // on to the second. PROBE_LOAD then loads the same module again with another init function.
    Child child(args({"-o", "manager.modules.preload: NoSuchModule.so, RuntimeRelay", "-o",
                      "manager.modules.load_path: " MODULE_DIR, "-o", "manager.components.precreate: Relay"}),
                {"PROBE_LOAD=RuntimeRelay:GreetingInit"});
    ASSERT_TRUE(child.waitFor("ready")) << child.output();
    const std::string out = child.output();
    EXPECT_NE(std::string::npos, out.find("load ok\n")) << out;
    EXPECT_NE(std::string::npos, out.find("manager.modules.preload: module NoSuchModule.so: not found: skipped"))
      << out;
    // Without a preactivation key a precreated component stays inactive.
    EXPECT_NE(std::string::npos, out.find("component Relay0 INACTIVE")) << out;
    EXPECT_EQ(0, child.stop(SIGTERM));
  }

  // corba.endpoint(s) and corba.args reach the ORB: it listens where told.
  TEST(Manager, EndpointsAndOrbArguments)
  {
    // The ports are chosen by the test so that it knows where to connect. The base arguments are
    // not used here because they would set corba.endpoint as well.
    const int first = testsupport::freePort();
    const int second = testsupport::freePort();
    Child child({MANAGER_PROGRAM, "-o", "naming.enable: NO", "-o",
                 "corba.endpoints: 127.0.0.1:" + std::to_string(first) + ", 127.0.0.1:" + std::to_string(second),
                 "-o", "corba.args: -ORBtraceLevel 0"});
    ASSERT_TRUE(child.waitFor("ready")) << child.output();
    // Checked after "ready", when the program has already activated its manager and the endpoints
    // should be listening.
    EXPECT_TRUE(testsupport::accepts(first)) << child.output();
    EXPECT_TRUE(testsupport::accepts(second)) << child.output();
    EXPECT_EQ(0, child.stop(SIGTERM));
  }

  // Both signals deactivate every active component, finalize it, exit 0.
  class Signals : public testing::TestWithParam<int>
  {
  };

  TEST_P(Signals, DeactivateFinalizeAndExitZero)
  {
    // With verbose set, the component's callbacks appear in the output, which is the test's view
    // of the order inside the child.
    Child child(args({"-o", "manager.modules.load_path: " MODULE_DIR, "-o", "manager.modules.preload: RuntimeRelay",
                      "-o", "manager.components.precreate: Relay?conf.default.verbose=YES",
                      "-o", "manager.components.preactivation: Relay0"}));
    ASSERT_TRUE(child.waitFor("ready")) << child.output();
    // Seeing onExecute proves that the component is active and running before the signal. Without
    // this wait the signal could arrive before the first execution.
    ASSERT_TRUE(child.waitFor("onExecute")) << child.output();
    EXPECT_EQ(0, child.stop(GetParam())) << child.output();
    const std::string out = child.output();
    const std::size_t deactivated = out.find("onDeactivated\n");
    const std::size_t shutdown = out.find("onShutdown\n");
    const std::size_t finalized = out.find("onFinalize\n");
    // A name that is not found gives npos, the largest size_t. A missing onShutdown therefore
    // needs no assertion of its own: it would fail the comparison with finalized below.
    ASSERT_NE(std::string::npos, deactivated) << out;
    ASSERT_NE(std::string::npos, finalized) << out;
    EXPECT_LT(deactivated, shutdown) << out;
    EXPECT_LT(shutdown, finalized) << out;
    // The search starts at onFinalize, so executions before the shutdown are ignored and a later
    // one fails the test.
    EXPECT_EQ(std::string::npos, out.find("onExecute", finalized)) << out;
  }

  // Naming the cases by signal keeps the test names readable. Without the function googletest
  // would number them.
  INSTANTIATE_TEST_SUITE_P(Manager, Signals, testing::Values(SIGINT, SIGTERM),
                           [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                           });
} // namespace
