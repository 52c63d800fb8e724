// Names, addresses and binding in a real omniNames.
#include <gtest/gtest.h>

#include <sstream>

#include "Address.h"
#include "Naming.h"
#include "Processes.h"

namespace
{
  using rtm_remote::Address;

  // Created on the first call and shared by the tests in this program. The static _var owns the
  // reference, so callers must not release what they get.
  CORBA::ORB_ptr orb()
  {
    static CORBA::ORB_var instance = [] {
      int argc = 1;
      // A writable array, because ORB_init takes argv as non-const strings and may edit the list.
      char name[] = "naming_test";
      char* argv[] = {name, nullptr};
      return CORBA::ORB_init(argc, argv);
    }();
    return instance;
  }

  // A reference that need not be alive: binding only stores it.
  CORBA::Object_ptr fakeObject(int n)
  {
    // string_to_object parses the address without contacting it. The number goes into the object
    // key, so that references made with different numbers are not equivalent. The caller owns the
    // result and keeps it in a _var.
    const std::string loc = "corbaloc:iiop:127.0.0.1:9/object" + std::to_string(n);
    return orb()->string_to_object(loc.c_str());
  }

  TEST(NamingFormat, ExpandsEveryField)
  {
    // The values differ except where fields share one: %m and %t both give "Limb4". "%n%%%n"
    // becomes "Limb40%Limb40", as the doubled sign in the middle yields a single one.
    rtm_remote::NameFields f{"pc1", "Limb40", "Limb4", "manager", 4711};
    const struct
    {
      const char* format;
      const char* expected;
    } cases[] = {
        {"%h.host_cxt/%n.rtc", "pc1.host_cxt/Limb40.rtc"},
        {"%t/%m/%M/%p", "Limb4/Limb4/manager/4711"},
        {"%n%%%n", "Limb40%Limb40"},
        {"%x%", "%x%"},  // unknown fields and a trailing % stay as written
        {"plain", "plain"},
    };
    for (const auto& c : cases)
      EXPECT_EQ(rtm_remote::expandFormat(c.format, f), c.expected) << c.format;
  }

  TEST(NamingFormat, NamesSplitKindAtLastDot)
  {
    // The first part has two dots and splits at the second, into "a.b" and "host_cxt". A part
    // without a dot gets an empty kind, and toString writes no dot for it, so the text survives
    // the round trip.
    const CosNaming::Name n = rtm_remote::toName("a.b.host_cxt/Comp0.rtc/plain");
    ASSERT_EQ(n.length(), 3u);
    EXPECT_STREQ(n[0].id, "a.b");
    EXPECT_STREQ(n[0].kind, "host_cxt");
    EXPECT_STREQ(n[1].id, "Comp0");
    EXPECT_STREQ(n[1].kind, "rtc");
    EXPECT_STREQ(n[2].id, "plain");
    EXPECT_STREQ(n[2].kind, "");
    EXPECT_EQ(rtm_remote::toString(n), "a.b.host_cxt/Comp0.rtc/plain");
    // Blanks around an entry are trimmed and empty entries dropped, so stray commas in a setting
    // do no harm.
    EXPECT_EQ(rtm_remote::splitList(" a:1, ,b ,"), (std::vector<std::string>{"a:1", "b"}));
    EXPECT_EQ(rtm_remote::withPort("host"), "host:2809");
    EXPECT_EQ(rtm_remote::withPort("host:7"), "host:7");
  }

  // One row for either parser. When ok is false the remaining fields are fillers that the tests do
  // not compare.
  struct AddressCase
  {
    const char* text;
    bool ok;
    const char* server;
    std::vector<std::string> contexts;
    const char* instance;
    const char* port;
    bool any_depth;
  };

