// Components in separate processes under a real omniNames: data in both
// byte orders, service calls, preconnect by rtcname://, rtctl's verbs and a
// peer that dies or hangs mid-stream.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Processes.h"

namespace
{
  using testsupport::Child;

  // gtest builds a new fixture for each test, so each has a name server of its own and no binding
  // carries over. Peers are locals of the test body and so end before names does.
  class CrossProcess : public ::testing::Test
  {
  protected:
    // The arguments of a peer process hosting component TYPE0, bound as
    // test.host_cxt/TYPE0.rtc; extra: further "key: value" settings.
    std::vector<std::string> peerArgs(const std::string& type, const std::vector<std::string>& extra = {})
    {
      std::vector<std::string> argv{PEER_PROGRAM, type};
      std::vector<std::string> settings{"corba.nameservers: " + names.address(), "corba.endpoints: 127.0.0.1:",
                                        "naming.formats: test.host_cxt/%n.rtc"};
      // Appended last, so a key given in extra follows the default for the same key; the test with
      // the unreachable name server overrides corba.nameservers this way.
      settings.insert(settings.end(), extra.begin(), extra.end());
      for (const std::string& s : settings)
      {
        argv.push_back("-o");
        argv.push_back(s);
      }
      return argv;
    }

    // Returns once the peer has printed "ready", so callers can address its component by name
    // straight away. The check is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value.
    std::unique_ptr<Child> peer(const std::string& type, const std::vector<std::string>& extra = {})
    {
      auto child = std::make_unique<Child>(peerArgs(type, extra), std::vector<std::string>{}, true);
      EXPECT_TRUE(child->waitFor("ready")) << child->output();
      return child;
    }

    // Takes args by value because the program and the name server are put in front of them; the
    // verb stays the first of the caller's own words.
    testsupport::Run rtctl(std::vector<std::string> args)
    {
      args.insert(args.begin(), {RTCTL_PROGRAM, "--nameserver", names.address()});
      return testsupport::run(args);
    }

    // A failed ASSERT leaves this function, not the test that called it: the failure is recorded
    // and the test runs on.
    void ok(const std::vector<std::string>& args)
    {
      const auto r = rtctl(args);
      ASSERT_EQ(r.status, 0) << args[0] << ": " << r.output;
    }

    testsupport::OmniNames names;
  };

  // Just the reader is activated; A0 writes on command while still inactive.
  TEST_F(CrossProcess, DataTravelsInEitherByteOrder)
  {
    auto a = peer("A");
    auto b = peer("B");
    ok({"act", "B0"});
    // 258 is 0x0102: read in the wrong byte order it would be 513.
    const struct
    {
      const char* option;
      const char* arrives;
    } cases[] = {
        {"dataport.serializer.cdr.endian=little", "got 258"},
        {"dataport.serializer.cdr.endian=big", "got 258"},
    };
    for (const auto& c : cases)
    {
      // Connected from the InPort's side: the OutPort's side still drives it.
      ok({"con", "B0:in", "A0:out", "-p", c.option});
      // Both rounds print the same lines, so the counts are taken before the write. In the second
      // round before is 1 and the wait is for 2; a plain waitFor would be satisfied by the line of
      // the first round.
      const std::size_t before = b->count(c.arrives);
      const std::size_t written = a->count("wrote 258 true");
      a->send("write 258");
      ASSERT_TRUE(a->waitForCount("wrote 258 true", written + 1)) << a->output();
      EXPECT_TRUE(b->waitForCount(c.arrives, before + 1)) << b->output();
      // Without this the second round would run beside the first connection, and the last write
      // below would still have a reader.
      ok({"discon", "A0:out", "B0:in"});
    }
    // Nothing connected: write says so.
    a->send("write 6");
    EXPECT_TRUE(a->waitFor("wrote 6 false")) << a->output();
  }

