// Configuration parameters and their overrides; service ports in one process.
#include <gtest/gtest.h>

#include <fstream>

#include <rtm_testing/Host.h>

#include "../support/ScratchFile.h"
#include "TestComponents.h"

namespace
{
  struct ConfigCase
  {
    const char* name;
    // A first "@FILE" in an entry is replaced by the path of the scratch file that holds the
    // contents in file.
    std::vector<std::string> options;  // -o entries of the host
    std::string file;                  // config_file contents ("" for none)
    // Text after a "?" sets parameters for this creation, so "Relay?conf.default.name=arg" asks
    // for a Relay whose name is "arg".
    const char* create;                // createComponent argument
    std::string expected;              // Relay0's m_name
  };

  class Overrides : public testing::TestWithParam<ConfigCase>
  {
  };

  TEST_P(Overrides, TheRightValueWins)
  {
    const ConfigCase& c = GetParam();
    std::vector<std::string> options;
    // The case name is part of the file name, which keeps the cases from sharing one scratch file.
    const testsupport::ScratchFile file("relay_" + std::string(c.name) + ".conf");
    const std::string& path = file.path();
    if (!c.file.empty())
    {
      // The temporary stream is destroyed at the end of the statement, so the contents are flushed
      // and closed before the host can read them.
      std::ofstream(path) << c.file;
    }
    for (std::string o : c.options)
    {
      const std::size_t at = o.find("@FILE");
      // 5 is the length of "@FILE"; entries without it pass through unchanged.
      if (at != std::string::npos)
        o.replace(at, 5, path);
      options.push_back(o);
    }
    rtmtest::Host host(options);
    // A null from create stays null through the cast, so the assertion below still catches a
    // failed creation.
    Relay* relay = static_cast<Relay*>(host.create(RelayInit, c.create));
    ASSERT_NE(nullptr, relay);
    EXPECT_EQ(c.expected, relay->m_name);
  }

