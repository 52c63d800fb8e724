// The generated marker types: their CDR layout, decoding into records that
// already hold data, refusal of malformed input, Any handling and TypeCodes.
#include <ArUco.hh>
#include "PoseFields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
  // Every value distinct, so a field in the wrong place shows.
  arUco::arUcoPose3D makePose(const std::vector<CORBA::Long>& ids, CORBA::ULong rotations, CORBA::ULong translates,
                              double seed)
  {
    // The result depends only on the arguments, so two calls with the same ones give equal poses,
    // and a different seed shifts the timestamp seconds and the sequence values. The three lengths
    // are independent, which lets a test build records whose sequences disagree in size.
    arUco::arUcoPose3D pose;
    pose.tm.sec = 0x01020304u + static_cast<CORBA::ULong>(seed);
    pose.tm.nsec = 0x0a0b0c0du;
    pose.ids.length(static_cast<CORBA::ULong>(ids.size()));
    for (CORBA::ULong i = 0; i < ids.size(); ++i) pose.ids[i] = ids[i];
    pose.rotations.length(rotations);
    // A step of 0.125 over nine fields spans at most 1.0, well under the 10 between rotations.
    // Such eighths are exact in binary, so the tests can compare doubles with EXPECT_EQ.
    for (CORBA::ULong i = 0; i < rotations; ++i)
      for (int j = 0; j < 9; ++j) pose.rotations[i].*kRotationFields[j] = seed + i * 10 + j * 0.125;
    pose.translates.length(translates);
    // The negative sign keeps translations apart from rotations: with seed 2.0, rotation 1 starts
    // at 12.0 and vector 1 at -102.0.
    for (CORBA::ULong i = 0; i < translates; ++i)
      for (int c = 0; c < 3; ++c) pose.translates[i].*kVectorFields[c] = -(seed + i * 100 + c * 0.5);
    return pose;
  }

  // The lengths are asserted before the loops because the loops index got by want's lengths. A
  // failed ASSERT leaves only this helper, so the calling test carries on.
  void expectSame(const arUco::arUcoPose3D& want, const arUco::arUcoPose3D& got)
  {
    EXPECT_EQ(want.tm.sec, got.tm.sec);
    EXPECT_EQ(want.tm.nsec, got.tm.nsec);
    ASSERT_EQ(want.ids.length(), got.ids.length());
    ASSERT_EQ(want.rotations.length(), got.rotations.length());
    ASSERT_EQ(want.translates.length(), got.translates.length());
    for (CORBA::ULong i = 0; i < want.ids.length(); ++i) EXPECT_EQ(want.ids[i], got.ids[i]) << "ids " << i;
    for (CORBA::ULong i = 0; i < want.rotations.length(); ++i)
      for (int j = 0; j < 9; ++j)
        EXPECT_EQ(want.rotations[i].*kRotationFields[j], got.rotations[i].*kRotationFields[j]) << "rotation " << i;
    for (CORBA::ULong i = 0; i < want.translates.length(); ++i)
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(want.translates[i].*kVectorFields[c], got.translates[i].*kVectorFields[c]) << "translate " << i;
  }

  // The flag names the byte order wanted in the stream, not whether to swap, and must be set
  // before the pose is marshalled. The octets are copied out because the buffer belongs to the
  // local stream.
  std::vector<unsigned char> encode(const arUco::arUcoPose3D& pose, bool little)
  {
    cdrMemoryStream stream;
    stream.setByteSwapFlag(little);
    pose >>= stream;
    const unsigned char* begin = static_cast<const unsigned char*>(stream.bufPtr());
    return std::vector<unsigned char>(begin, begin + stream.bufSize());
  }

  // Decodes octets as an InPort decodes a connection's data: from a buffer of
  // their own, aligned as a received message is.
  void decode(const std::vector<unsigned char>& octets, bool little, arUco::arUcoPose3D& into)
  {
    // A vector of doubles gives 8-octet alignment. The extra element covers the remainder of the
    // division and keeps the pointer valid for empty input: 20 octets get 3 doubles, 0 octets get
    // 1. The stream is still told the true octet count, so the padding never counts as data.
    std::vector<double> aligned(octets.size() / sizeof(double) + 1);
    // An empty vector may return a null data pointer, which memcpy must not be given.
    if (!octets.empty()) std::memcpy(aligned.data(), octets.data(), octets.size());
    cdrMemoryStream stream(aligned.data(), octets.size());
    stream.setByteSwapFlag(little);
    into <<= stream;
  }

  // Looks at the octet of the value 1 that stands at the lowest address, which is 1 only on a
  // little-endian host.
  bool hostIsLittle()
  {
    const CORBA::ULong one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
  }

  // Reads a value straight from the octets without the stream code, so an error made alike in
  // encoding and decoding still shows. Copying through a byte array allows any alignment. The
  // offset is not checked: the caller must know that sizeof(T) octets follow it.
  template <class T>
  T valueAt(const std::vector<unsigned char>& octets, std::size_t offset, bool little)
  {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, octets.data() + offset, sizeof(T));
    if (little != hostIsLittle()) std::reverse(bytes, bytes + sizeof(T));
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

  // The inverse of valueAt. It overwrites octets in place, so the size and all other offsets stay
  // as they were.
  template <class T>
  void putAt(std::vector<unsigned char>& octets, std::size_t offset, T value, bool little)
  {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    if (little != hostIsLittle()) std::reverse(bytes, bytes + sizeof(T));
    std::memcpy(octets.data() + offset, bytes, sizeof(T));
  }

  // Stream byte orders: little-endian, big-endian.
  const bool kByteOrders[] = {true, false};
}