  // In this form the port follows a dot after the instance. A missing port is accepted but a dot
  // with nothing behind it is not; an empty host, an empty context or a port number above 65535 is
  // refused as well.
  TEST(Addresses, RtcName)
  {
    const AddressCase cases[] = {
        {"rtcname://localhost/*/Comp1.in", true, "localhost:2809", {"*"}, "Comp1", "in", false},
        {"rtcname://127.0.0.1:3000/pc.host_cxt/Comp1.in", true, "127.0.0.1:3000", {"pc.host_cxt"}, "Comp1", "in", false},
        {"rtcname://h:1/a/b/Comp1", true, "h:1", {"a", "b"}, "Comp1", "", false},
        {"rtcname://h/Comp1.out", true, "h:2809", {}, "Comp1", "out", false},
        {"rtcname://h:99999/*/Comp1.in", false, "", {}, "", "", false},
        {"rtcname://h:x/*/Comp1.in", false, "", {}, "", "", false},
        {"rtcname://h", false, "", {}, "", "", false},
        {"rtcname://h/*/Comp1.", false, "", {}, "", "", false},
        {"rtcname://h//Comp1.in", false, "", {}, "", "", false},
        {"rtcname:///*/Comp1.in", false, "", {}, "", "", false},
        {"Comp1.in", false, "", {}, "", "", false},
    };
    for (const auto& c : cases)
    {
      Address a;
      std::string error;
      ASSERT_EQ(rtm_remote::parseRtcName(c.text, a, error), c.ok) << c.text << ": " << error;
      if (!c.ok)
      {
        // A refusal has to come with a reason, because callers show that text to the user.
        EXPECT_FALSE(error.empty());
        continue;
      }
      EXPECT_EQ(a.server, c.server) << c.text;
      EXPECT_EQ(a.contexts, c.contexts) << c.text;
      EXPECT_EQ(a.instance, c.instance) << c.text;
      EXPECT_EQ(a.port, c.port) << c.text;
    }
  }

  // In a tool path the port follows a colon, since the dot already introduces the kind. A leading
  // slash means that a server comes first. A bare instance name has neither server nor context and
  // therefore sets any_depth, a request to look for it anywhere.
  TEST(Addresses, ToolPaths)
  {
    const AddressCase cases[] = {
        {"Comp0", true, "", {}, "Comp0", "", true},
        {"Comp0.rtc:out", true, "", {}, "Comp0", "out", true},
        {"/localhost/pc.host_cxt/Comp0.rtc", true, "localhost:2809", {"pc.host_cxt"}, "Comp0", "", false},
        {"/127.0.0.1:5000/pc.host_cxt/Comp0.rtc:in", true, "127.0.0.1:5000", {"pc.host_cxt"}, "Comp0", "in", false},
        {"pc.host_cxt/Comp0.rtc:in", true, "", {"pc.host_cxt"}, "Comp0", "in", false},
        {"/localhost", false, "", {}, "", "", false},
        {"/localhost:0/x/Comp0.rtc", false, "", {}, "", "", false},
        {"Comp0:", false, "", {}, "", "", false},
        {":out", false, "", {}, "", "", false},
        {"", false, "", {}, "", "", false},
        {"a//Comp0.rtc", false, "", {}, "", "", false},
    };
    for (const auto& c : cases)
    {
      Address a;
      std::string error;
      ASSERT_EQ(rtm_remote::parsePath(c.text, a, error), c.ok) << c.text << ": " << error;
      // Nothing is compared after a refusal, and the state of the address is left open then.
      if (!c.ok)
        continue;
      EXPECT_EQ(a.server, c.server) << c.text;
      EXPECT_EQ(a.contexts, c.contexts) << c.text;
      EXPECT_EQ(a.instance, c.instance) << c.text;
      EXPECT_EQ(a.port, c.port) << c.text;
      EXPECT_EQ(a.any_depth, c.any_depth) << c.text;
    }
  }

  class NamingService : public ::testing::Test
  {
  protected:
    // Fetches the root context anew on each call from the server that belongs to this test.
    CosNaming::NamingContext_var root()
    {
      return rtm_remote::nameService(orb(), names.address(), 2000);
    }
    CORBA::Object_var resolve(const std::string& path)
    {
      // Throws NotFound for a name that is not bound, which the tests use to prove that a name is
      // gone.
      return root()->resolve(rtm_remote::toName(path));
    }
    testsupport::OmniNames names;
  };

