// Arbitrary octets decoded as a marker-pose sample by an InPort, as it
// decodes what arrives on a connection. The first octet chooses the byte order.
// Decoding either fails with MARSHAL or gives a record that survives its own
// round trip unchanged.
#include <ArUco.hh>
#include <rtm/InPort.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
  // The decoding an InPort does with what arrives on a connection.
  class MarkerPort : public RTC::InPort<arUco::arUcoPose3D>
  {
  public:
    MarkerPort() : RTC::InPort<arUco::arUcoPose3D>("aruco_data_in", value) {}
    bool take(const unsigned char* data, std::size_t size, bool little, arUco::arUcoPose3D& pose)
    {
      if (!decode(data, size, little))
      {
        return false;
      }
      pose = value;
      return true;
    }

  private:
    arUco::arUcoPose3D value;
  };

  bool decode(const std::vector<double>& aligned, std::size_t size, bool little, arUco::arUcoPose3D& pose)
  {
    static MarkerPort port;
    return port.take(reinterpret_cast<const unsigned char*>(aligned.data()), size, little, pose);
  }

  bool same(const arUco::arUcoPose3D& a, const arUco::arUcoPose3D& b)
  {
    if (a.tm.sec != b.tm.sec || a.tm.nsec != b.tm.nsec || a.ids.length() != b.ids.length() ||
        a.rotations.length() != b.rotations.length() || a.translates.length() != b.translates.length())
    {
      return false;
    }
    for (CORBA::ULong i = 0; i < a.ids.length(); ++i)
    {
      if (a.ids[i] != b.ids[i]) return false;
    }
    // Compare doubles by their bits: NaN payloads must travel unchanged too.
    for (CORBA::ULong i = 0; i < a.rotations.length(); ++i)
    {
      if (std::memcmp(&a.rotations[i], &b.rotations[i], sizeof(arUco::rotationMat)) != 0) return false;
    }
    for (CORBA::ULong i = 0; i < a.translates.length(); ++i)
    {
      if (std::memcmp(&a.translates[i], &b.translates[i], sizeof(RTC::Vector3D)) != 0) return false;
    }
    return true;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 1)
  {
    return 0;
  }
  const bool little = (data[0] & 1) != 0;
  ++data;
  --size;
  // cdrMemoryStream aligns relative to the buffer's address: give it 8-byte alignment.
  std::vector<double> aligned(size / sizeof(double) + 1);
  std::memcpy(aligned.data(), data, size);

  arUco::arUcoPose3D pose;
  if (!decode(aligned, size, little, pose))
  {
    return 0;
  }
  cdrMemoryStream out;
  out.setByteSwapFlag(little);
  pose >>= out;
  std::vector<double> again(out.bufSize() / sizeof(double) + 1);
  std::memcpy(again.data(), out.bufPtr(), out.bufSize());
  arUco::arUcoPose3D copy;
  if (!decode(again, out.bufSize(), little, copy) || !same(pose, copy))
  {
    std::abort();
  }
  return 0;
}
