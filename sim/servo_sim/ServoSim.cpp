/*
 * Simulates a bus of AX-12 servos behind a pseudo-terminal, so that a program can open the slave
 * side as if it were a serial port. One serving thread polls the master side, gathers bytes, cuts
 * them into packets, records them, runs each intact one against the register tables and writes
 * back a status packet. The public Bus methods run on the callers' threads and share the servos,
 * the record and the hang-up flags with that thread under one mutex, while the receive buffer
 * belongs to the serving thread alone. Motion has no thread of its own: positions are worked out
 * from elapsed time when somebody looks.
 */
#include "ServoSim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace servosim
{
  namespace
  {
    // Packets to this id run on all servos and get no status reply, which is why the constructor
    // refuses it as a servo id.
    const int kBroadcast = 0xFE;
    const std::size_t kTableSize = 50;
    // Silence after which a packet still incomplete counts as torn.
    const int kTornGapMs = 50;

    // Instruction codes, as found in the fifth byte of a packet.
    enum : std::uint8_t
    {
      kPing = 0x01,
      kRead = 0x02,
      kWrite = 0x03,
      kRegWrite = 0x04,
      kAction = 0x05,
      kReset = 0x06,
      kSyncWrite = 0x83,
    };

    // Bits of the status error byte; answer() may OR further bits from the configured Faults into
    // it.
    enum : std::uint8_t
    {
      kErrInstruction = 0x40,
      kErrChecksum = 0x10,
      kErrRange = 0x08,
    };

    // Addresses in the register table. The goal, moving speed, torque limit and present position
    // take two bytes each, low byte first, and the name gives the address of the low one.
    enum
    {
      kTorqueEnable = 24,
      kLed = 25,
      kGoal = 30,
      kMovingSpeed = 32,
      kTorqueLimit = 34,
      kPresent = 36,
      kRegistered = 44,
      kMoving = 46,
    };

    // Sums the half-open range from..to and inverts the low byte. Callers start at 2 to leave out
    // the FF FF header and stop before the checksum byte itself.
    std::uint8_t checksum(const Bytes& bytes, std::size_t from, std::size_t to)
    {
      unsigned sum = 0;
      for (std::size_t i = from; i < to; ++i)
      {
        sum += bytes[i];
      }
      return static_cast<std::uint8_t>(~sum & 0xFF);
    }

    // Instruction and status packets share this layout; just the meaning of the fifth byte
    // differs. The length byte counts the code, the parameters and the checksum, so params may
    // hold at most 253 bytes. A ping to id 1 becomes FF FF 01 02 01 FB: the sum 1 + 2 + 1 is 4,
    // and its inverse is FB.
    Bytes frame(int id, std::uint8_t code, const Bytes& params)
    {
      Bytes packet(params.size() + 6);
      packet[0] = 0xFF;
      packet[1] = 0xFF;
      packet[2] = static_cast<std::uint8_t>(id);
      packet[3] = static_cast<std::uint8_t>(params.size() + 2);
      packet[4] = code;
      std::copy(params.begin(), params.end(), packet.begin() + 5);
      packet.back() = checksum(packet, 2, packet.size() - 1);
      return packet;
    }

    // Registers outside these ranges are read-only to the master. Address 3, the id, is among
    // them, so a servo's table keeps agreeing with its key in the servos map.
    bool writable(std::size_t address)
    {
      return (address >= 4 && address <= 9) || (address >= 11 && address <= 18)
             || (address >= 24 && address <= 35) || (address >= 47 && address <= 49);
    }

    // A header starts at i: FF FF and an id byte that is not FF.
    bool headerAt(const Bytes& bytes, std::size_t i)
    {
      // Two FF bytes at the very end count as a header too, since the id that would settle it may
      // still be on its way.
      return i + 1 < bytes.size() && bytes[i] == 0xFF && bytes[i + 1] == 0xFF
             && (i + 2 >= bytes.size() || bytes[i + 2] != 0xFF);
    }

    // Returns bytes.size() when there is no header. In FF FF FF 01 the search from 0 gives 1,
    // because a third FF cannot be an id and the first FF is therefore a stray byte.
    std::size_t findHeader(const Bytes& bytes, std::size_t from)
    {
      for (std::size_t i = from; i + 1 < bytes.size(); ++i)
      {
        if (headerAt(bytes, i))
        {
          return i;
        }
      }
      return bytes.size();
    }
  }

  Bytes statusPacket(int id, std::uint8_t error, const Bytes& params)
  {
    return frame(id, error, params);
  }

  Bytes instructionPacket(int id, std::uint8_t instruction, const Bytes& params)
  {
    return frame(id, instruction, params);
  }

  std::string hex(const Bytes& bytes)
  {
    std::string text;
    // Room for a space, two digits and the terminating zero.
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
      std::snprintf(digits, sizeof(digits), i == 0 ? "%02X" : " %02X", bytes[i]);
      text += digits;
    }
    return text;
  }

  // One simulated servo: its register table, a write held back for the action instruction, and the
  // move in progress. The from, rate and since fields have meaning only while moving is true.
  struct Servo
  {
    std::array<std::uint8_t, kTableSize> table{};
    bool held = false;
    std::uint8_t heldAddress = 0;
    Bytes heldData;
    bool moving = false;
    double from = 0;
    double rate = 0;  // raw units per second
    Clock::time_point since;

    // Registers are stored low byte first: 512 is 0x0200, kept as 00 at address and 02 at address
    // + 1. The index is not checked, so address + 1 must lie inside the table.
    int word(std::size_t address) const { return table[address] | (table[address + 1] << 8); }
    void setWord(std::size_t address, int value)
    {
      table[address] = static_cast<std::uint8_t>(value & 0xFF);
      table[address + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    }
  };

  // Everything the serving thread and the callers share. The mutex covers the servos, the record,
  // the counters, the log and the hang-up flags; stopping is atomic so that the thread can test it
  // without the lock.
  struct Bus::State
  {
    Options options;
    mutable std::mutex mutex;
    // Signalled both when a packet is recorded and when the bus hangs up, so waiters must test
    // their own condition.
    mutable std::condition_variable changed;
    std::map<int, Servo> servos;
    std::vector<Packet> record;
    // Counts packets since the start, torn ones included. Clearing the record leaves it alone,
    // which keeps hangUpAt meaningful.
    long received = 0;
    // The value of received at which the bus hangs up; zero or less turns this off.
    long hangUpAt = -1;
    bool hungUp = false;
    bool hangUpRequested = false;
    std::atomic<bool> stopping{false};
    int master = -1;
    int slave = -1;
    // Pipe that gets the serving thread out of poll: wake[0] is the end it reads, wake[1] the end
    // that wakeUp() writes.
    int wake[2] = {-1, -1};
    std::string path;
    std::ofstream log;
    std::thread thread;

    // Serving thread only.
    Bytes rx;
    Clock::time_point lastByte;
    // Set when the master sends while a reply is still owed; the next recorded packet takes it
    // over as its interleaved mark and clears it.
    bool collision = false;

    // Sets the power-up register values and drops any held write. Goal and present position get
    // the same value, so the servo stands still afterwards.
    void reset(int id, Servo& servo, int position)
    {
      servo.table.fill(0);
      servo.table[0] = 12;  // model AX-12
      servo.table[2] = 0x18;
      servo.table[3] = static_cast<std::uint8_t>(id);
      servo.table[4] = 1;
      servo.table[5] = 250;
      servo.setWord(8, 1023);
      servo.table[11] = 70;
      servo.table[12] = 60;
      servo.table[13] = 140;
      servo.setWord(14, 1023);
      servo.table[16] = 2;
      servo.table[17] = 36;
      servo.table[18] = 36;
      servo.table[26] = servo.table[27] = 1;
      servo.table[28] = servo.table[29] = 32;
      servo.setWord(kGoal, position);
      servo.setWord(kTorqueLimit, 1023);
      servo.setWord(kPresent, position);
      servo.table[42] = 120;
      servo.table[43] = 35;
      servo.setWord(48, 32);
      servo.held = false;
      servo.heldData.clear();
      servo.moving = false;
    }

    // Brings the present position up to date; call it with the mutex held before reading
    // registers. The position is computed from the start of the move and not from the last call,
    // so frequent polling adds up no rounding errors. From 100 to a goal of 400 at 200 units per
    // second, half a second gives a step of 100 and position 200; after 1.5 seconds the step
    // covers the whole 300 and the move ends exactly on the goal.
    void refresh(Servo& servo)
    {
      if (!servo.moving)
      {
        return;
      }
      const double goal = servo.word(kGoal);
      const double elapsed = std::chrono::duration<double>(Clock::now() - servo.since).count();
      const double step = servo.rate * elapsed;
      double position;
      if (std::fabs(goal - servo.from) <= step)
      {
        position = goal;
        servo.moving = false;
      }
      else
      {
        position = servo.from + (goal > servo.from ? step : -step);
      }
      servo.setWord(kPresent, static_cast<int>(std::lround(position)));
      servo.table[kMoving] = servo.moving ? 1 : 0;
    }

    void startMotion(Servo& servo)
    {
      refresh(servo);
      const int goal = servo.word(kGoal);
      if (!options.timedMotion)
      {
        // Without timed motion the servo is at its goal at once and the moving register stays 0.
        servo.setWord(kPresent, goal);
        servo.moving = false;
        servo.table[kMoving] = 0;
        return;
      }
      // One speed unit is about 0.111 rpm; 0 means the servo's top speed.
      const int speed = servo.word(kMovingSpeed);
      const double degreesPerSecond = speed == 0 ? 684.0 : speed * 0.666;
      // Converts degrees to raw units, 1024 of them to 300 degrees. Speed 100 is 66.6 degrees per
      // second, or about 227 units per second.
      servo.rate = degreesPerSecond * 1024.0 / 300.0;
      servo.from = servo.word(kPresent);
      servo.since = Clock::now();
      servo.moving = servo.from != goal;
      servo.table[kMoving] = servo.moving ? 1 : 0;
    }

    // Decides on a write as a whole before any byte of it reaches the table, so a refused write
    // changes nothing.
    bool acceptable(const Servo& servo, std::size_t address, const Bytes& data) const
    {
      if (data.empty() || address + data.size() > kTableSize)
      {
        return false;
      }
      // The bytes are tried on a copy because a write may cover just half of a two-byte register.
      // With a goal low byte of 0, writing 4 to address 31 alone would make the goal 1024, which
      // shows only when both halves are put together.
      Servo copy = servo;
      for (std::size_t i = 0; i < data.size(); ++i)
      {
        if (!writable(address + i))
        {
          return false;
        }
        copy.table[address + i] = data[i];
      }
      return copy.table[kTorqueEnable] <= 1 && copy.table[kLed] <= 1 && copy.word(kGoal) <= 1023
             && copy.word(kMovingSpeed) <= 1023 && copy.word(kTorqueLimit) <= 1023
             && copy.word(6) <= 1023 && copy.word(8) <= 1023 && copy.word(14) <= 1023;
    }

    // The data must have passed acceptable(), as there is no bounds check here. The test below
    // asks whether the written range overlaps addresses 30 to 33: one byte at 33 does, a torque
    // limit write at 34 does not.
    void apply(Servo& servo, std::size_t address, const Bytes& data)
    {
      refresh(servo);
      for (std::size_t i = 0; i < data.size(); ++i)
      {
        servo.table[address + i] = data[i];
      }
      // A new goal or a new speed replans the move from where the servo is.
      if (address <= kMovingSpeed + 1 && address + data.size() > kGoal)
      {
        startMotion(servo);
      }
    }

    // Carries out the held write, if there is one. Its data was checked when it was registered, so
    // it is applied without another test.
    void action(Servo& servo)
    {
      if (servo.held)
      {
        apply(servo, servo.heldAddress, servo.heldData);
      }
      servo.held = false;
      servo.heldData.clear();
      servo.table[kRegistered] = 0;
    }

    // Executes one instruction for one servo; returns the status error byte,
    // with any read data in reply.
    std::uint8_t execute(int id, Servo& servo, std::uint8_t instruction, const Bytes& params, Bytes& reply)
    {
      switch (instruction)
      {
      case kPing:
        return 0;
      case kRead:
      {
        if (params.size() != 2)
        {
          return kErrInstruction;
        }
        const std::size_t address = params[0];
        const std::size_t count = params[1];
        // The sum is done in std::size_t, so a start and count of up to 255 each cannot wrap round
        // before the comparison.
        if (count == 0 || address + count > kTableSize)
        {
          return kErrRange;
        }
        refresh(servo);
        reply.assign(servo.table.begin() + address, servo.table.begin() + address + count);
        return 0;
      }
      case kWrite:
      case kRegWrite:
      {
        // The first parameter is the address, so a write needs at least one data byte after it.
        if (params.size() < 2)
        {
          return kErrInstruction;
        }
        const Bytes data(params.begin() + 1, params.end());
        if (!acceptable(servo, params[0], data))
        {
          return kErrRange;
        }
        if (instruction == kWrite)
        {
          apply(servo, params[0], data);
        }
        else
        {
          // A second registered write replaces the first; there is one slot per servo.
          servo.held = true;
          servo.heldAddress = params[0];
          servo.heldData = data;
          servo.table[kRegistered] = 1;
        }
        return 0;
      }
      case kAction:
        if (!params.empty())
        {
          return kErrInstruction;
        }
        action(servo);
        return 0;
      case kReset:
      {
        refresh(servo);
        // The id and the present position outlive the reset. The position is passed by value, so
        // it is read before reset() clears the table.
        reset(id, servo, servo.word(kPresent));
        return 0;
      }
      case kSyncWrite:
      {
        // The parameters are a start address, a data length, then one block of id plus data per
        // servo. Two servos with 2 data bytes each give 8 parameters: 8 - 2 = 6 divides by 2 + 1.
        // Anything left over makes the packet malformed, and the zero-length test keeps empty
        // blocks out.
        if (params.size() < 2 || params[1] == 0 || (params.size() - 2) % (params[1] + 1) != 0)
        {
          return kErrInstruction;
        }
        const std::size_t length = params[1];
        for (std::size_t at = 2; at < params.size(); at += length + 1)
        {
          // Blocks for other servos are passed over; on a broadcast, answer() calls execute() once
          // per servo and each picks out its own.
          if (params[at] != id)
          {
            continue;
          }
          const Bytes data(params.begin() + at + 1, params.begin() + at + 1 + length);
          if (!acceptable(servo, params[0], data))
          {
            return kErrRange;
          }
          apply(servo, params[0], data);
        }
        return 0;
      }
      default:
        return kErrInstruction;
      }
    }

    // Records a packet; returns false when the bus hangs up on it.
    bool emit(Packet packet)
    {
      // Must be called without the mutex, which is not recursive. closeMaster() below relies on
      // the lock taken here.
      std::lock_guard<std::mutex> lock(mutex);
      if (log.is_open())
      {
        log << hex(packet.bytes);
        if (packet.torn)
        {
          log << " torn";
        }
        if (packet.interleaved)
        {
          log << " interleaved";
        }
        if (packet.badChecksum)
        {
          log << " bad-checksum";
        }
        log << '\n' << std::flush;
      }
      record.push_back(std::move(packet));
      ++received;
      changed.notify_all();
      // The packet that reaches the limit is recorded and logged, but the false result stops
      // parse() before it is answered.
      if (hangUpAt > 0 && received >= hangUpAt)
      {
        closeMaster();
        return false;
      }
      return true;
    }

    // Runs on the serving thread with the mutex held: it also clears rx, which no other thread may
    // touch. Calling it again after the descriptor is closed does no harm, since master is then
    // -1.
    void closeMaster()
    {
      if (master >= 0)
      {
        ::close(master);
        master = -1;
      }
      hungUp = true;
      rx.clear();
      changed.notify_all();
    }

    // Records the first count bytes of rx as a torn packet. They leave rx before emit() is called,
    // because emit() may hang up and empty the buffer.
    void emitTorn(std::size_t count)
    {
      Packet packet;
      packet.time = lastByte;
      packet.bytes.assign(rx.begin(), rx.begin() + count);
      packet.torn = true;
      packet.interleaved = collision;
      collision = false;
      rx.erase(rx.begin(), rx.begin() + count);
      emit(std::move(packet));
    }

    // Takes bytes that came while a reply was owed: the master spoke on a
    // busy bus. Returns false when the bus is to stop or hang up instead.
    bool takeEarlyBytes(int waitMs)
    {
      // A fixed end time keeps early bytes or interrupted polls from stretching the delay. With a
      // delay of 0 the loop still polls once, so bytes that are already waiting are noticed.
      const Clock::time_point end = Clock::now() + std::chrono::milliseconds(waitMs);
      for (;;)
      {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        struct pollfd ready[2] = {{wake[0], POLLIN, 0}, {master, POLLIN, 0}};
        const int polled = ::poll(ready, 2, left > 0 ? left : 0);
        // The wake byte is left in the pipe, so that serve() finds it on its next poll and deals
        // with the stop or hang-up there.
        if (stopping || (ready[0].revents & POLLIN) != 0)
        {
          return false;
        }
        if (polled > 0 && (ready[1].revents & POLLIN) != 0)
        {
          std::uint8_t chunk[512];
          const ssize_t n = ::read(master, chunk, sizeof(chunk));
          if (n > 0)
          {
            rx.insert(rx.end(), chunk, chunk + n);
            lastByte = Clock::now();
            collision = true;
          }
        }
        if (left <= 0 || (polled < 0 && errno != EINTR))
        {
          return true;
        }
      }
    }

    // Expects at least 6 bytes, or the parameter range below would be invalid; parse() sees to
    // that by keeping torn packets away.
    void answer(const Packet& packet)
    {
      const Bytes& p = packet.bytes;
      const int id = p[2];
      const std::uint8_t instruction = p[4];
      const Bytes params(p.begin() + 5, p.end() - 1);
      Bytes reply;
      Faults faults;
      {
        // The lock covers the register work and the copy of the Faults, and is released before the
        // delay, so callers can look at the bus or hang it up while a reply is pending.
        std::lock_guard<std::mutex> lock(mutex);
        if (id == kBroadcast)
        {
          if (packet.badChecksum)
          {
            return;
          }
          for (auto& entry : servos)
          {
            Bytes ignored;
            execute(entry.first, entry.second, instruction, params, ignored);
          }
          return;
        }
        auto found = servos.find(id);
        if (found == servos.end())
        {
          return;
        }
        Bytes data;
        // An instruction with a bad checksum is not carried out; the servo just reports the
        // checksum error.
        std::uint8_t error = packet.badChecksum ? static_cast<std::uint8_t>(kErrChecksum)
                                                : execute(id, found->second, instruction, params, data);
        auto fault = options.faults.find(id);
        if (fault != options.faults.end())
        {
          faults = fault->second;
        }
        error |= faults.errorBits;
        reply = statusPacket(id, error, data);
      }
      // The instruction has already taken effect at this point; only the reply is held back.
      if (faults.silent)
      {
        return;
      }
      // More bytes behind this packet mean that the master did not wait for its reply.
      if (!rx.empty())
      {
        collision = true;
      }
      if (!takeEarlyBytes(static_cast<int>(faults.delay.count())))
      {
        return;
      }
      // A negative cutTo leaves the reply whole, and 0 removes all of it. The garbage goes in
      // front after the cut, so it does not count towards cutTo.
      if (faults.cutTo >= 0 && static_cast<std::size_t>(faults.cutTo) < reply.size())
      {
        reply.resize(faults.cutTo);
      }
      reply.insert(reply.begin(), faults.garbage.begin(), faults.garbage.end());
      if (!reply.empty() && master >= 0)
      {
        const ssize_t n = ::write(master, reply.data(), reply.size());
        (void)n;
      }
    }

    // Takes as many packets from the front of rx as it can and leaves an incomplete one for later.
    // Each round either removes bytes or returns, so the loop ends.
    void parse()
    {
      while (!rx.empty() && master >= 0)
      {
        const std::size_t start = findHeader(rx, 0);
        if (start == rx.size())
        {
          return;  // no header yet: wait for more, or for the silence that tears them
        }
        if (start > 0)
        {
          emitTorn(start);  // stray bytes before a header
          continue;
        }
        // The length is the fourth byte, so the packet's size is unknown until then.
        if (rx.size() < 4)
        {
          return;
        }
        // The length byte does not count the four bytes up to and including itself: a length of 2
        // makes a packet of 6 bytes.
        const std::size_t total = rx[3] + 4u;
        if (rx.size() < total)
        {
          return;
        }
        Packet packet;
        packet.time = lastByte;
        packet.bytes.assign(rx.begin(), rx.begin() + total);
        if (total < 6 || checksum(packet.bytes, 2, total - 1) != packet.bytes[total - 1])
        {
          // A failed checksum may mean that the packet broke off and the next one filled its
          // place. If FF FF 01 07 03 is followed by FF FF 02 and more, the claimed 11 bytes hold a
          // header at 5; the first 5 go out as torn and parsing resumes at that header. Starting
          // at 2 skips the packet's own header.
          const std::size_t next = findHeader(packet.bytes, 2);
          if (next < total)
          {
            // Cut short by the next packet's header.
            emitTorn(next);
            continue;
          }
          packet.badChecksum = true;
          // A length byte of 0 or 1 leaves no room for both code and checksum, so such a packet is
          // recorded but not answered.
          packet.torn = total < 6;
        }
        packet.interleaved = collision;
        collision = false;
        rx.erase(rx.begin(), rx.begin() + total);
        // emit() takes over the packet, while answer() still needs its bytes.
        const Packet copy = packet;
        if (!emit(std::move(packet)))
        {
          return;
        }
        if (!copy.torn)
        {
          answer(copy);
        }
      }
    }

    void serve()
    {
      while (!stopping)
      {
        struct pollfd fds[2] = {{wake[0], POLLIN, 0}, {master, POLLIN, 0}};
        // With nothing pending, poll may sleep until a byte or a wake-up comes. With bytes pending
        // it sleeps for the rest of the torn gap: 20 ms after the last byte, 30 ms remain.
        int timeout = -1;
        if (!rx.empty())
        {
          const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastByte);
          timeout = std::max(0, kTornGapMs - static_cast<int>(quiet.count()));
        }
        // After a hang-up only the wake pipe is polled, so the thread can still be told to stop.
        const int polled = ::poll(fds, master >= 0 ? 2 : 1, timeout);
        if (stopping)
        {
          return;
        }
        if (polled < 0)
        {
          if (errno == EINTR)
          {
            continue;
          }
          return;
        }
        if ((fds[0].revents & POLLIN) != 0)
        {
          char drained[64];
          ssize_t n = ::read(wake[0], drained, sizeof(drained));
          (void)n;
          std::lock_guard<std::mutex> lock(mutex);
          if (hangUpRequested)
          {
            closeMaster();
          }
          continue;
        }
        if (polled == 0)
        {
          // Silence with bytes pending: whatever is there is torn.
          const std::size_t next = findHeader(rx, 1);
          emitTorn(next);
          parse();
          continue;
        }
        if (master < 0)
        {
          continue;
        }
        if ((fds[1].revents & POLLIN) != 0)
        {
          std::uint8_t chunk[4096];
          const ssize_t n = ::read(master, chunk, sizeof(chunk));
          if (n > 0)
          {
            rx.insert(rx.end(), chunk, chunk + n);
            lastByte = Clock::now();
            parse();
          }
        }
        else if ((fds[1].revents & (POLLHUP | POLLERR)) != 0)
        {
          // Not expected while our own slave descriptor stays open.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    }

    void wakeUp()
    {
      const char byte = 1;
      ssize_t n = ::write(wake[1], &byte, 1);
      (void)n;
    }

    // The caller must hold the mutex, and the reference should be used only while it does.
    Servo& servo(int id)
    {
      auto found = servos.find(id);
      if (found == servos.end())
      {
        throw std::out_of_range("servosim: no servo with id " + std::to_string(id));
      }
      return found->second;
    }
  };

  Bus::Bus(Options options) : state(new State)
  {
    State& s = *state;
    s.options = std::move(options);
    s.hangUpAt = s.options.hangUpAfter;
    for (int id : s.options.ids)
    {
      if (id < 0 || id >= kBroadcast)
      {
        throw std::invalid_argument("servosim: servo id " + std::to_string(id) + " is not 0 to 253");
      }
      auto initial = s.options.initialPosition.find(id);
      const int position = initial == s.options.initialPosition.end() ? 512 : initial->second;
      if (position < 0 || position > 1023)
      {
        throw std::invalid_argument("servosim: initial position " + std::to_string(position) + " of servo "
                                    + std::to_string(id) + " is not 0 to 1023");
      }
      // An id listed twice simply resets the same servo again.
      s.reset(id, s.servos[id], position);
    }
    if (!s.options.logPath.empty())
    {
      s.log.open(s.options.logPath, std::ios::out | std::ios::trunc);
      if (!s.log)
      {
        throw std::runtime_error("servosim: cannot write the packet log " + s.options.logPath);
      }
    }
    char name[256];
    if (::openpty(&s.master, &s.slave, name, nullptr, nullptr) != 0)
    {
      throw std::system_error(errno, std::generic_category(), "servosim: openpty");
    }
    s.path = name;
    ::fcntl(s.master, F_SETFD, FD_CLOEXEC);
    ::fcntl(s.slave, F_SETFD, FD_CLOEXEC);
    // Raw from the start, so nothing is echoed before the master sets the line up;
    // the slave descriptor stays open so that the master never sees a hang-up
    // between two opens.
    struct termios raw;
    ::tcgetattr(s.slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(s.slave, TCSANOW, &raw);
    if (::pipe2(s.wake, O_CLOEXEC) != 0)
    {
      throw std::system_error(errno, std::generic_category(), "servosim: pipe");
    }
    // The thread starts last because it uses the descriptors, the servos and the log at once. The
    // captured reference stays valid because State lives on the heap.
    s.thread = std::thread([&s] { s.serve(); });
  }

  Bus::~Bus()
  {
    State& s = *state;
    // The flag is set before the wake-up so that the thread sees it when poll returns. The
    // descriptors are closed after the join, as the thread uses them until then.
    s.stopping = true;
    s.wakeUp();
    s.thread.join();
    if (s.master >= 0)
    {
      ::close(s.master);
    }
    ::close(s.slave);
    ::close(s.wake[0]);
    ::close(s.wake[1]);
  }

  // Needs no lock: the path is set before the thread starts and does not change afterwards.
  const std::string& Bus::slavePath() const { return state->path; }

  std::vector<Packet> Bus::packets() const
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->record;
  }

  void Bus::clearPackets()
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->record.clear();
  }

  // The count is the size of the record since the last clearPackets(), not the number of packets
  // still to come. Returns false if the timeout passes first.
  bool Bus::waitForPackets(std::size_t count, std::chrono::milliseconds timeout) const
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_for(lock, timeout, [this, count] { return state->record.size() >= count; });
  }

  void Bus::setFaults(int id, const Faults& faults)
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->options.faults[id] = faults;
  }

  void Bus::hangUp()
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->hangUpRequested = true;
    state->wakeUp();
    // Waiting releases the mutex, which the serving thread needs to close the master side. The
    // wait gives up after 5 seconds; hungUp() tells whether it happened.
    state->changed.wait_for(lock, std::chrono::seconds(5), [this] { return state->hungUp; });
  }

  void Bus::hangUpAfter(long packets)
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Counts from now: with 7 packets received and an argument of 3, the bus hangs up on the
    // tenth.
    state->hangUpAt = state->received + packets;
  }

  bool Bus::hungUp() const
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->hungUp;
  }

  int Bus::presentPosition(int id) const
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    Servo& servo = state->servo(id);
    state->refresh(servo);
    return servo.word(kPresent);
  }

  void Bus::setPresentPosition(int id, int raw)
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    Servo& servo = state->servo(id);
    servo.setWord(kPresent, raw);
    // The goal moves along with the position, so the servo rests where it was put.
    servo.setWord(kGoal, raw);
    servo.moving = false;
    servo.table[kMoving] = 0;
  }

  int Bus::reg8(int id, int address) const
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    Servo& servo = state->servo(id);
    state->refresh(servo);
    // at() throws for addresses outside the table; a negative one turns into a huge index and is
    // caught as well.
    return servo.table.at(address);
  }

  int Bus::reg16(int id, int address) const
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    Servo& servo = state->servo(id);
    state->refresh(servo);
    // word() does not check its index, so the test is made here. The highest address allowed is
    // 48, whose high byte is the last of the table.
    if (address < 0 || address + 1 >= static_cast<int>(kTableSize))
    {
      throw std::out_of_range("servosim: no 16-bit register at " + std::to_string(address));
    }
    return servo.word(address);
  }
}
