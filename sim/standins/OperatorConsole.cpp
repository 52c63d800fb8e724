/*
 * Prints each code that arrives on the codes port and writes command codes back, all from the
 * periodic onExecute. A cycle first drains the in-port, noting whether the start was acknowledged
 * and whether the base arrived. Then it either sends the typed queue or, unattended, answers the
 * arrival and repeats the start. The mode flag and the typed queue are static, so another thread
 * can feed them without a pointer to the component.
 */
#include "OperatorConsole.h"

#include "ComponentFrame.h"
#include "StandinProfile.h"

#include <iostream>

bool OperatorConsole::s_interactive = false;
std::mutex OperatorConsole::s_typedLock;
std::deque<short> OperatorConsole::s_typed;

namespace
{
  // A second start code that met a marker report would queue a second whole
  // run, so the start is repeated no faster than its answer can come back.
  const std::chrono::milliseconds kStartRepeat(1000);
} // namespace

const char* guiCodeMeaning(int code)
{
  switch (code)
  {
  case 7: return "arm task starting";
  case 1: return "arm script started";
  case 2: return "arm script: first stage done";
  case 3: return "arm script: second stage done";
  case 4: return "arm script: third stage done";
  case 5: return "go trip started";
  case 8: return "base arrived, waiting for the operator";
  case 6: return "return trip finished";
  default: return nullptr;
  }
}

OperatorConsole::OperatorConsole(RTC::Manager* manager)
  : RTC::DataFlowComponentBase(manager),
    m_codesIn("codes", m_codes),
    m_commandOut("command", m_command),
    m_started(false),
    m_sentOnce(false)
{
}

OperatorConsole::~OperatorConsole()
{
}

void OperatorConsole::setInteractive(bool interactive)
{
  s_interactive = interactive;
}

void OperatorConsole::typeCode(short code)
{
  std::lock_guard<std::mutex> guard(s_typedLock);
  s_typed.push_back(code);
}

RTC::ReturnCode_t OperatorConsole::onInitialize()
{
  addInPort("codes", m_codesIn);
  addOutPort("command", m_commandOut);
  return RTC::RTC_OK;
}

RTC::ReturnCode_t OperatorConsole::onActivated(RTC::UniqueId)
{
  // A new activation starts over: unattended, 1 goes out again even if an earlier run was
  // acknowledged.
  m_started = false;
  m_sentOnce = false;
  if (s_interactive)
  {
    std::cout << "type 1 to start, 2 to send the base back after it arrived" << std::endl;
  }
  return RTC::RTC_OK;
}

void OperatorConsole::send(short code, const char* why)
{
  m_command.data = code;
  m_commandOut.write();
  std::cout << "sent " << code << " (" << why << ")" << std::endl;
}

RTC::ReturnCode_t OperatorConsole::onExecute(RTC::UniqueId)
{
  bool arrived = false;
  while (m_codesIn.isNew())
  {
    m_codesIn.read();
    const int code = m_codes.data;
    const char* meaning = guiCodeMeaning(code);
    std::cout << "GUI_output " << code << ": " << (meaning ? meaning : "unknown code") << std::endl;
    if (code == 7 || code == 1)
    {
      m_started = true;
    }
    if (code == 8)
    {
      arrived = true;
    }
  }

  if (s_interactive)
  {
    // The swap empties the shared queue in one step, so writing and printing happen without the
    // lock and do not hold up typeCode().
    std::deque<short> typed;
    {
      std::lock_guard<std::mutex> guard(s_typedLock);
      typed.swap(s_typed);
    }
    for (short code : typed)
    {
      send(code, "typed");
    }
    return RTC::RTC_OK;
  }

  if (arrived)
  {
    send(2, "send the base back");
  }
  const auto now = std::chrono::steady_clock::now();
  // Codes drained above count already, so a 7 or 1 read in this cycle stops the repeat.
  // m_lastStart means nothing until m_sentOnce is set. After a start at 0 ms, a cycle at 990 ms
  // sends nothing and one at 1000 ms sends again.
  if (!m_started && (!m_sentOnce || now - m_lastStart >= kStartRepeat))
  {
    send(1, m_sentOnce ? "start, again" : "start");
    m_sentOnce = true;
    m_lastStart = now;
  }
  return RTC::RTC_OK;
}

extern "C"
{
  void OperatorConsoleInit(RTC::Manager* manager)
  {
    static std::vector<const char*> profile =
        standin::profile("OperatorConsole", "Operator codes in and out, unattended or typed");
    registerComponentFactory<OperatorConsole>(manager, profile.data());
  }
}