  // From weakest to strongest: profile, creation argument, type key, instance key. A configuration
  // file beats the profile but loses to a direct key. InstanceKeyBeatsType lists the instance key
  // first, because LaterOptionWins shows that the later of two equal keys wins: with the order
  // reversed, position alone could explain the result.
  INSTANTIATE_TEST_SUITE_P(
    Config, Overrides,
    testing::Values(
      ConfigCase{"Profile", {}, "", "Relay", "profile"},
      ConfigCase{"CreateArgument", {}, "", "Relay?conf.default.name=arg", "arg"},
      ConfigCase{"TypeKey", {"Test.Relay.conf.default.name: type"}, "", "Relay", "type"},
      ConfigCase{"TypeKeyBeatsArgument", {"Test.Relay.conf.default.name: type"}, "", "Relay?conf.default.name=arg",
                 "type"},
      ConfigCase{"InstanceKeyBeatsType",
                 {"Test.Relay0.conf.default.name: instance", "Test.Relay.conf.default.name: type"}, "", "Relay",
                 "instance"},
      ConfigCase{"OtherInstanceKeyIgnored", {"Test.Relay1.conf.default.name: other"}, "", "Relay", "profile"},
      ConfigCase{"TypeFile", {"Test.Relay.config_file: @FILE"}, "conf.default.name: from file\n", "Relay",
                 "from file"},
      ConfigCase{"InstanceFile", {"Test.Relay0.config_file: @FILE"}, "# comment\nconf.default.name: inst file\n",
                 "Relay", "inst file"},
      ConfigCase{"DirectKeyBeatsFile",
                 {"Test.Relay.config_file: @FILE", "Test.Relay.conf.default.name: direct"},
                 "conf.default.name: from file\n", "Relay", "direct"},
      ConfigCase{"LaterOptionWins", {"Test.Relay.conf.default.name: first", "Test.Relay.conf.default.name: second"},
                 "", "Relay", "second"},
      ConfigCase{"WrongCategoryIgnored", {"Other.Relay.conf.default.name: no"}, "", "Relay", "profile"}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

  TEST(Config, ConversionsAndValuesThatDoNotConvert)
  {
    rtmtest::Host host({"Test.Relay.conf.default.gain: 2.5", "Test.Relay.conf.default.verbose: YES"});
    // The message about count is written while the component is created, so the capture has to
    // surround create.
    testing::internal::CaptureStderr();
    Relay* relay = static_cast<Relay*>(host.create(RelayInit, "Relay?conf.default.count=12abc"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, relay);
    EXPECT_DOUBLE_EQ(2.5, relay->m_gain);
    EXPECT_TRUE(relay->m_verbose);
    EXPECT_EQ(1, relay->m_count) << "the binding's default, since '12abc' does not convert";
    // Comparing the whole text also shows that gain and verbose, which do convert, caused no
    // message.
    EXPECT_EQ("Relay0: configuration parameter count: '12abc' does not convert: keeping the default '1'\n", err);

    struct Case
    {
      const char* text;
      bool ok;
      int value;
    };
    // The entire text must convert, though blanks around it are accepted: " -3 " gives -3, while
    // "4.5" is refused rather than cut to 4. The value of a refused case is not used.
    const Case cases[] = {{"42", true, 42}, {" -3 ", true, -3}, {"4.5", false, 0}, {"", false, 0}, {"x", false, 0}};
    for (const Case& c : cases)
    {
      // 99 is no case's result, so finding it afterwards proves that a refused conversion left the
      // variable alone.
      int v = 99;
      EXPECT_EQ(c.ok, coil::stringTo(v, c.text)) << c.text;
      EXPECT_EQ(c.ok ? c.value : 99, v) << c.text;
    }
    unsigned u = 5;
    // A negative number must be refused, not wrapped round to a large unsigned one.
    EXPECT_FALSE(coil::stringTo(u, "-1"));
    EXPECT_EQ(5u, u);
    std::string s;
    // A string takes the text whole; reading it as a stream word would stop at the first space.
    EXPECT_TRUE(coil::stringTo(s, "/dev/ttyUSB0 with spaces"));
    EXPECT_EQ("/dev/ttyUSB0 with spaces", s);
  }

  TEST(Properties, ProfileArrayDottedKeysAndDefaults)
  {
    // Names and values alternate. The last two entries lie beyond the end of the list, so
    // "ignored" must not become a property.
    static const char* spec[] = {"implementation_id", "X", "conf.default.a", "1", "", "ignored", "after"};
    coil::Properties p(spec);
    EXPECT_EQ("X", p.getProperty("implementation_id"));
    EXPECT_EQ("1", p["conf.default.a"]);
    EXPECT_EQ("", p.getProperty("ignored"));
    EXPECT_EQ("fallback", p.getProperty("missing", "fallback"));
    p.setProperty("conf.default.a", "2");
    EXPECT_EQ("2", p.getProperty("conf.default.a"));
    // Setting a value leaves the default from the array in place: the value is now 2, the default
    // still 1.
    EXPECT_EQ("1", p.getDefault("conf.default.a"));
    p["new.key"] = "v";
    // The names come back sorted, not in array order, and the lookup of "missing" has not added an
    // entry.
    EXPECT_EQ((std::vector<std::string>{"conf.default.a", "implementation_id", "new.key"}), p.propertyNames());
  }

  // A provider and a consumer in one process, through omniORB.
  TEST(Services, ConsumerCallsTheProviderOfTheSameInterface)
  {
    rtmtest::Host host;
    Relay* relay = static_cast<Relay*>(host.create(RelayInit, "Relay"));
    ASSERT_NE(nullptr, host.create(GreetingInit, "Greeting"));
    ASSERT_NE(nullptr, relay);

    try
    {
      relay->m_greeter->greet("nobody");
      ADD_FAILURE() << "a call through an unconnected consumer returned";
    }
    catch (const CORBA::INV_OBJREF& e)
    {
      // COMPLETED_NO means the call failed before any servant ran it. Another exception type would
      // escape this handler and fail the test.
      EXPECT_EQ(CORBA::COMPLETED_NO, e.completed());
    }

    ASSERT_TRUE(host.connect("Relay0.greet", "Greeting0.greet"));
    CORBA::String_var reply = relay->m_greeter->greet("world");
    EXPECT_STREQ("hello world", reply.in());

    CORBA::Object_var offered = host.provided("Greeting0.greet", "greeter");
    ASSERT_FALSE(CORBA::is_nil(offered));
    EXPECT_TRUE(CORBA::is_nil(host.provided("Greeting0.greet", "other")));
    EXPECT_TRUE(CORBA::is_nil(host.provided("Nobody0.greet", "greeter")));

    // A reference of the test's own.
    PortableServer::POA_var poa = PortableServer::POA::_narrow(CORBA::Object_var(
      host.orb()->resolve_initial_references("RootPOA")));
    GreeterImpl* own = new GreeterImpl("hi ");
    PortableServer::ObjectId_var id = poa->activate_object(own);
    // Activation took a reference of its own, so after this the POA alone keeps the servant alive,
    // until deactivate_object below.
    own->_remove_ref();
    CORBA::Object_var ref = poa->id_to_reference(id.in());
    EXPECT_TRUE(host.provide("Relay0.greet", "greeter", ref.in()));
    // A refused name must not disturb the reference just set: the next greeting still comes from
    // the test's own servant, "hi " plus "there".
    EXPECT_FALSE(host.provide("Relay0.greet", "nobody", ref.in()));
    reply = relay->m_greeter->greet("there");
    EXPECT_STREQ("hi there", reply.in());
    poa->deactivate_object(id.in());
  }

  TEST(Services, AProviderGoneWithItsComponentRaisesInsteadOfCrashing)
  {
    rtmtest::Host host;
    Relay* relay = static_cast<Relay*>(host.create(RelayInit, "Relay"));
    ASSERT_NE(nullptr, host.create(GreetingInit, "Greeting"));
    ASSERT_TRUE(host.connect("Greeting0.greet", "Relay0.greet"));
    host.manager().deleteComponent("Greeting0");
    // The base class is expected because the test leaves open which system exception is raised.
    // The relay itself was not deleted, so its pointer is still good.
    EXPECT_THROW(relay->m_greeter->greet("anyone"), CORBA::SystemException);
  }
} // namespace
