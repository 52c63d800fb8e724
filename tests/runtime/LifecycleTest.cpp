// The component lifecycle: transitions, the Error state and its sequence,
// reset, the line on stderr; and the periodic context on its own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <rtm_testing/Host.h>

#include "Internal.h"
#include "TestComponents.h"

namespace
{
  using Calls = std::vector<std::string>;

  // The std and CORBA exceptions are kept apart because the runtime reports them differently: the
  // first by its what() text, the second by exception name and minor code.
  enum class Failure
  {
    Returns,
    ThrowsStd,
    ThrowsCorba
  };

  struct ErrorCase
  {
    // Becomes the suffix of the generated test name, so it must be unique in the suite and made of
    // characters valid in an identifier.
    const char* name;
    const char* callback;  // the one that fails
    Failure how;
    // The test adds the "Relay0: " prefix and the newline, then compares the whole captured text,
    // so one further line on stderr fails the case.
    std::string line;      // expected on stderr (after "Relay0: ")
    Calls after;           // the calls from the failure on, over three ticks
  };

  // Either returns an error code or leaves by an exception, so a hook can end its callback in
  // whichever way the case asks for.
  RTC::ReturnCode_t fail(Failure how)
  {
    switch (how)
    {
    case Failure::Returns: return RTC::RTC_ERROR;
    case Failure::ThrowsStd: throw std::runtime_error("device gone");
    // The cases with ThrowsCorba expect this minor code in their stderr line, so the number must
    // be changed in both places together.
    case Failure::ThrowsCorba: throw CORBA::TRANSIENT(0x41540002, CORBA::COMPLETED_NO);
    }
    // Reached only when the value is none of the three enumerators, since the cases above all
    // return or throw.
    return RTC::RTC_OK;
  }

  class ErrorState : public testing::TestWithParam<ErrorCase>
  {
  };

  TEST_P(ErrorState, FailureLeadsThroughErrorAndResetRecovers)
  {
    const ErrorCase& c = GetParam();
    rtmtest::Host host;
    Relay* relay = static_cast<Relay*>(host.create(RelayInit, "Relay"));
    ASSERT_NE(nullptr, relay);
    bool failing = true;
    // The hook captures by reference, so clearing failing later changes its answer without
    // installing a new hook. Comparing a std::string with c.callback compares the text, not the
    // pointers.
    relay->hook = [&](const std::string& name) {
      return failing && name == c.callback ? fail(c.how) : RTC::RTC_OK;
    };
    // Creation has already recorded onInitialize and onStartup. They are dropped so that the list
    // starts with the activation.
    relay->calls.clear();

    // Capture has to begin before activation, because in the ActivatedThrows case the failure
    // already happens inside activate.
    testing::internal::CaptureStderr();
    const RTC::ReturnCode_t activated = host.activate(relay);
    // A failing onActivated is reported to the caller of activate. The other callbacks run only in
    // a tick, so there activation succeeds first and the failure needs one tick to show.
    if (std::string(c.callback) != "onActivated")
    {
      EXPECT_EQ(RTC::RTC_OK, activated);
      host.tick(relay);  // the failing onExecute or onStateUpdate
    }
    else
      EXPECT_EQ(RTC::RTC_ERROR, activated);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("Relay0: " + c.line + "\n", err);
    EXPECT_EQ("ERROR", host.state(relay));

    failing = false;  // the other components and the process go on
    host.tick(relay, 3);
    // Only the tail is compared, as long as the expected list. In ExecuteReturnsError the relay
    // has recorded six calls and five are expected, so the copy starts at index 1 and skips the
    // successful onActivated.
    Calls after(relay->calls.begin() + (relay->calls.size() - c.after.size()), relay->calls.end());
    EXPECT_EQ(c.after, after);

    // The hook no longer fails, yet activation is still refused: a component in Error has to go
    // through reset first.
    EXPECT_EQ(RTC::PRECONDITION_NOT_MET, host.activate(relay));
    relay->calls.clear();
    EXPECT_EQ(RTC::RTC_OK, host.reset(relay));
    EXPECT_EQ((Calls{"onReset"}), relay->calls);
    EXPECT_EQ("INACTIVE", host.state(relay));
    // A second activation shows that reset leaves a component that can be used again, not merely
    // one that reports INACTIVE.
    EXPECT_EQ(RTC::RTC_OK, host.activate(relay));
    EXPECT_EQ("ACTIVE", host.state(relay));
  }

  const Calls kAfterExecute{"onDeactivated", "onAborting", "onError", "onError"};