  // One connection of the two svc ports serves both directions, as each side provides an echo and
  // calls the other's. The reply starts with the name of the component that answered, which proves
  // the call did not end up at the caller's own provider.
  TEST_F(CrossProcess, ServiceCallsGoBothWaysAndFailWhenTheProviderDies)
  {
    auto a = peer("A");
    auto b = peer("B");
    ok({"con", "A0:svc", "B0:svc"});
    a->send("call hi");
    b->send("call ho");
    EXPECT_TRUE(a->waitFor("echo B0:hi")) << a->output();
    EXPECT_TRUE(b->waitFor("echo A0:ho")) << b->output();

    // SIGKILL leaves the provider no chance to disconnect or unbind, so A0 still holds a reference
    // to it.
    b->stop(SIGKILL);
    a->send("call again");
    ASSERT_TRUE(a->waitFor("call failed")) << a->output();
    const std::string out = a->output();
    // Which one comes depends on timing: COMM_FAILURE when the existing connection breaks under
    // the call, TRANSIENT when a new one cannot be made.
    EXPECT_TRUE(out.find("call failed COMM_FAILURE") != std::string::npos ||
                out.find("call failed TRANSIENT") != std::string::npos)
        << out;
  }

  TEST_F(CrossProcess, ACallToAHungProviderEndsAtTheServiceCallTimeout)
  {
    // Set on the caller, since it is the caller's wait that has to end.
    auto a = peer("A", {"remote.service_call_timeout: 500"});
    auto b = peer("B");
    ok({"con", "A0:svc", "B0:svc"});
    // A call that succeeds first shows that the later failure comes from the freeze and not from
    // the connection.
    a->send("call hi");
    ASSERT_TRUE(a->waitFor("echo B0:hi")) << a->output();

    // Alive but not answering: without the time-out the caller would wait for good;
    // omniORB reports the expiry as CORBA::TIMEOUT.
    ASSERT_TRUE(b->freeze());
    a->send("call again");
    EXPECT_TRUE(a->waitFor("call failed TIMEOUT")) << a->output();
    // The expired call must not cost A0 its reference: the same connection serves again once B0
    // runs. The wait names "later", so a late answer to "again" cannot pass for it.
    b->thaw();
    a->send("call later");
    EXPECT_TRUE(a->waitFor("echo B0:later")) << a->output();
  }

  // B0 is started as a plain Child because peer() would block on "ready" before A0 had even been
  // started.
  TEST_F(CrossProcess, PreconnectByRtcnameWaitsForAPeerThatComesUpLater)
  {
    const std::string entry = "B0.in?port=rtcname://" + names.address() +
                              "/*/A0.out&dataport.serializer.cdr.endian=big";
    // B0 starts first and keeps trying while A0 comes up.
    Child b(peerArgs("B", {"manager.components.preconnect: " + entry, "manager.components.preactivation: B0",
                           "remote.peer_wait: 20000"}),
            {}, true);
    auto a = peer("A");
    // Waiting for B0 here, after A0 is up, makes sure the preconnect is over before the sample is
    // written; a write without a connection would report false.
    ASSERT_TRUE(b.waitFor("ready")) << b.output();
    a->send("write 258");
    EXPECT_TRUE(a->waitFor("wrote 258 true")) << a->output();
    EXPECT_TRUE(b.waitFor("got 258")) << b.output();
  }

  // The short peer_wait keeps the test quick. The output is read without a further wait, so the
  // message has to be out before "ready", and the count of one means that the retries in between
  // are silent.
  TEST_F(CrossProcess, PreconnectGivesUpOnAMissingPeerWithOneLine)
  {
    const std::string entry = "B0.in?port=rtcname://" + names.address() + "/*/Nobody0.out";
    auto b = peer("B", {"manager.components.preconnect: " + entry, "remote.peer_wait: 300"});
    const std::string out = b->output();
    EXPECT_EQ(b->count("preconnect"), 1u) << out;
    EXPECT_NE(out.find("preconnect B0.in -> rtcname://" + names.address() + "/*/Nobody0.out: component Nobody0 "
                       "not found at " + names.address() + ": not connected"),
              std::string::npos)
        << out;
  }

