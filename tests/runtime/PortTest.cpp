// Data ports: per-connection ring buffers, their policies, byte orders,
// isNew/read, and what write reports.
#include <gtest/gtest.h>

#include <rtm_testing/Host.h>

#include "Internal.h"
#include "TestComponents.h"

namespace
{
  // The value is put into the time stamp too, so a test can check both fields. A negative value
  // wraps in the unsigned field: -2 becomes 4294967294.
  RTC::TimedShort sample(short value)
  {
    RTC::TimedShort s;
    s.tm.sec = static_cast<CORBA::ULong>(value);
    s.tm.nsec = 0;
    s.data = value;
    return s;
  }

  class Ports : public testing::Test
  {
  protected:
    // This is the first relay in a new host, so it is named Relay0, the name used in the port
    // paths. A fatal failure here keeps the test body from running with a null pointer.
    void SetUp() override
    {
      relay = static_cast<Relay*>(host.create(RelayInit, "Relay"));
      ASSERT_NE(nullptr, relay);
    }

    // Everything the InPort gives: isNew before each read, then the read.
    std::vector<short> drain(std::vector<bool>* news = nullptr)
    {
      // Samples are taken one at a time until isNew turns false. read alone could not end the
      // loop, since by default it succeeds again with the last sample after the buffer is empty.
      // The guard stops at 100 samples should isNew stay true.
      std::vector<short> got;
      for (int guard = 0; guard < 100 && relay->m_inIn.isNew(); ++guard)
      {
        if (news)
          news->push_back(true);
        EXPECT_TRUE(relay->m_inIn.read());
        got.push_back(relay->m_in.data);
      }
      return got;
    }

    // Each test gets its own fixture and so its own host, which keeps connections and instance
    // numbers from carrying over.
    rtmtest::Host host;
    Relay* relay = nullptr;
  };

  struct BufferCase
  {
    const char* name;
    const char* options;
    int writes;
    // Needs one entry per write, as the whole vector is compared.
    std::vector<bool> written;   // what each write returned
    std::vector<short> read;     // what the reads then give, in order
  };

  class Buffers : public Ports, public testing::WithParamInterface<BufferCase>
  {
  };

  TEST_P(Buffers, DeliverInOrderUnderTheFullPolicy)
  {
    const BufferCase& c = GetParam();
    // Constructing the probe makes the connection with the case's options. Nothing is read until
    // the writes are finished, so the buffer really fills up.
    rtmtest::ProbeWriter<RTC::TimedShort> writer(host, "Relay0.in", c.options);
    std::vector<bool> written;
    for (short i = 1; i <= c.writes; ++i)
      written.push_back(writer.write(sample(i)));
    EXPECT_EQ(c.written, written);
    EXPECT_EQ(c.read, drain());
  }

  const std::vector<bool> kEightTrue(8, true);
  // Eight writes fit the default buffer. The ninth finds it full, and its result depends on the
  // policy.
  std::vector<bool> nine(bool last)
  {
    std::vector<bool> v(8, true);
    v.push_back(last);
    return v;
  }