  // Two binders with separate logs play two processes that share one name server.
  TEST_F(NamingService, BindsCreatesContextsRebindsAndUnbindsOnlyItsOwn)
  {
    CORBA::Object_var first = fakeObject(1);
    CORBA::Object_var second = fakeObject(2);
    std::ostringstream log1, log2;
    rtm_remote::NamingBinder a(orb(), names.address(), 2000, log1);
    rtm_remote::NamingBinder b(orb(), names.address(), 2000, log2);

    // Neither pc.host_cxt nor deep.cxt exists yet, so bind has to create both on the way. The
    // second name goes directly into the root, and the empty log shows that a first binding is not
    // worth a message.
    a.bind({"pc.host_cxt/deep.cxt/Comp0.rtc", "Comp0.rtc"}, first);
    EXPECT_EQ(log1.str(), "");
    EXPECT_TRUE(resolve("pc.host_cxt/deep.cxt/Comp0.rtc")->_is_equivalent(first));
    EXPECT_TRUE(resolve("Comp0.rtc")->_is_equivalent(first));

    // Another process binds the same name: it takes it over and says so.
    b.bind({"pc.host_cxt/deep.cxt/Comp0.rtc"}, second);
    EXPECT_EQ(log2.str(), "naming: pc.host_cxt/deep.cxt/Comp0.rtc was already bound at " + names.address() +
                              ": rebound to this process\n");
    EXPECT_TRUE(resolve("pc.host_cxt/deep.cxt/Comp0.rtc")->_is_equivalent(second));

    // The first one exits: the rebound name stays, its other name goes.
    a.unbindAll();
    EXPECT_TRUE(resolve("pc.host_cxt/deep.cxt/Comp0.rtc")->_is_equivalent(second));
    EXPECT_THROW(resolve("Comp0.rtc"), CosNaming::NamingContext::NotFound);
    // Removes by object what unbindAll removes for the whole binder.
    b.unbind(second);
    EXPECT_THROW(resolve("pc.host_cxt/deep.cxt/Comp0.rtc"), CosNaming::NamingContext::NotFound);
  }

  TEST_F(NamingService, UnreachableServerWarnsOnceAndTheOthersStillWork)
  {
    const std::string dead = "127.0.0.1:" + std::to_string(testsupport::freePort());
    std::ostringstream log;
    rtm_remote::NamingBinder binder(orb(), dead + "," + names.address(), 2000, log);
    CORBA::Object_var o1 = fakeObject(1);
    CORBA::Object_var o2 = fakeObject(2);
    // Two binds meet the dead server, yet the log below holds one line: the binder remembers that
    // it has already warned.
    binder.bind({"x.host_cxt/Comp0.rtc"}, o1);
    binder.bind({"x.host_cxt/Comp1.rtc"}, o2);
    EXPECT_EQ(log.str(), "naming service " + dead + " not reachable (TRANSIENT): going on without it\n");
    EXPECT_TRUE(resolve("x.host_cxt/Comp1.rtc")->_is_equivalent(o2));
  }

  // The layout has Comp0 at two depths, one context down and two, which tells the search modes
  // apart.
  TEST_F(NamingService, FindsComponentsByWildcardAndAnyDepth)
  {
    std::ostringstream log;
    rtm_remote::NamingBinder binder(orb(), names.address(), 2000, log);
    CORBA::Object_var o1 = fakeObject(1);
    CORBA::Object_var o2 = fakeObject(2);
    binder.bind({"a.host_cxt/Comp0.rtc"}, o1);
    binder.bind({"b.host_cxt/sub/Comp0.rtc", "b.host_cxt/Comp1.rtc"}, o2);

    auto paths = [&](const std::vector<std::string>& contexts, const std::string& instance, bool any) {
      std::vector<std::string> out;
      for (const auto& f : rtm_remote::findComponents(root(), contexts, instance, any))
        out.push_back(f.path);
      // Sorted because the order in which the search visits contexts is not part of what is
      // tested.
      std::sort(out.begin(), out.end());
      return out;
    };
    // A star stands for exactly one level, so {"*"} finds the Comp0 in a.host_cxt but not the one
    // in b.host_cxt/sub, which takes two stars. With any set and no contexts both turn up.
    EXPECT_EQ(paths({"*"}, "Comp0", false), (std::vector<std::string>{"a.host_cxt/Comp0.rtc"}));
    EXPECT_EQ(paths({"*", "*"}, "Comp0", false), (std::vector<std::string>{"b.host_cxt/sub/Comp0.rtc"}));
    EXPECT_EQ(paths({}, "Comp0", true),
              (std::vector<std::string>{"a.host_cxt/Comp0.rtc", "b.host_cxt/sub/Comp0.rtc"}));
    EXPECT_EQ(paths({"b.host_cxt"}, "Comp1", false), (std::vector<std::string>{"b.host_cxt/Comp1.rtc"}));
    // Comp1 exists, but under b.host_cxt: a context given by name is not widened, and no match is
    // an empty result rather than an exception.
    EXPECT_TRUE(paths({"a.host_cxt"}, "Comp1", false).empty());
  }
} // namespace
