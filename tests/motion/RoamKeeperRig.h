// roam_keeper hosted in-process with probes on all four ports, and a console
// tap that notes, for every line printed, how many samples each output port
// had delivered at that moment (delivery is synchronous with write).
#ifndef ROAM_KEEPER_RIG_H
#define ROAM_KEEPER_RIG_H

// The profile array is the registration function's; not every test uses it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include "roam_keeper.h"
#pragma GCC diagnostic pop

#include <rtm_testing/Host.h>

#include "../support/ConsoleTap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace rig
{
  // A console line and the number of move_status and target_velocity
  // samples written before it.
  struct Line
  {
    std::string text;
    std::size_t statuses;
    std::size_t velocities;
    bool operator==(const Line& o) const
    {
      return text == o.text && statuses == o.statuses && velocities == o.velocities;
    }
  };

  inline std::ostream& operator<<(std::ostream& out, const Line& line)
  {
    return out << '"' << line.text << "\" after " << line.statuses << " statuses, " << line.velocities
               << " velocities";
  }

  struct Velocity
  {
    double vx, vy, va;
    bool operator==(const Velocity& o) const { return vx == o.vx && vy == o.vy && va == o.va; }
  };

  inline std::ostream& operator<<(std::ostream& out, const Velocity& v)
  {
    char text[96];
    std::snprintf(text, sizeof text, "(%.17g, %.17g, %.17g)", v.vx, v.vy, v.va);
    return out << text;
  }

  // What one cycle did: the exact console text, its lines with the counts
  // noted, and the samples written on each output port.
  struct Cycle
  {
    std::string text;
    std::vector<Line> lines;
    std::vector<CORBA::Short> statuses;
    std::vector<Velocity> velocities;
  };

  using ConsoleTap = testsupport::ConsoleTap<Line>;

  class Rig
  {
  public:
    explicit Rig(void (*registration)(RTC::Manager*) = roam_keeperInit, const std::string& type = "roam_keeper")
      : component_(host_.create(registration, type)),
        move_(host_, "roam_keeper0.move_input"),
        id_(host_, "roam_keeper0.id"),
        status_(host_, "roam_keeper0.move_status"),
        velocity_(host_, "roam_keeper0.target_velocity")
    {
    }

    RTC::RTObject_impl* component() { return component_; }
    rtmtest::Host& host() { return host_; }
    rtmtest::ProbeReader<RTC::TimedShort>& statusProbe() { return status_; }
    rtmtest::ProbeReader<RTC::TimedVelocity2D>& velocityProbe() { return velocity_; }

    bool sendMove(CORBA::Short value)
    {
      RTC::TimedShort sample = {};
      sample.data = value;
      return move_.write(sample);
    }
    bool sendId(CORBA::Long value)
    {
      RTC::TimedLong sample = {};
      sample.data = value;
      return id_.write(sample);
    }

    // Runs `step` with the console tapped and returns what it did.
    Cycle observe(const std::function<void()>& step)
    {
      Cycle cycle;
      {
        ConsoleTap tap([&](const std::string& text) {
          return Line{text, status_.count(), velocity_.count()};
        });
        step();
        cycle.text = tap.text();
        cycle.lines = tap.lines();
      }
      for (const RTC::TimedShort& s : status_.take()) cycle.statuses.push_back(s.data);
      for (const RTC::TimedVelocity2D& v : velocity_.take())
        cycle.velocities.push_back(Velocity{v.data.vx, v.data.vy, v.data.va});
      return cycle;
    }

    Cycle tick()
    {
      return observe([this] { host_.tick(component_); });
    }
    Cycle activate()
    {
      return observe([this] { EXPECT_EQ(RTC::RTC_OK, host_.activate(component_)); });
    }
    Cycle deactivate()
    {
      return observe([this] { EXPECT_EQ(RTC::RTC_OK, host_.deactivate(component_)); });
    }

  private:
    rtmtest::Host host_;
    RTC::RTObject_impl* component_;
    rtmtest::ProbeWriter<RTC::TimedShort> move_;
    rtmtest::ProbeWriter<RTC::TimedLong> id_;
    rtmtest::ProbeReader<RTC::TimedShort> status_;
    rtmtest::ProbeReader<RTC::TimedVelocity2D> velocity_;
  };

  // The expected cycles, built from the trip tables as the base should see
  // them. `sign` is the turn sign the go trip started with.
  inline Cycle nothing() { return Cycle{}; }

  inline Cycle idRead(CORBA::Long id)
  {
    const std::string line = "id read  id:" + std::to_string(id);
    return Cycle{line + "\n", {{line, 0, 0}}, {}, {}};
  }

  inline Cycle goTrip(CORBA::Long id, double sign, bool idError)
  {
    Cycle c;
    const std::string start = "start moving...id:" + std::to_string(id);
    c.text = start + "\n" + (idError ? "id error\n" : "") + "arrived\n";
    c.lines.push_back({start, 0, 0});
    if (idError) c.lines.push_back({"id error", 1, 0});
    c.lines.push_back({"arrived", 1, 5});
    c.statuses = {2, 1};
    const double turn = 0.3 * sign;
    c.velocities = {{-0.1, 0.0, 0.0}, {0.0, 0.0, turn}, {0.0, 0.0, turn}, {0.0, 0.0, turn},
                    {-0.1, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    return c;
  }

  inline Cycle returnTrip(double sign)
  {
    Cycle c;
    c.text = "end moving\n";
    c.lines.push_back({"end moving", 1, 5});
    c.statuses = {3};
    const double turn = -0.3 * sign;
    c.velocities = {{0.1, 0.0, 0.0}, {0.0, 0.0, turn}, {0.0, 0.0, turn}, {0.0, 0.0, turn},
                    {0.1, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    return c;
  }

  // Prepends an id line to a cycle that took an id sample too.
  inline Cycle withId(CORBA::Long id, Cycle c)
  {
    const Cycle read = idRead(id);
    c.text = read.text + c.text;
    c.lines.insert(c.lines.begin(), read.lines.front());
    return c;
  }

  inline void expectCycle(const Cycle& want, const Cycle& got)
  {
    EXPECT_EQ(want.text, got.text);
    EXPECT_EQ(want.lines, got.lines);
    EXPECT_EQ(want.statuses, got.statuses);
    EXPECT_EQ(want.velocities, got.velocities);
  }

  // Waits, yielding, until `done` holds; false after a minute (a hang guard,
  // not a timing requirement).
  inline bool eventually(const std::function<bool()>& done)
  {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done())
    {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::yield();
    }
    return true;
  }
} // namespace rig

#endif // ROAM_KEEPER_RIG_H
