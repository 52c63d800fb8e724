// servosim::Bus — a simulated Dynamixel 1.0 servo bus on a pseudo-terminal.
//
// Five AX-12A servos (ids 1 to 5 unless told otherwise) answer on the slave
// side of a pseudo-terminal pair; whoever drives the arm opens slavePath()
// exactly as it would open /dev/serial/by-id/..., with the same open and
// tcsetattr calls. The bus serves the master side on its own thread from
// construction until destruction.
//
// Protocol: instruction packets FF FF id length instruction params checksum,
// checksum = ~(id + length + instruction + params) & 0xFF. PING 0x01,
// READ 0x02, WRITE 0x03, REG_WRITE 0x04 (held until ACTION, register 44 = 1),
// ACTION 0x05 (applies held writes, register 44 = 0), RESET 0x06,
// SYNC_WRITE 0x83. Every instruction addressed to one present servo gets a
// status packet FF FF id length error params checksum, sent in a single write;
// broadcasts (id 0xFE) get none. Error bits: 0x40 instruction, 0x20 overload,
// 0x10 checksum, 0x08 range, 0x04 overheating, 0x02 angle limit, 0x01 input
// voltage. A write whose goal position, moving speed or torque limit is above
// 1023 (or that touches a read-only register) gets the range bit and is not
// applied. Present position (36-37) moves to the goal when the goal is
// applied: at once, or with Options::timedMotion at the commanded speed.
//
// Record: every packet received, with its arrival time and three flags:
// torn (stray bytes, or a packet cut short by the next header, by silence or
// by the end of the stream), interleaved (its bytes came while a status
// packet was still owed to the master: a collision on a half-duplex bus) and
// badChecksum. A driver that keeps one exchange at a time produces only
// clean packets.
//
// Faults (per servo, changeable at any time): silent (never answers), reply
// cut to N bytes, garbage bytes before each reply, a delay before each reply,
// extra error bits; and for the bus, a hang-up (master closed) now or on
// receipt of the Nth packet, before that packet is answered.
//
// Typical use in a test:
//   servosim::Bus bus;
//   crane.OpenCOMDevice(bus.slavePath().c_str());
//   crane.ServoOnOff(1);
//   bus.waitForPackets(5, std::chrono::seconds(5));
//   auto record = bus.packets();
#ifndef SERVO_SIM_H
#define SERVO_SIM_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace servosim
{
  using Clock = std::chrono::steady_clock;
  using Bytes = std::vector<std::uint8_t>;

  struct Packet
  {
    Clock::time_point time;  // arrival of its last byte
    Bytes bytes;
    bool torn = false;
    bool interleaved = false;
    bool badChecksum = false;

    bool clean() const { return !torn && !interleaved && !badChecksum; }
  };

  struct Faults
  {
    bool silent = false;
    int cutTo = -1;                          // reply cut to this many bytes; -1 whole
    Bytes garbage;                           // sent before each reply
    std::chrono::milliseconds delay{0};      // before each reply
    std::uint8_t errorBits = 0;              // or-ed into each status error byte
  };

  struct Options
  {
    std::vector<int> ids{1, 2, 3, 4, 5};
    std::map<int, int> initialPosition;      // raw 0..1023 by id; default 512 (150 degrees)
    bool timedMotion = false;                // move at the commanded speed instead of at once
    std::string logPath;                     // one line per packet: hex bytes, then flags
    std::map<int, Faults> faults;            // by id
    long hangUpAfter = -1;                   // close the master on receipt of this packet
  };

  // Status packet bytes for id, error and parameters (checksum appended).
  Bytes statusPacket(int id, std::uint8_t error, const Bytes& params = Bytes());
  // Instruction packet bytes (checksum appended).
  Bytes instructionPacket(int id, std::uint8_t instruction, const Bytes& params = Bytes());
  // "FF FF 01 ..." (upper-case hex, one space apart).
  std::string hex(const Bytes& bytes);

  class Bus
  {
  public:
    explicit Bus(Options options = Options());
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    const std::string& slavePath() const;

    std::vector<Packet> packets() const;
    void clearPackets();
    // Waits (up to timeout) until the record holds at least count packets.
    bool waitForPackets(std::size_t count, std::chrono::milliseconds timeout) const;

    void setFaults(int id, const Faults& faults);
    void hangUp();
    void hangUpAfter(long packets);
    bool hungUp() const;

    // Servo state; id must be one of Options::ids.
    int presentPosition(int id) const;       // raw, after any timed motion so far
    void setPresentPosition(int id, int raw); // also makes it the goal
    int reg8(int id, int address) const;
    int reg16(int id, int address) const;

  private:
    struct State;
    std::unique_ptr<State> state;
  };
}

#endif