  TEST_F(CrossProcess, AnUnreachableNameServerGetsOneLineAndTheProcessGoesOn)
  {
    // A free port has no listener, so a connection to it is refused at once.
    const std::string dead = "127.0.0.1:" + std::to_string(testsupport::freePort());
    // Listed first, before the live one; the peer binds one component.
    Child c(peerArgs("C", {"corba.nameservers: " + dead + "," + names.address()}), {}, true);
    ASSERT_TRUE(c.waitFor("ready")) << c.output();
    EXPECT_EQ(c.count("not reachable"), 1u) << c.output();
    EXPECT_NE(c.output().find("naming service " + dead + " not reachable"), std::string::npos) << c.output();
    // The listing comes from the live server, which shows that the failure of the first did not
    // stop the binding at the second.
    EXPECT_EQ(rtctl({"ls", "test.host_cxt"}).output, "C0.rtc  INACTIVE\n");
  }

  // Both processes host type A and thus both claim test.host_cxt/A0.rtc.
  TEST_F(CrossProcess, ASecondProcessWithTheSameNameRebindsItAndKeepsIt)
  {
    auto first = peer("A");
    auto second = peer("A");
    EXPECT_EQ(first->count("rebound"), 0u) << first->output();
    EXPECT_EQ(second->count("rebound"), 1u) << second->output();
    EXPECT_NE(second->output().find("naming: test.host_cxt/A0.rtc was already bound at " + names.address() +
                                    ": rebound to this process\n"),
              std::string::npos)
        << second->output();
    // The first one's orderly end leaves the second one's binding alone.
    first->closeInput();
    // Waiting for the exit puts the first one's unbinding before the listing below. Were it to
    // unbind by name alone, the second one's entry would vanish here.
    EXPECT_EQ(first->wait(), 0);
    EXPECT_EQ(rtctl({"ls", "test.host_cxt"}).output, "A0.rtc  INACTIVE\n");
    // The listing shows just that the name exists; activating through it shows which process it
    // leads to.
    ok({"act", "A0"});
    EXPECT_TRUE(second->waitFor("activated gain 1")) << second->output();
  }

  TEST_F(CrossProcess, NamesAreUnboundAtExit)
  {
    auto a = peer("A");
    auto b = peer("B");
    EXPECT_EQ(rtctl({"ls", "test.host_cxt"}).output, "A0.rtc  INACTIVE\nB0.rtc  INACTIVE\n");
    // Closing the input lets the peer shut down by itself, unlike a kill, so it gets to remove its
    // name. B0's entry must survive that.
    a->closeInput();  // its orderly end
    EXPECT_EQ(a->wait(), 0) << a->output();
    EXPECT_EQ(rtctl({"ls", "test.host_cxt"}).output, "B0.rtc  INACTIVE\n");
  }

  // The writer goes on when one of its readers dies (closed connection) or
  // hangs (no answer within the call time-out).
  class DeadReader : public CrossProcess, public ::testing::WithParamInterface<int>
  {
  };

  // Runs once for each signal. With SIGKILL the writes fail on a closed connection, with SIGSTOP
  // on a connection that stays open but gives no answer.
  TEST_P(DeadReader, WriterGoesOnAndDropsTheConnection)
  {
    auto writer = peer("W");
    auto alive = peer("R");
    auto doomed = peer("S");
    ok({"act", "R0", "S0"});
    ok({"con", "W0:out", "R0:in"});
    ok({"con", "W0:out", "S0:in"});
    // The first write sets the baseline: both connections carry data before one of them is broken.
    writer->send("write 1");
    ASSERT_TRUE(writer->waitFor("wrote 1 true")) << writer->output();
    ASSERT_TRUE(doomed->waitFor("got 1")) << doomed->output();

    if (GetParam() == SIGSTOP)
      ASSERT_TRUE(doomed->freeze());
    else
      doomed->stop(SIGKILL);
    // Three failed writes in a row drop it; each still reaches R0.
    for (int n = 2; n <= 4; ++n)
    {
      writer->send("write " + std::to_string(n));
      // A write reports false as soon as one connection fails, even though R0 got the sample. The
      // samples 2, 3 and 4 are the three failures that lead to the drop.
      ASSERT_TRUE(writer->waitFor("wrote " + std::to_string(n) + " false")) << writer->output();
      EXPECT_TRUE(alive->waitFor("got " + std::to_string(n))) << alive->output();
    }
    ASSERT_TRUE(writer->waitFor("dropped after 3 failed writes")) << writer->output();
    // The drop is reported once, not again for each connection or write.
    EXPECT_EQ(writer->count("dropped"), 1u);
    // Gone from the port's connections once dropped; later writes succeed.
    ASSERT_TRUE(testsupport::eventually([&] { return rtctl({"cat", "W0"}).output.find("to S0.in") == std::string::npos; }));
    // With S0's connection gone the result is true again, which it could not be if the dead reader
    // were still tried.
    writer->send("write 5");
    EXPECT_TRUE(writer->waitFor("wrote 5 true")) << writer->output();
    EXPECT_TRUE(alive->waitFor("got 5")) << alive->output();
    // A stopped process cannot act on a request to end, so it is resumed before its Child is
    // destroyed.
    if (GetParam() == SIGSTOP)
      doomed->thaw();
  }

