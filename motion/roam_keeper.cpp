#include "roam_keeper.h"

#include <ComponentFrame.h>
#include <timescale/Sleep.h>

#include <cstddef>
#include <iostream>

namespace
{
  // One leg of a trip: the command sent and how long it is held. The turn
  // rate is multiplied by the trip's turn sign; legs without a turn send a
  // plain zero.
  struct Leg
  {
    double vx;
    double turnRate;
    bool turns;
    unsigned long waitMs;
  };

  // Out from the base: back off, turn three times, back off again. The
  // return trip plays these legs in reverse order with the commands negated,
  // so going and coming back can never drift apart.
  const Leg kGoTrip[] =
    {
      {-0.1, 0.0, false, 5000},
      { 0.0, 0.3, true,  1000},
      { 0.0, 0.3, true,  1000},
      { 0.0, 0.3, true,  1000},
      {-0.1, 0.0, false, 2000},
    };
  const std::size_t kLegs = sizeof(kGoTrip) / sizeof(kGoTrip[0]);

  // Subtracting from zero negates without producing a negative zero.
  double negated(double value)
  {
    return 0.0 - value;
  }

  // True when the port gave up a new sample. A sample that does not decode
  // leaves the previous one in the value member, and acting on that would
  // repeat an old value, so it is reported and skipped.
  template <class Port>
  bool takeSample(Port& port, const char* name)
  {
    if (!port.isNew())
    {
      return false;
    }
    if (port.read())
    {
      return true;
    }
    std::cout << "unreadable sample on " << name << ": skipped" << std::endl;
    return false;
  }

  // Trip state: one set per process, kept across activations, so a base
  // left out stays out.
  CORBA::Short move_command = 0;
  CORBA::Short return_done = 0;
  CORBA::Short moved_out = 0;
  CORBA::Long last_id = 0;
  double turn_sign = 0.0;
}

roam_keeper::roam_keeper(RTC::Manager* manager)
  : RTC::DataFlowComponentBase(manager),
    m_vx_value(),
    m_va_value(),
    m_move_input(),
    m_move_inputIn("move_input", m_move_input),
    m_id(),
    m_idIn("id", m_id),
    m_move_status(),
    m_move_statusOut("move_status", m_move_status),
    m_target_velocity(),
    m_target_velocityOut("target_velocity", m_target_velocity)
{
}

roam_keeper::~roam_keeper()
{
}

RTC::ReturnCode_t roam_keeper::onInitialize()
{
  addInPort("move_input", m_move_inputIn);
  addInPort("id", m_idIn);
  addOutPort("move_status", m_move_statusOut);
  addOutPort("target_velocity", m_target_velocityOut);
  bindParameter("vx_value", m_vx_value, "1");
  bindParameter("va_value", m_va_value, "1");
  return RTC::RTC_OK;
}

RTC::ReturnCode_t roam_keeper::onActivated(RTC::UniqueId /*ec_id*/)
{
  std::cout << "onActivate" << std::endl;
  return RTC::RTC_OK;
}

// No stop command here: a trip always ends with one before the callback that
// runs it returns, and deactivation waits for that.
RTC::ReturnCode_t roam_keeper::onDeactivated(RTC::UniqueId /*ec_id*/)
{
  return RTC::RTC_OK;
}

RTC::ReturnCode_t roam_keeper::onExecute(RTC::UniqueId /*ec_id*/)
{
  move_command = 0;
  return_done = 0;

  if (takeSample(m_idIn, "id"))
  {
    last_id = m_id.data;
    std::cout << "id read  id:" << last_id << std::endl;
  }
  if (takeSample(m_move_inputIn, "move_input"))
  {
    move_command = m_move_input.data;
  }

  if (move_command == 1 && moved_out == 0)
  {
    std::cout << "start moving...id:" << last_id << std::endl;
    sendStatus(2);
    if (last_id == 1)
    {
      turn_sign = -1.0;
    }
    else if (last_id == 2)
    {
      turn_sign = 1.0;
    }
    else
    {
      std::cout << "id error" << std::endl;
    }
    playTrip(false);
    std::cout << "arrived" << std::endl;
    sendStatus(1);
    sendVelocity(0.0, 0.0);
    moved_out = 1;
  }
  else if (move_command == 2 && moved_out == 1)
  {
    playTrip(true);
    return_done = 1;
  }

  if (return_done == 1)
  {
    sendStatus(3);
    std::cout << "end moving" << std::endl;
    sendVelocity(0.0, 0.0);
    moved_out = 0;
  }
  return RTC::RTC_OK;
}

void roam_keeper::playTrip(bool back)
{
  for (std::size_t i = 0; i < kLegs; ++i)
  {
    const Leg& leg = back ? kGoTrip[kLegs - 1 - i] : kGoTrip[i];
    const double vx = back ? negated(leg.vx) : leg.vx;
    const double rate = back ? negated(leg.turnRate) : leg.turnRate;
    sendVelocity(vx, leg.turns ? rate * turn_sign : 0.0);
    Sleep(leg.waitMs);
  }
}

void roam_keeper::sendVelocity(double vx, double va)
{
  m_target_velocity.data.vx = vx;
  m_target_velocity.data.vy = 0.0;
  m_target_velocity.data.va = va;
  m_target_velocityOut.write();
}

void roam_keeper::sendStatus(CORBA::Short status)
{
  m_move_status.data = status;
  m_move_statusOut.write();
}

extern "C"
{
  void roam_keeperInit(RTC::Manager* manager)
  {
    registerComponentFactory<roam_keeper>(manager, roam_keeper_spec);
  }
}