  // StateUpdateFails lists onExecute first because it succeeds earlier in the same tick.
  // ActivatedThrows still expects onDeactivated, although activation never completed. Three ticks
  // after the failure bring two onError calls, not three.
  INSTANTIATE_TEST_SUITE_P(
    Lifecycle, ErrorState,
    testing::Values(
      ErrorCase{"ExecuteReturnsError", "onExecute", Failure::Returns,
                "onExecute returned RTC_ERROR: entering the Error state",
                {"onExecute", "onDeactivated", "onAborting", "onError", "onError"}},
      ErrorCase{"ExecuteThrows", "onExecute", Failure::ThrowsStd,
                "onExecute threw device gone: entering the Error state",
                {"onExecute", "onDeactivated", "onAborting", "onError", "onError"}},
      ErrorCase{"ExecuteThrowsCorba", "onExecute", Failure::ThrowsCorba,
                "onExecute threw CORBA::TRANSIENT (minor 0x41540002 TRANSIENT_ConnectFailed): entering the "
                "Error state",
                {"onExecute", "onDeactivated", "onAborting", "onError", "onError"}},
      ErrorCase{"StateUpdateFails", "onStateUpdate", Failure::Returns,
                "onStateUpdate returned RTC_ERROR: entering the Error state",
                {"onExecute", "onStateUpdate", "onDeactivated", "onAborting", "onError", "onError"}},
      ErrorCase{"ActivatedThrows", "onActivated", Failure::ThrowsCorba,
                "onActivated threw CORBA::TRANSIENT (minor 0x41540002 TRANSIENT_ConnectFailed): entering the "
                "Error state",
                {"onActivated", "onDeactivated", "onAborting", "onError", "onError"}}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

  // One component is walked through its states, and each block relies on the state the previous
  // one left, so the blocks cannot be reordered.
  TEST(Lifecycle, TransitionsAndTheirPreconditions)
  {
    rtmtest::Host host;
    Relay* relay = static_cast<Relay*>(host.create(RelayInit, "Relay"));
    ASSERT_NE(nullptr, relay);
    EXPECT_EQ((Calls{"onInitialize", "onStartup"}), relay->calls);
    EXPECT_EQ("INACTIVE", host.state(relay));
    relay->calls.clear();

    host.tick(relay, 2);  // nothing runs while inactive
    // Refused transitions must not reach the component. The list compared below begins with
    // onActivated, so a callback run by one of these calls would show up there.
    EXPECT_EQ(RTC::PRECONDITION_NOT_MET, host.deactivate(relay));
    EXPECT_EQ(RTC::PRECONDITION_NOT_MET, host.reset(relay));
    EXPECT_EQ(RTC::RTC_OK, host.activate(relay));
    EXPECT_EQ(RTC::PRECONDITION_NOT_MET, host.activate(relay));
    // Each tick of an active component runs onExecute and then onStateUpdate, so two ticks give
    // the two pairs in the expected list.
    host.tick(relay, 2);
    EXPECT_EQ(RTC::RTC_OK, host.deactivate(relay));
    EXPECT_EQ((Calls{"onActivated", "onExecute", "onStateUpdate", "onExecute", "onStateUpdate", "onDeactivated"}),
              relay->calls);

    // A failing onDeactivated ends in Error too, without a second onDeactivated.
    host.activate(relay);
    // Installed after activation, and the calls are cleared next, so the list compared below
    // begins with the failing onDeactivated.
    relay->hook = [](const std::string& n) { return n == "onDeactivated" ? RTC::RTC_ERROR : RTC::RTC_OK; };
    relay->calls.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RTC::RTC_ERROR, host.deactivate(relay));
    // The text is not checked here, but the capture must be ended: googletest allows one stderr
    // capture at a time and another starts below.
    testing::internal::GetCapturedStderr();
    host.tick(relay, 2);
    EXPECT_EQ((Calls{"onDeactivated", "onAborting", "onError"}), relay->calls);
    // A failing reset stays in Error.
    relay->hook = [](const std::string& n) { return n == "onReset" ? RTC::RTC_ERROR : RTC::RTC_OK; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(RTC::RTC_ERROR, host.reset(relay));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Relay0: onReset returned RTC_ERROR"));
    EXPECT_EQ("ERROR", host.state(relay));
  }

  TEST(Lifecycle, InstanceNamesMaxInstanceAndFinalize)
  {
    // Declared outside the block so that it outlives the host. The hook still writes to it while
    // the host is being destroyed at the closing brace.
    std::vector<std::string> finalized;
    {
      rtmtest::Host host;
      Relay* a = static_cast<Relay*>(host.create(RelayInit, "Relay"));
      Relay* b = static_cast<Relay*>(host.create(RelayInit, "Relay"));
      ASSERT_NE(nullptr, a);
      ASSERT_NE(nullptr, b);
      // Instance names are the type name plus a number counted from 0.
      EXPECT_STREQ("Relay0", a->getInstanceName());
      EXPECT_STREQ("Relay1", b->getInstanceName());
      testing::internal::CaptureStderr();
      EXPECT_EQ(nullptr, host.create(RelayInit, "Relay"));  // max_instance 2
      EXPECT_EQ(nullptr, host.create(nullptr, "Unknown"));
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(std::string::npos, err.find("max_instance")) << err;
      EXPECT_NE(std::string::npos, err.find("'Unknown'")) << err;

      // Only the first relay is activated and hooked, so the list holds its callbacks alone. It is
      // left active on purpose for the host's destruction to deactivate it.
      host.activate(a);
      a->hook = [&finalized](const std::string& n) {
        if (n == "onDeactivated" || n == "onShutdown" || n == "onFinalize")
          finalized.push_back(n);
        return RTC::RTC_OK;
      };
    }
    EXPECT_EQ((Calls{"onDeactivated", "onShutdown", "onFinalize"}), finalized);
  }

  TEST(Lifecycle, InitializeFailureCreatesNothing)
  {
    // Inheriting the constructors lets the factory build this type as it builds Relay. Only
    // onInitialize differs.
    struct Failing : Relay
    {
      using Relay::Relay;
      RTC::ReturnCode_t onInitialize() override { return RTC::RTC_ERROR; }
    };
    // Keys and values alternate. Static storage lets the lambda below use the array without
    // capturing it.
    static const char* spec[] = {"implementation_id", "Failing", "type_name", "Failing", "category", "Test", ""};
    rtmtest::Host host;
    testing::internal::CaptureStderr();
    RTC::RTObject_impl* c = host.create(
      [](RTC::Manager* m) {
        coil::Properties p(spec);
        m->registerFactory(p, RTC::Create<Failing>, RTC::Delete<Failing>);
      },
      "Failing");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, c);
    // The instance name is already assigned when onInitialize runs, so the message can name
    // Failing0 although create returns null.
    EXPECT_EQ("Failing0: onInitialize returned an error: not created\n", err);
  }

  // The periodic context: a thread of its own, transitions on it, ticks
  // while active. Waits are bounded and never asserted on.
  template <class Pred>
  bool eventually(Pred pred)
  {
    // Up to 5000 sleeps of at least 1 ms give the condition about five seconds or more. It is
    // evaluated once again on return, so the predicate must tolerate repeated calls.
    for (int i = 0; i < 5000 && !pred(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
  }

  TEST(PeriodicContext, RunsCallbacksOnItsOwnThreadAtTheTypesRate)
  {
    // Before the manager: the context thread uses them until it is finalized.
    std::mutex mutex;
    // Written on the context thread and read by the test, so both sides hold the mutex.
    std::vector<std::pair<std::string, std::thread::id>> seen;
    std::atomic<int> executed{0};
    std::string error;
    // The rate key is addressed to the type Test.Relay and replaces the general rate for its
    // instances.
    std::unique_ptr<RTC::Manager> manager(rtm_internal::ManagerCore::create(
      {{"naming.enable", "NO"}, {"corba.endpoint", "127.0.0.1:"}, {"Test.Relay.exec_cxt.periodic.rate", "200"}},
      "", false, false, error));
    ASSERT_TRUE(manager) << error;
    RelayInit(manager.get());
    Relay* relay = static_cast<Relay*>(manager->createComponent("Relay"));
    ASSERT_NE(nullptr, relay);
    rtm_internal::ComponentState& state = relay->state();
    EXPECT_DOUBLE_EQ(200.0, state.rate);

    // Installed before activation, so it sees the first transition. onExecute is merely counted,
    // while other callbacks, onStateUpdate included, are stored with their thread.
    relay->hook = [&](const std::string& n) {
      if (n == "onExecute")
        ++executed;
      else
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(n, std::this_thread::get_id());
      }
      return RTC::RTC_OK;
    };
    EXPECT_EQ(RTC::RTC_OK, state.activate());
    EXPECT_TRUE(eventually([&] { return executed >= 3; }));
    EXPECT_EQ(RTC::RTC_OK, state.deactivate());
    // Read after deactivate has returned, when no further onExecute may start. At 200 Hz a period
    // is 5 ms, so the 20 ms sleep spans about four periods in which a stray call would raise the
    // count.
    const int after = executed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(after, executed.load()) << "no onExecute while inactive";
    {
      std::lock_guard<std::mutex> lock(mutex);
      std::vector<std::pair<std::string, std::thread::id>> transitions;
      // onStateUpdate entries also land in the list, in a number that depends on timing, so just
      // the two transitions are picked out.
      for (auto& s : seen)
        if (s.first == "onActivated" || s.first == "onDeactivated")
          transitions.push_back(s);
      ASSERT_EQ(2u, transitions.size());
      // activate and deactivate were called from the test's thread, yet their callbacks must run
      // on the context's thread.
      EXPECT_EQ(transitions[0].second, state.thread.get_id());
      EXPECT_EQ(transitions[1].second, state.thread.get_id());
      EXPECT_NE(std::this_thread::get_id(), transitions[0].second);
    }
  }
} // namespace
