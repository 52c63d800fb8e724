#include "Playwarden.h"

#include <ComponentFrame.h>

#include <iostream>
#include <thread>

Playwarden::Playwarden(RTC::Manager* manager)
  : RTC::DataFlowComponentBase(manager),
    m_rec_check(),
    m_rec_checkIn("rec_check", m_rec_check),
    m_arm_check(),
    m_arm_checkIn("arm_check", m_arm_check),
    m_mov_check(),
    m_mov_checkIn("mov_check", m_mov_check),
    m_GUI_input(),
    m_GUI_inputIn("GUI_input", m_GUI_input),
    m_rec_output(),
    m_rec_outputOut("rec_output", m_rec_output),
    m_arm_output(),
    m_arm_outputOut("arm_output", m_arm_output),
    m_mov_output(),
    m_mov_outputOut("mov_output", m_mov_output),
    m_GUI_output(),
    m_GUI_outputOut("GUI_output", m_GUI_output)
{
}

Playwarden::~Playwarden()
{
}

RTC::ReturnCode_t Playwarden::onInitialize()
{
  addInPort("rec_check", m_rec_checkIn);
  addInPort("arm_check", m_arm_checkIn);
  addInPort("mov_check", m_mov_checkIn);
  addInPort("GUI_input", m_GUI_inputIn);
  addOutPort("rec_output", m_rec_outputOut);
  addOutPort("arm_output", m_arm_outputOut);
  addOutPort("mov_output", m_mov_outputOut);
  addOutPort("GUI_output", m_GUI_outputOut);
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Playwarden::onActivated(RTC::UniqueId /*ec_id*/)
{
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Playwarden::onDeactivated(RTC::UniqueId /*ec_id*/)
{
  return RTC::RTC_OK;
}

namespace
{
  // True when the port gave up a new sample. A sample that does not decode
  // leaves the previous one in the value member, and acting on that would
  // repeat an old code, so it is reported and skipped.
  bool takeSample(RTC::InPort<RTC::TimedShort>& port, const char* name)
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
}

// Every decision rests on the samples read in this cycle: a code that does
// not meet its partner in the same cycle is forgotten.
RTC::ReturnCode_t Playwarden::onExecute(RTC::UniqueId /*ec_id*/)
{
  m_rec_output.data = 0;
  m_rec_outputOut.write();

  m_GUI_input.data = 0;
  takeSample(m_GUI_inputIn, "GUI_input");

  if (takeSample(m_rec_checkIn, "rec_check"))
  {
    if (m_rec_check.data == 1 && m_GUI_input.data == 1)
    {
      m_arm_output.data = 1;
      m_arm_outputOut.write();
      sendGui(7);
      sendGui(1);
      std::cout << "arm start" << std::endl;
    }
  }

  if (takeSample(m_arm_checkIn, "arm_check"))
  {
    if (m_arm_check.data == 1)
    {
      m_mov_output.data = 1;
      m_mov_outputOut.write();
      std::cout << "arm end -> moving start" << std::endl;
    }
    if (m_arm_check.data == 2 || m_arm_check.data == 3 || m_arm_check.data == 4)
    {
      sendGui(m_arm_check.data);
    }
  }

  if (!takeSample(m_mov_checkIn, "mov_check"))
  {
    return RTC::RTC_OK;
  }
  if (m_mov_check.data == 1)
  {
    std::cout << "arrived" << std::endl;
    sendGui(8);
    awaitOperator();
  }
  if (m_mov_check.data == 2)
  {
    sendGui(5);
  }
  if (m_mov_check.data == 3)
  {
    sendGui(6);
  }
  return RTC::RTC_OK;
}

// The base waits out there until the operator answers, however long that
// takes; yielding between polls leaves the processor to the port's threads.
// A sample that cannot be read is no answer, so the wait goes on.
void Playwarden::awaitOperator()
{
  m_GUI_input.data = 0;
  while (!takeSample(m_GUI_inputIn, "GUI_input"))
  {
    std::this_thread::yield();
  }
  if (m_GUI_input.data == 2)
  {
    m_mov_output.data = 2;
    m_mov_outputOut.write();
  }
}

void Playwarden::sendGui(CORBA::Short code)
{
  m_GUI_output.data = code;
  m_GUI_outputOut.write();
}

extern "C"
{
  void PlaywardenInit(RTC::Manager* manager)
  {
    registerComponentFactory<Playwarden>(manager, playwarden_spec);
  }
}