  INSTANTIATE_TEST_SUITE_P(KilledOrStopped, DeadReader, ::testing::Values(SIGKILL, SIGSTOP),
                           [](const ::testing::TestParamInfo<int>& info) {
                             // Makes the test names end in /Killed and /Hung in place of /0 and
                             // /1.
                             return info.param == SIGKILL ? std::string("Killed") : std::string("Hung");
                           });

  // One long session on two peers, where later steps build on the state earlier ones leave: B0
  // stays active from the first act and takes the injected samples further down.
  TEST_F(CrossProcess, RtctlVerbs)
  {
    auto a = peer("A");
    auto b = peer("B");
    // print connects some time after it starts, and a sample written before that would be lost to
    // it. This polls A0's listing until the connection shows.
    auto printing = [&] {
      return testsupport::eventually([&] { return rtctl({"cat", "A0"}).output.find("rtctl print") != std::string::npos; });
    };
    const std::string full = "/" + names.address() + "/test.host_cxt/A0.rtc";

    // The server can be named in three ways, by option before the verb, by environment variable
    // and by option after the verb. The three must give the same listing.
    auto r = rtctl({"ls"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "test.host_cxt/\n");
    r = testsupport::run({RTCTL_PROGRAM, "ls"}, {"RTCTL_NAMESERVER=" + names.address()});
    EXPECT_EQ(r.output, "test.host_cxt/\n");
    r = testsupport::run({RTCTL_PROGRAM, "ls", "--nameserver", names.address()});
    EXPECT_EQ(r.output, "test.host_cxt/\n");
    r = rtctl({"ls", "-l", "test.host_cxt"});
    EXPECT_EQ(r.output, "A0.rtc  INACTIVE\nB0.rtc  INACTIVE\n");

    // Mixes a full path with a bare instance name in one command; the ls after it also accepts a
    // trailing slash.
    ok({"act", full, "B0"});
    r = rtctl({"ls", "/" + names.address() + "/test.host_cxt/"});
    EXPECT_EQ(r.output, "A0.rtc  ACTIVE\nB0.rtc  ACTIVE\n");
    // A0 has to leave the active state, or the act below would not run its activation again and
    // print the gain.
    ok({"deact", "A0"});

    // A set reaches the bound variable: the next activation sees it.
    ok({"conf", "A0", "set", "gain", "7"});
    ok({"act", "A0"});
    EXPECT_TRUE(a->waitFor("activated gain 7")) << a->output();
    ok({"deact", "A0"});
    r = rtctl({"cat", full + ":out"});  // cat wants a component, not a port
    EXPECT_NE(r.status, 0);
    r = rtctl({"cat", full});
    EXPECT_EQ(r.status, 0);
    // Picks single lines out of the listing rather than comparing it whole, so further lines may
    // be added to it. "gain: 7" is the value set above.
    for (const char* line : {"  State: INACTIVE\n", "  Type name: A\n", "  Port out: out IDL:RTC/TimedShort:1.0\n",
                             "  Port svc: service\n", "    Provided echo: Echo\n", "    gain: 7\n"})
      EXPECT_NE(r.output.find(line), std::string::npos) << line << " in\n" << r.output;

    r = rtctl({"ior", "B0:svc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.compare(0, 4, "IOR:"), 0) << r.output;

    // A negative value must be read as data and not as an option.
    ok({"inject", "B0:in", "RTC::TimedShort", "-3"});
    EXPECT_TRUE(b->waitFor("got -3")) << b->output();
    // The type may be written as RTC::TimedShort, as TimedLong without the scope or as a
    // repository id. 100000 does not fit in 16 bits, so a value squeezed through a short would
    // show.
    ok({"inject", "B0:count", "TimedLong", "100000"});
    EXPECT_TRUE(b->waitFor("count 100000")) << b->output();
    ok({"inject", "B0:count", "IDL:RTC/TimedLong:1.0", "100001"});  // the type as cat shows it
    EXPECT_TRUE(b->waitFor("count 100001")) << b->output();

    // The endpoint option keeps print's own ORB on the loopback address, with the port left to the
    // system.
    Child print({RTCTL_PROGRAM, "--nameserver", names.address(), "print", "A0:out", "-n", "2", "-ORBendPoint",
                 "giop:tcp:127.0.0.1:"});
    ASSERT_TRUE(printing());
    a->send("write 11");
    a->send("write 12");
    // With -n 2 the program ends by itself after the second sample, so wait() needs no signal.
    EXPECT_EQ(print.wait(), 0) << print.output();
    EXPECT_EQ(print.output(), "tm=0.000000000 data=11\ntm=0.000000000 data=12\n");
    // print took its connection away when it was done.
    EXPECT_EQ(rtctl({"cat", "A0"}).output.find("rtctl print"), std::string::npos);

    // Without -n it prints until SIGINT, then disconnects.
    Child endless({RTCTL_PROGRAM, "--nameserver", names.address(), "print", "A0:out", "-ORBendPoint",
                   "giop:tcp:127.0.0.1:"});
    ASSERT_TRUE(printing());
    a->send("write 13");
    ASSERT_TRUE(endless.waitFor("data=13\n")) << endless.output();
    // A status of 0 means that print handled SIGINT and left in order; a process killed by it
    // would not return that.
    EXPECT_EQ(endless.stop(SIGINT), 0);
    // Checked once without polling: the connection must be gone by the time print has exited.
    EXPECT_EQ(rtctl({"cat", "A0"}).output.find("rtctl print"), std::string::npos);
  }

  TEST_F(CrossProcess, RtctlErrorsAreOneLineAndNonZero)
  {
    auto a = peer("A");
    auto b = peer("B");
    const std::string dead = "127.0.0.1:" + std::to_string(testsupport::freePort());
    // The rows share two inactive peers, and the reset row depends on A0 being inactive. They also
    // fix the order of the checks: "1,2" for a TimedVelocity2D is refused for its value although
    // A0:in takes a TimedShort, so the value is examined before the port's type. 70000 is refused
    // because a short ends at 32767.
    const struct
    {
      std::vector<std::string> args;
      std::string line;
    } cases[] = {
        {{"cat", "Nobody0"}, "rtctl: component Nobody0 not found at " + names.address() + "\n"},
        {{"cat", "A0:nope"}, "rtctl: path A0:nope names a port where a component is expected\n"},
        {{"inject", "A0:nope", "TimedShort", "1"}, "rtctl: component /" + names.address() +
                                                       "/test.host_cxt/A0.rtc has no port nope\n"},
        {{"inject", "A0:in", "RTC::TimedLong", "1"}, "rtctl: port A0:in takes IDL:RTC/TimedShort:1.0, not RTC::TimedLong\n"},
        {{"inject", "A0:in", "RTC::TimedShort", "70000"},
         "rtctl: value 70000 is not a RTC::TimedShort value: nothing written\n"},
        {{"inject", "A0:in", "RTC::TimedVelocity2D", "1,2"},
         "rtctl: value 1,2 is not vx,vy,va for RTC::TimedVelocity2D: nothing written\n"},
        {{"inject", "A0:in", "RTC::TimedString", "x"},
         "rtctl: type RTC::TimedString is not one of RTC::TimedShort, RTC::TimedLong, RTC::TimedVelocity2D\n"},
        {{"inject", "A0:out", "RTC::TimedShort", "1"}, "rtctl: port A0:out is not an InPort (it is out)\n"},
        {{"con", "A0:out", "B0:count"},
         "rtctl: connecting A0:out to B0:count: incompatible types: A0.out writes IDL:RTC/TimedShort:1.0, "
         "B0.count takes IDL:RTC/TimedLong:1.0\n"},
        {{"con", "A0:out", "B0:in", "-p", "inport.buffer.length=many"},
         "rtctl: connecting A0:out to B0:in: inport.buffer.length 'many' is not a length from 1 to 1000000\n"},
        {{"con", "A0:out", "B0:in", "-p", "novalue"}, "rtctl: connector option novalue is not key=value\n"},
        {{"con", "A0:out", "A0:svc"}, "rtctl: connecting A0:out to A0:svc: cannot connect A0.out to A0.svc: not an "
                                      "OutPort and an InPort, nor two service ports\n"},
        {{"reset", "A0"}, "rtctl: resetting A0: not in a state that allows it (state INACTIVE)\n"},
        {{"conf", "A0", "set", "gain", "x"},
         "rtctl: setting gain of A0: A0: configuration parameter gain: 'x' does not convert: keeping '1'\n"},
        {{"discon", "A0:out"}, "rtctl: port A0:out has no connection\n"},
        {{"ior", "A0:svc", "other"}, "rtctl: port A0:svc provides no interface other (it provides echo)\n"},
        {{"print", "A0:in"}, "rtctl: port A0:in is not an OutPort (it is in)\n"},
        {{"frob"}, "rtctl: unknown verb frob (see rtctl --help)\n"},
        {{"--nameserver", dead, "ls"}, "rtctl: name server " + dead + " not reachable (TRANSIENT)\n"},
    };
    for (const auto& c : cases)
    {
      // rtctl() has already put the live server in front, so the row with the dead one gives
      // --nameserver twice and expects the later to count.
      const auto r = rtctl(c.args);
      EXPECT_EQ(r.status, 1) << c.args[0];
      // Compares the complete output, so an extra line or a missing newline fails too.
      EXPECT_EQ(r.output, c.line) << c.args[0];
    }
  }

  // A0 outlives both rounds while rtcd is started anew for each signal, so the second round also
  // shows that A0 can be connected and activated again after its partner has gone.
  TEST_F(CrossProcess, RtcdHostsModulesConnectsActivatesAndEndsOnEitherSignal)
  {
    auto a = peer("A");
    const std::string dir = testsupport::tempDir("rtcd");
    const std::string conf = dir + "/rtc.conf";
    {
      // The inner block closes the stream, which puts the text on disk before rtcd reads it.
      std::ofstream out(conf);
      out << "# a module, one instance, its connection and activation\n"
          << "manager.modules.load_path: " << PEER_MODULE_DIR << "\n"
          << "manager.modules.preload: Peer, NoSuchModule\n"
          << "manager.components.precreate: Peer\n"
          << "manager.components.preconnect: Peer0.in?port=rtcname://" << names.address() << "/*/A0.out\n"
          << "manager.components.preactivation: Peer0, rtcname://" << names.address() << "/*/A0\n"
          << "naming.formats: test.host_cxt/%n.rtc\n";
    }
    int value = 70;
    for (int sig : {SIGINT, SIGTERM})
    {
      Child rtcd({RTCD_PROGRAM, "-f", conf, "-o", "corba.nameservers: " + names.address(), "-o",
                  "corba.endpoints: 127.0.0.1:"});
      // Both activations done, the remote one last.
      const std::string expected = "A0.rtc  ACTIVE\nPeer0.rtc  ACTIVE\n";
      std::string listing;
      // Also stops when rtcd has exited, so a failed start does not use up the whole waiting time.
      // The result is ignored because the ASSERT on listing decides.
      testsupport::eventually([&] {
        listing = rtctl({"ls", "test.host_cxt"}).output;
        return listing == expected || !rtcd.running();
      });
      ASSERT_EQ(listing, expected) << rtcd.output();
      EXPECT_NE(rtcd.output().find("manager.modules.preload: module NoSuchModule: not found: skipped\n"),
                std::string::npos) << rtcd.output();
      ++value;
      a->send("write " + std::to_string(value));
      EXPECT_TRUE(rtcd.waitFor("got " + std::to_string(value))) << rtcd.output();

      EXPECT_EQ(rtcd.stop(sig), 0) << rtcd.output();
      // Peer0 has been unbound on exit, whereas A0 keeps the state that rtcd gave it.
      EXPECT_EQ(rtctl({"ls", "test.host_cxt"}).output, "A0.rtc  ACTIVE\n");
      // Back to inactive, so that ACTIVE in the next round's listing is again the work of rtcd's
      // preactivation.
      ok({"deact", "A0"});
    }
    std::filesystem::remove_all(dir);
  }

  // Naming Peer twice in precreate makes two instances, Peer0 and Peer1, in one process. The
  // module is given with its .so suffix here and without it in the configuration file above; both
  // forms load.
  TEST_F(CrossProcess, ConnectionsWithinOneProcessTakeTheInProcessPath)
  {
    Child rtcd({RTCD_PROGRAM, "-o", "corba.nameservers: " + names.address(), "-o", "corba.endpoints: 127.0.0.1:",
                "-o", "naming.formats: test.host_cxt/%n.rtc", "-o", std::string("manager.modules.load_path: ") + PEER_MODULE_DIR,
                "-o", "manager.modules.preload: Peer.so", "-o", "manager.components.precreate: Peer, Peer"});
    const std::string expected = "Peer0.rtc  INACTIVE\nPeer1.rtc  INACTIVE\n";
    std::string listing;
    testsupport::eventually([&] {
      listing = rtctl({"ls", "test.host_cxt"}).output;
      return listing == expected || !rtcd.running();
    });
    ASSERT_EQ(listing, expected) << rtcd.output();
    const std::pair<const char*, const char*> pairs[] = {{"Peer0:out", "Peer1:in"}, {"Peer0:svc", "Peer1:svc"}};
    for (const auto& p : pairs)
    {
      ok({"con", p.first, p.second});
      // The two listings are joined, so it does not matter at which end the connection is shown as
      // local.
      const std::string cat = rtctl({"cat", "Peer0"}).output + rtctl({"cat", "Peer1"}).output;
      EXPECT_NE(cat.find("    Connection local"), std::string::npos) << cat;
      ok({"discon", p.first, p.second});
      // Here the join makes the check stricter: neither end may still list a connection.
      EXPECT_EQ((rtctl({"cat", "Peer0"}).output + rtctl({"cat", "Peer1"}).output).find("Connection"),
                std::string::npos) << p.first;
    }
    EXPECT_EQ(rtcd.stop(SIGTERM), 0);
  }

  // Needs no name server, hence a plain TEST without the fixture.
  TEST(Rtctl, HelpNamesEveryVerb)
  {
    const auto r = testsupport::run({RTCTL_PROGRAM, "--help"});
    EXPECT_EQ(r.status, 0);
    // The line break and indent before the verb and the blank after it make the match exact: "con"
    // is found neither in "conf" nor in "discon".
    for (const char* verb : {"ls", "cat", "con", "discon", "act", "deact", "reset", "conf", "ior", "inject", "print"})
      EXPECT_NE(r.output.find(std::string("\n  ") + verb + " "), std::string::npos) << verb;
    for (const char* text : {"--nameserver", "RTCTL_NAMESERVER", "/HOST[:PORT]/CONTEXT/Comp0.rtc"})
      EXPECT_NE(r.output.find(text), std::string::npos) << text;
  }
} // namespace