// Offsets of an arUcoPose3D with n markers in each sequence.
struct Layout
{
  std::vector<CORBA::Long> ids;
  // Total octets of the encoding, with no padding after the last value.
  std::size_t size;
  std::size_t rotationsLengthAt;
  // Counted after the padding that brings doubles to a multiple of 8. It is 0 for the empty
  // layout, where no element is read; the same goes for firstVectorAt.
  std::size_t firstRotationAt;
  std::size_t translatesLengthAt;
  std::size_t firstVectorAt;
};

TEST(MarkerPoseEncoding, FieldsStandAtTheirOffsetsInBothByteOrders)
{
  // For one marker, the id ends at 16, the rotations length at 20, and padding moves the first
  // double to 24. Its 72 octets end at 96, the next length at 100, padding leads to 104, and 24
  // more octets make 128. With four ids the rotations length ends at 32, already aligned, so no
  // padding comes there.
  const Layout layouts[] = {
    {{}, 20, 12, 0, 16, 0},
    {{7}, 128, 16, 24, 96, 104},
    {{3, 1, 4, 2}, 424, 28, 32, 320, 328},
  };
  for (const Layout& layout : layouts)
  {
    const CORBA::ULong n = static_cast<CORBA::ULong>(layout.ids.size());
    const arUco::arUcoPose3D pose = makePose(layout.ids, n, n, 1.5);
    for (bool little : kByteOrders)
    {
      SCOPED_TRACE(testing::Message() << n << " markers, little-endian " << little);
      const std::vector<unsigned char> octets = encode(pose, little);
      // A wrong size ends the test here, before the reads below could run past the octets.
      ASSERT_EQ(layout.size, octets.size());
      EXPECT_EQ(pose.tm.sec, valueAt<CORBA::ULong>(octets, 0, little));
      EXPECT_EQ(pose.tm.nsec, valueAt<CORBA::ULong>(octets, 4, little));
      EXPECT_EQ(n, valueAt<CORBA::ULong>(octets, 8, little));
      for (CORBA::ULong i = 0; i < n; ++i) EXPECT_EQ(pose.ids[i], valueAt<CORBA::Long>(octets, 12 + 4 * i, little));
      EXPECT_EQ(n, valueAt<CORBA::ULong>(octets, layout.rotationsLengthAt, little));
      // A rotation takes 72 octets, nine doubles without gaps; a vector below takes 24.
      for (CORBA::ULong i = 0; i < n; ++i)
        for (int j = 0; j < 9; ++j)
          EXPECT_EQ(pose.rotations[i].*kRotationFields[j],
                    valueAt<double>(octets, layout.firstRotationAt + 72 * i + 8 * j, little))
            << "rotation " << i << " field " << j;
      EXPECT_EQ(n, valueAt<CORBA::ULong>(octets, layout.translatesLengthAt, little));
      for (CORBA::ULong i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
          EXPECT_EQ(pose.translates[i].*kVectorFields[c],
                    valueAt<double>(octets, layout.firstVectorAt + 24 * i + 8 * c, little))
            << "vector " << i << " field " << c;
    }
  }
}

struct RoundTrip
{
  const char* name;
  std::vector<CORBA::Long> ids;
  CORBA::ULong rotations;
  CORBA::ULong translates;
};

// Decoding always goes into a record that already holds four other markers:
// every field must be overwritten and every sequence take the new length.
TEST(MarkerPoseEncoding, RoundTripsIntoARecordThatHeldFourMarkers)
{
  // The held record has four of each, so these rows shrink, keep and, with five translations, grow
  // a sequence. The smallest long is written as a subtraction because 2147483648 does not fit an
  // int.
  const RoundTrip cases[] = {
    {"default record", {}, 0, 0},
    {"one marker", {7}, 1, 1},
    {"two markers into four", {5, 6}, 2, 2},
    {"four markers", {3, 1, 4, 2}, 4, 4},
    {"three ids, two rotations, no translations", {1, 2, 3}, 2, 0},
    {"no ids, one rotation, five translations", {}, 1, 5},
    {"extreme identifiers", {0, -1, 2147483647, -2147483647 - 1}, 4, 4},
  };
  for (const RoundTrip& c : cases)
  {
    const arUco::arUcoPose3D sent = makePose(c.ids, c.rotations, c.translates, 2.0);
    for (bool little : kByteOrders)
    {
      SCOPED_TRACE(testing::Message() << c.name << ", little-endian " << little);
      // Built anew for each decode, with seed 50.0 against 2.0 and ids of 9 that no case sends, so
      // a leftover element cannot pass for a decoded one.
      arUco::arUcoPose3D received = makePose({9, 9, 9, 9}, 4, 4, 50.0);
      decode(encode(sent, little), little, received);
      expectSame(sent, received);
    }
  }
}

TEST(MarkerPoseEncoding, EveryTruncatedEncodingRaisesMarshal)
{
  const arUco::arUcoPose3D sent = makePose({3, 1, 4, 2}, 4, 4, 3.0);
  for (bool little : kByteOrders)
  {
    const std::vector<unsigned char> octets = encode(sent, little);
    // Runs from 0 to one octet short of the whole. The full size is left out because that encoding
    // is valid.
    for (std::size_t size = 0; size < octets.size(); ++size)
    {
      arUco::arUcoPose3D received;
      const std::vector<unsigned char> prefix(octets.begin(), octets.begin() + size);
      EXPECT_THROW(decode(prefix, little, received), CORBA::MARSHAL) << size << " octets, little-endian " << little;
    }
  }
}

struct Overlong
{
  const char* name;
  std::size_t lengthAt;  // in the four-marker encoding
  CORBA::ULong announced;
  // Also the number of sequences decoded before the failure, which the length check in the test
  // relies on.
  int failing;  // 0 ids, 1 rotations, 2 translates
};

// A length that the remaining octets cannot hold is refused before the
// sequence is resized: the failing sequence keeps what the record held, the
// sequences before it hold the new sample.
TEST(MarkerPoseEncoding, OverlongLengthRaisesMarshalBeforeResizing)
{
  // The octets left are counted after the 4 of the length itself: 424 - 8 - 4 = 412, 424 - 28 - 4
  // = 392 and 424 - 320 - 4 = 100. For ids the limit is 412 / 4 = 103, so 104 is refused. The
  // other two rows exceed the octet count, not the element count: 392 octets hold only five whole
  // rotations, yet the row announces 393.
  const Overlong cases[] = {
    {"ids, largest length", 8, 0xffffffffu, 0},
    {"ids, one more than 412 octets hold", 8, 412 / 4 + 1, 0},
    {"rotations, largest length", 28, 0xffffffffu, 1},
    {"rotations, one more than the 392 octets left", 28, 392 + 1, 1},
    {"translates, largest length", 320, 0xffffffffu, 2},
    {"translates, one more than the 100 octets left", 320, 100 + 1, 2},
  };
  const arUco::arUcoPose3D sent = makePose({3, 1, 4, 2}, 4, 4, 4.0);
  // Three elements against the four sent, so a length alone tells old content from new.
  const arUco::arUcoPose3D held = makePose({8, 8, 8}, 3, 3, 60.0);
  for (const Overlong& c : cases)
  {
    for (bool little : kByteOrders)
    {
      SCOPED_TRACE(testing::Message() << c.name << ", little-endian " << little);
      std::vector<unsigned char> octets = encode(sent, little);
      putAt<CORBA::ULong>(octets, c.lengthAt, c.announced, little);
      arUco::arUcoPose3D received = held;
      EXPECT_THROW(decode(octets, little, received), CORBA::MARSHAL);
      const CORBA::ULong lengths[3] = {received.ids.length(), received.rotations.length(),
                                       received.translates.length()};
      // With rotations failing, the expected lengths are 4, 3, 3: ids already decoded, rotations
      // and translates untouched.
      for (int s = 0; s < 3; ++s) EXPECT_EQ(s < c.failing ? 4u : 3u, lengths[s]) << "sequence " << s;
      if (c.failing == 0)
      {
        EXPECT_EQ(8, received.ids[0]);
      }
    }
  }
}

// How an Any comes to hold a pose: by copy, by adoption, or only encoded,
// as a port profile's Any arrives from a remote peer.
enum class Filled { Copy, Adopt, EncodedOnly, EncodedOnlyBigEndian };

TEST(MarkerPoseAny, YieldsThePoseAndRefusesItAsArUcoData)
{
  const arUco::arUcoPose3D pose = makePose({3, 1, 4, 2}, 4, 4, 5.0);
  const std::pair<Filled, const char*> cases[] = {
    {Filled::Copy, "copying insertion"},
    {Filled::Adopt, "consuming insertion"},
    {Filled::EncodedOnly, "decoded from a stream"},
    {Filled::EncodedOnlyBigEndian, "decoded from a big-endian stream"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.second);
    CORBA::Any any;
    arUco::arUcoPose3D original = pose;
    switch (c.first)
    {
    case Filled::Copy:
      any <<= original;
      original.ids[0] = 99;  // the Any holds its own copy
      break;
    // The pointer form hands the heap object to the Any, which deletes it; the test must not.
    case Filled::Adopt:
      any <<= new arUco::arUcoPose3D(pose);
      break;
    case Filled::EncodedOnly:
    case Filled::EncodedOnlyBigEndian:
    {
      // The sender marshals both TypeCode and value, and the receiving Any takes them from the
      // stream, so the extraction below has to decode the pose from octets in the stream's byte
      // order.
      CORBA::Any sender;
      sender <<= pose;
      cdrMemoryStream stream;
      stream.setByteSwapFlag(c.first != Filled::EncodedOnlyBigEndian);
      sender >>= stream;
      any <<= stream;
      break;
    }
    }

    CORBA::TypeCode_var type = any.type();
    EXPECT_TRUE(type->equivalent(arUco::_tc_arUcoPose3D));

    // The cast only supplies a recognisable non-null pointer, which is compared and never
    // dereferenced. A refused extraction must leave it unchanged, and must leave the Any able to
    // yield the pose afterwards.
    const arUco::arUcoData* data = reinterpret_cast<const arUco::arUcoData*>(&pose);
    EXPECT_FALSE(any >>= data);
    EXPECT_EQ(reinterpret_cast<const arUco::arUcoData*>(&pose), data);

    // The extracted pointer refers to storage owned by the Any: it must not be deleted and is
    // valid only while the Any keeps this value.
    const arUco::arUcoPose3D* held = nullptr;
    ASSERT_TRUE(any >>= held);
    ASSERT_NE(nullptr, held);
    expectSame(pose, *held);

    // The non-const extraction form must give the same object, not a second copy, and ownership
    // stays with the Any.
    arUco::arUcoPose3D* older = nullptr;
    ASSERT_TRUE(any >>= older);
    EXPECT_EQ(held, older);
  }
}

struct Identity
{
  // Borrowed from the generated constants, so it is not released here.
  CORBA::TypeCode_ptr tc;
  const char* id;
  const char* name;
  std::vector<std::string> members;  // "name: type"
};

namespace
{
  // Structs are named by repository id and not expanded, while sequences recurse into their
  // element type. A sequence of longs bounded to 4 would read "sequence<long, 4>"; a length of 0
  // means unbounded and adds nothing.
  std::string describe(CORBA::TypeCode_ptr tc)
  {
    switch (tc->kind())
    {
    case CORBA::tk_long: return "long";
    case CORBA::tk_ulong: return "unsigned long";
    case CORBA::tk_double: return "double";
    case CORBA::tk_struct: return tc->id();
    case CORBA::tk_sequence:
    {
      CORBA::TypeCode_var content = tc->content_type();
      std::string text = "sequence<" + describe(content);
      if (tc->length() != 0) text += ", " + std::to_string(tc->length());
      return text + ">";
    }
    // Any other kind becomes text too, so an unexpected member type shows up as a readable
    // mismatch.
    default: return "kind " + std::to_string(static_cast<int>(tc->kind()));
    }
  }
}

TEST(MarkerTypeCodes, IdentifiersNamesAndMembers)
{
  const std::string time = "IDL:RTC/Time:1.0";
  const std::string ids = "sequence<long>";
  const std::string corners = "sequence<IDL:arUco/markerCorner:1.0>";
  const std::string rotations = "sequence<IDL:arUco/rotationMat:1.0>";
  const std::string translates = "sequence<IDL:RTC/Vector3D:1.0>";
  const std::string point = "IDL:arUco/pixelPoint2D:1.0";
  const Identity cases[] = {
    {arUco::_tc_pixelPoint2D, "IDL:arUco/pixelPoint2D:1.0", "pixelPoint2D", {"x: long", "y: long"}},
    {arUco::_tc_markerCorner, "IDL:arUco/markerCorner:1.0", "markerCorner",
     {"point1: " + point, "point2: " + point, "point3: " + point, "point4: " + point}},
    {arUco::_tc_arUcoPoint2D, "IDL:arUco/arUcoPoint2D:1.0", "arUcoPoint2D",
     {"tm: " + time, "ids: " + ids, "markerCorners: " + corners}},
    {arUco::_tc_rotationMat, "IDL:arUco/rotationMat:1.0", "rotationMat",
     {"R11: double", "R12: double", "R13: double", "R21: double", "R22: double", "R23: double", "R31: double",
      "R32: double", "R33: double"}},
    {arUco::_tc_arUcoPose3D, "IDL:arUco/arUcoPose3D:1.0", "arUcoPose3D",
     {"tm: " + time, "ids: " + ids, "rotations: " + rotations, "translates: " + translates}},
    {arUco::_tc_arUcoDataImage, "IDL:arUco/arUcoDataImage:1.0", "arUcoDataImage",
     {"tm: " + time, "ids: " + ids, "markerCorners: " + corners, "data: IDL:Img/CameraImage:1.0",
      "rotations: " + rotations, "translates: " + translates}},
    {arUco::_tc_arUcoData, "IDL:arUco/arUcoData:1.0", "arUcoData",
     {"tm: " + time, "ids: " + ids, "markerCorners: " + corners, "rotations: " + rotations,
      "translates: " + translates}},
  };
  for (const Identity& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CORBA::tk_struct, c.tc->kind());
    EXPECT_STREQ(c.id, c.tc->id());
    EXPECT_STREQ(c.name, c.tc->name());
    std::vector<std::string> members;
    // Members are collected in declaration order, which is also their order in the encoding.
    // Comparing whole vectors therefore catches a missing, extra, renamed, retyped or moved
    // member.
    for (CORBA::ULong i = 0; i < c.tc->member_count(); ++i)
    {
      CORBA::TypeCode_var type = c.tc->member_type(i);
      members.push_back(std::string(c.tc->member_name(i)) + ": " + describe(type));
    }
    EXPECT_EQ(c.members, members);
  }
}