  // When full, the default policy discards the oldest sample and still reports success: five
  // writes into length 3 leave 3, 4, 5. With do_nothing the buffer keeps what it has and the write
  // returns false: four writes into length 3 leave 1, 2, 3.
  INSTANTIATE_TEST_SUITE_P(
    Ports, Buffers,
    testing::Values(BufferCase{"ThreeInOrder", "", 3, {true, true, true}, {1, 2, 3}},
                    BufferCase{"NineOverwriteTheOldest", "", 9, nine(true), {2, 3, 4, 5, 6, 7, 8, 9}},
                    BufferCase{"NineDoNothingDropsTheNewest", "inport.buffer.write.full_policy=do_nothing", 9,
                               nine(false), {1, 2, 3, 4, 5, 6, 7, 8}},
                    BufferCase{"LengthThree", "inport.buffer.length=3", 5, {true, true, true, true, true}, {3, 4, 5}},
                    BufferCase{"LengthThreeDoNothing",
                               "inport.buffer.length=3&inport.buffer.write.full_policy=do_nothing", 4,
                               {true, true, true, false}, {1, 2, 3}},
                    BufferCase{"BigEndian", "dataport.serializer.cdr.endian=big", 2, {true, true}, {1, 2}}),
    [](const testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

  TEST_F(Ports, ReadBackGivesTheLastSampleAgainAndNeverReceivedLeavesTheValue)
  {
    // A value no sample carries, so it would be visible if a read without data touched the
    // variable.
    relay->m_in.data = 42;
    EXPECT_FALSE(relay->m_inIn.isNew());
    EXPECT_FALSE(relay->m_inIn.read());
    EXPECT_EQ(42, relay->m_in.data);

    rtmtest::ProbeWriter<RTC::TimedShort> writer(host, "Relay0.in");
    EXPECT_FALSE(relay->m_inIn.read()) << "connected but nothing written yet";
    for (short i = 1; i <= 3; ++i)
      ASSERT_TRUE(writer.write(sample(i)));
    std::vector<bool> news;
    EXPECT_EQ((std::vector<short>{1, 2, 3}), drain(&news));
    EXPECT_EQ(3u, news.size());
    EXPECT_FALSE(relay->m_inIn.isNew());
    // Zeroed so that the 3 found afterwards must have been written by this read and cannot be left
    // over from the drain.
    relay->m_in.data = 0;
    EXPECT_TRUE(relay->m_inIn.read());
    EXPECT_EQ(3, relay->m_in.data);
    EXPECT_EQ(3u, relay->m_in.tm.sec);
  }

  TEST_F(Ports, EmptyPolicyDoNothingReadsNothingOnceDrained)
  {
    // This option turns off the repeat of the last sample, so the second read fails and leaves the
    // zero set before it.
    rtmtest::ProbeWriter<RTC::TimedShort> writer(host, "Relay0.in", "inport.buffer.read.empty_policy=do_nothing");
    ASSERT_TRUE(writer.write(sample(5)));
    EXPECT_TRUE(relay->m_inIn.read());
    relay->m_in.data = 0;
    EXPECT_FALSE(relay->m_inIn.read());
    EXPECT_EQ(0, relay->m_in.data);
  }

  TEST_F(Ports, EachConnectionHasItsOwnBuffer)
  {
    // With length 1 on both, a shared buffer would hold just the last sample, 3. Separate buffers
    // leave 2 in the first and 3 in the second.
    rtmtest::ProbeWriter<RTC::TimedShort> a(host, "Relay0.in", "inport.buffer.length=1");
    rtmtest::ProbeWriter<RTC::TimedShort> b(host, "Relay0.in", "inport.buffer.length=1");
    ASSERT_TRUE(a.write(sample(1)));
    ASSERT_TRUE(a.write(sample(2)));  // overwrites 1 in a's buffer only
    ASSERT_TRUE(b.write(sample(3)));
    std::vector<short> got = drain();
    // The order in which the port visits its connections is not part of this test, so the result
    // is sorted before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<short>{2, 3}), got);
  }

  // The octets on the wire follow the connection's byte order.
  class Octets : public rtmtest::detail::SampleSink
  {
  public:
    // Copies the octets, so the test can inspect them after the call has returned, and replaces
    // those of an earlier push. Returning true makes the write count as accepted.
    bool push(const unsigned char* data, std::size_t length, bool little) override
    {
      octets.assign(data, data + length);
      little_endian = little;
      return true;
    }
    std::vector<unsigned char> octets;
    bool little_endian = false;
  };

  TEST_F(Ports, ByteOrderOfTheConnectionIsTheEncodingsOrder)
  {
    struct Case
    {
      const char* options;
      bool little;
      std::vector<unsigned char> octets;  // tm.sec, tm.nsec, data
    };
    // The stamp takes four octets per field and the short two, ten in all. In little-endian order
    // 0x0102 is 02 01 00 00 and 0x0304 is 04 03. In big-endian order they are 00 00 01 02 and 03
    // 04.
    const Case cases[] = {
      {"", true, {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x04, 0x03}},
      {"dataport.serializer.cdr.endian=little", true, {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x04, 0x03}},
      {"dataport.serializer.cdr.endian=big", false, {0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x03, 0x04}},
    };
    for (const Case& c : cases)
    {
      SCOPED_TRACE(c.options);
      // A new sink per case starts out empty, so octets from the previous case cannot satisfy the
      // comparison.
      auto sink = std::make_shared<Octets>();
      const std::string id =
        rtmtest::detail::attachReader(host, RTC::repositoryIdOf<RTC::TimedShort>(), sink, "Relay0.out", c.options);
      RTC::TimedShort s;
      s.tm.sec = 0x0102;
      s.tm.nsec = 0;
      s.data = 0x0304;
      EXPECT_TRUE(relay->m_outOut.write(s));
      EXPECT_EQ(c.little, sink->little_endian);
      EXPECT_EQ(c.octets, sink->octets);
      // Without detaching, the next write would also go to this case's sink over the old
      // connection.
      rtmtest::detail::detach(host, "Relay0.out", id);
    }
  }

  TEST_F(Ports, BothByteOrdersArriveIntactThroughTwoComponents)
  {
    // Relay0 forwards to Relay1 over a big-endian connection, and a probe
    // reads Relay1 little-endian.
    Relay* second = static_cast<Relay*>(host.create(RelayInit, "Relay"));
    ASSERT_NE(nullptr, second);
    ASSERT_TRUE(host.connect("Relay0.out", "Relay1.in", "dataport.serializer.cdr.endian=big"));
    // The sample is decoded and encoded again at each relay, so one pass crosses two big-endian
    // connections and then a little-endian one.
    rtmtest::ProbeWriter<RTC::TimedShort> writer(host, "Relay0.in", "dataport.serializer.cdr.endian=big");
    rtmtest::ProbeReader<RTC::TimedShort> reader(host, "Relay1.out");
    host.activate(relay);
    host.activate(second);
    // The sign bit of -2, the two different octets of 0x1234 and the largest short would each
    // reveal a wrong swap or conversion.
    const short values[] = {-2, 0x1234, 32767};
    for (short v : values)
    {
      ASSERT_TRUE(writer.write(sample(v)));
      // Relay0 must run first: its output is what Relay1 reads in the same round.
      host.tick(relay);
      host.tick(second);
    }
    std::vector<RTC::TimedShort> got = reader.take();
    ASSERT_EQ(3u, got.size());
    for (std::size_t i = 0; i < got.size(); ++i)
    {
      EXPECT_EQ(values[i], got[i].data);
      // The stamp must pass through as well. It is compared after the same conversion that sample
      // made, so -2 matches 4294967294.
      EXPECT_EQ(static_cast<CORBA::ULong>(values[i]), got[i].tm.sec);
    }
  }

  TEST_F(Ports, WriteReportsNoConnectionAndRefusal)
  {
    RTC::TimedShort s = sample(1);
    EXPECT_FALSE(relay->m_outOut.write(s)) << "no connection";
    Relay* second = static_cast<Relay*>(host.create(RelayInit, "Relay"));
    // Relay1 can hold one sample and refuses further ones, while the probe on the same output
    // accepts them.
    ASSERT_TRUE(host.connect("Relay0.out", "Relay1.in", "inport.buffer.length=1&inport.buffer.write.full_policy=do_nothing"));
    rtmtest::ProbeReader<RTC::TimedShort> reader(host, "Relay0.out");
    EXPECT_TRUE(relay->m_outOut.write(s));
    // Relay1's buffer is full now: that connection refuses, the probe takes it.
    EXPECT_FALSE(relay->m_outOut.write(s));
    // One refusal makes the write return false, but it does not keep the sample from the other
    // connections: the probe has both.
    EXPECT_EQ(2u, reader.count());
    EXPECT_TRUE(second->m_inIn.read());
  }

  TEST_F(Ports, ConnectionsThatCannotBeAreRefused)
  {
    struct Case
    {
      const char* from;
      const char* to;
      const char* options;
      // Set for the type mismatch alone. The other cases are checked for being refused with a
      // single line.
      const char* line = "";  // what the one line must say, where it matters
    };
    host.create(RelayInit, "Relay");
    // After the type mismatch come unusable option values, then ends that do not exist, an input
    // used as the source, and an end given without a port name.
    const Case cases[] = {
      {"Relay0.out", "Relay1.wide", "",
       "cannot connect Relay0.out (IDL:RTC/TimedShort:1.0) to Relay1.wide (IDL:RTC/TimedLong:1.0)"},
      {"Relay0.out", "Relay1.in", "inport.buffer.length=0"},
      {"Relay0.out", "Relay1.in", "inport.buffer.length=many"},
      {"Relay0.out", "Relay1.in", "inport.buffer.write.full_policy=block_forever"},
      {"Relay0.out", "Relay1.in", "dataport.serializer.cdr.endian=middle"},
      {"Relay0.out", "Nobody0.in", ""},
      {"Relay0.out", "Relay1.nothing", ""},
      {"Relay0.in", "Relay1.in", ""},
      {"Relay0.out", "Relay1.greet", ""},
      {"Relay0", "Relay1.in", ""},
    };
    for (const Case& c : cases)
    {
      SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " " + c.options);
      testing::internal::CaptureStderr();
      EXPECT_FALSE(host.connect(c.from, c.to, c.options));
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
      EXPECT_NE(std::string::npos, err.find(c.line)) << err;
    }
    // The probes report a refused connection by throwing from the constructor, where host.connect
    // returns false. The first has the wrong data type, the second tries to read from an input
    // port.
    EXPECT_THROW(rtmtest::ProbeWriter<RTC::TimedLong>(host, "Relay0.in"), std::runtime_error);
    EXPECT_THROW(rtmtest::ProbeReader<RTC::TimedShort>(host, "Relay0.in"), std::runtime_error);
  }

  TEST_F(Ports, AMalformedSampleIsDroppedWithOneLineAndTheValueKept)
  {
    rtm_internal::ConnectorOptions options;
    // Opens a buffer on the port directly, without a writer, so the test can push octets that no
    // encoder would produce.
    auto ring = relay->m_inIn.core().open("raw", "a test", options);
    // Little-endian 7, 0 and 7 for seconds, nanoseconds and data. The shortened sample has three
    // octets, too few even for the four of the first field.
    const unsigned char good[] = {7, 0, 0, 0, 0, 0, 0, 0, 7, 0};
    const unsigned char shortened[] = {1, 0, 0};
    ASSERT_TRUE(ring->push(good, sizeof good, true));
    // The buffer accepts the short sample because it stores octets without decoding them. The
    // error appears when the port reads.
    ASSERT_TRUE(ring->push(shortened, sizeof shortened, true));
    ASSERT_TRUE(relay->m_inIn.read());
    EXPECT_EQ(7, relay->m_in.data);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(relay->m_inIn.read());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(7, relay->m_in.data);
    // Both fields are checked because a failed decode must not leave a half-written sample in the
    // variable.
    EXPECT_EQ(7u, relay->m_in.tm.sec);
    EXPECT_NE(std::string::npos, err.find("does not decode as IDL:RTC/TimedShort:1.0")) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    // Readback still gives the last good sample.
    EXPECT_TRUE(relay->m_inIn.read());
    EXPECT_EQ(7, relay->m_in.data);
  }
} // namespace
