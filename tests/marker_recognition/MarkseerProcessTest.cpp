// MarkseerComp and the Markseer module loaded by a manager daemon: each
// starts, creates and activates its component, runs idle cycles and stops
// on SIGTERM. A running MarkseerComp also gets octets from a remote peer
// that do not decode as a marker sample.
#include <ArUco.hh>
#include <RTRemote.hh>
#include <omniORB4/Naming.hh>

#include <Processes.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
  // Takes argv by value, so the caller's list stays as it was and calls can be chained. The
  // program name stays first: {P} with options a and b becomes P -o a -o b.
  std::vector<std::string> withOptions(std::vector<std::string> argv, const std::vector<std::string>& options)
  {
    for (const std::string& o : options)
    {
      argv.push_back("-o");
      argv.push_back(o);
    }
    return argv;
  }

  // The endpoint gives a loopback address and no port number, so the system picks a free port and
  // test processes don't clash. Preactivation names the instance Markseer0, so the command line or
  // the program itself must lead to a component of that name being created.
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
  // MARKSEER_MODULE_DIR must expand to a string literal, because it is joined to the option text
  // at compile time. Preload brings in the module and precreate makes the instance that kQuiet
  // then activates by name.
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
    // Checked before the signal is sent, so a process that printed two idle lines and then exited
    // by itself fails here.
    EXPECT_TRUE(child.running());
    child.stop(SIGTERM);
    EXPECT_EQ(std::string::npos, child.output().find("Component create failed.")) << child.output();
  }
}

namespace
{
  // A four-marker set 1 sample in little-endian CDR.
  std::vector<unsigned char> setOneSample()
  {
    arUco::arUcoPose3D pose;
    pose.tm.sec = 0;
    pose.tm.nsec = 0;
    pose.ids.length(4);
    pose.rotations.length(4);
    pose.translates.length(4);
    for (CORBA::ULong i = 0; i < 4; ++i)
    {
      // Gives the identifiers 4, 3, 2, 1. The first one selects set 1 and the four lie within 1 to
      // 4 without repeats, so the sample is one the component handles.
      pose.ids[i] = static_cast<CORBA::Long>(4 - i);
      pose.rotations[i] = arUco::rotationMat();
      pose.translates[i] = RTC::Vector3D();
    }
    cdrMemoryStream stream;
    // The argument names the byte order wanted, true being little-endian. It must be set before
    // the pose is marshalled, since it governs the values as they are written.
    stream.setByteSwapFlag(true);
    pose >>= stream;
    const unsigned char* begin = static_cast<const unsigned char*>(stream.bufPtr());
    // Copied out because the buffer belongs to the stream and goes away with it on return.
    return std::vector<unsigned char>(begin, begin + stream.bufSize());
  }

  // Returns the sink's own answer. The test below expects true for truncated octets too, so true
  // does not mean that the sample could be decoded.
  bool push(RTRemote::DataSink_ptr sink, const std::vector<unsigned char>& octets)
  {
    // The constructor argument only reserves room; the length has to be set as well before
    // elements are assigned.
    RTRemote::OctetSeq data(static_cast<CORBA::ULong>(octets.size()));
    data.length(static_cast<CORBA::ULong>(octets.size()));
    for (CORBA::ULong i = 0; i < data.length(); ++i) data[i] = octets[i];
    return sink->push(data, true);
  }
}

// Undecodable octets do not count as a new sample: without that check the
// previous sample would be reported a second time.
TEST(MarkseerDeliverables, OctetsThatDoNotDecodeAreDroppedAndTheNextSampleIsHandled)
{
  testsupport::OmniNames names;
  std::vector<std::string> options = kQuiet;
  // Appended after the "naming.enable: NO" copied from kQuiet, so the test relies on the later
  // option taking effect.
  options.push_back("naming.enable: YES");
  options.push_back("corba.nameservers: " + names.address());
  // Gives the path test.host_cxt/Markseer0.rtc. The two name components resolved below must match
  // it in both id and kind.
  options.push_back("naming.formats: test.host_cxt/%n.rtc");
  testsupport::Child markseer(withOptions({MARKSEER_PROGRAM}, options));
  ASSERT_TRUE(markseer.waitFor("marker is nai :(")) << markseer.output();

  int argc = 0;
  const char* orb_options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, "omniORB4", orb_options);
  {
    // The inner block makes the _var references release their objects before orb->destroy() runs.
    CORBA::Object_var object = orb->string_to_object(("corbaloc::" + names.address() + "/NameService").c_str());
    CosNaming::NamingContext_var root = CosNaming::NamingContext::_narrow(object);
    CosNaming::Name name;
    name.length(2);
    name[0].id = "test";
    name[0].kind = "host_cxt";
    name[1].id = "Markseer0";
    name[1].kind = "rtc";
    RTRemote::RTComponent_var component = RTRemote::RTComponent::_narrow(root->resolve(name));
    ASSERT_FALSE(CORBA::is_nil(component));
    RTRemote::DataSink_var sink = component->open_sink("aruco_data_in", "detector", "detector",
                                                       RTRemote::RTComponent::_nil(), RTRemote::NameValueSeq());

    const std::vector<unsigned char> good = setOneSample();
    ASSERT_TRUE(push(sink, good));
    ASSERT_TRUE(markseer.waitForCount("marker is aru :)", 1)) << markseer.output();

    // Half of a good sample ends before its sequences are complete, so unmarshalling runs out of
    // octets.
    const std::vector<unsigned char> cut(good.begin(), good.begin() + good.size() / 2);
    ASSERT_TRUE(push(sink, cut));
    ASSERT_TRUE(markseer.waitFor("marker sample dropped: aruco_data_in gave no readable sample; "
                                 "waiting for the next sample\n"))
      << markseer.output();
    // Read only after the drop line has appeared, so the cut sample has been dealt with by then
    // and a repeated report would show.
    EXPECT_EQ(1u, markseer.count("marker is aru :)"));

    ASSERT_TRUE(push(sink, good));
    EXPECT_TRUE(markseer.waitForCount("marker is aru :)", 2)) << markseer.output();
    EXPECT_TRUE(markseer.running());
  }
  orb->destroy();
  markseer.stop(SIGTERM);
}
