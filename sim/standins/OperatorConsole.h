// Stand-in for the operator GUI at the system's edge. It prints every code
// the scenario manager sends with its meaning. Unattended, it sends the start
// code 1 once and again about every second until the scenario reports that
// the arm script started, and answers the arrival code 8 with 2 (send the
// base back). Attended, the operator types the codes instead.
#ifndef OPERATOR_CONSOLE_H
#define OPERATOR_CONSOLE_H

#include <rtm/idl/BasicDataTypeSkel.h>
#include <rtm/idl/ExtendedDataTypesSkel.h>
#include <rtm/Manager.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

#include <chrono>
#include <deque>
#include <mutex>

// What a code from the scenario manager tells the operator; null when unknown.
const char* guiCodeMeaning(int code);

class OperatorConsole : public RTC::DataFlowComponentBase
{
public:
  explicit OperatorConsole(RTC::Manager* manager);
  ~OperatorConsole() override;

  RTC::ReturnCode_t onInitialize() override;
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

  // Typed mode: the codes come from typeCode() instead of the automatic
  // start and answer. Set before the manager activates the component.
  static void setInteractive(bool interactive);
  // Queues a typed code; sent in the next cycle. Safe from any thread.
  static void typeCode(short code);

private:
  void send(short code, const char* why);

  RTC::TimedShort m_codes;
  RTC::InPort<RTC::TimedShort> m_codesIn;
  RTC::TimedShort m_command;
  RTC::OutPort<RTC::TimedShort> m_commandOut;

  bool m_started;
  bool m_sentOnce;
  std::chrono::steady_clock::time_point m_lastStart;

  static bool s_interactive;
  static std::mutex s_typedLock;
  static std::deque<short> s_typed;
};

extern "C"
{
  void OperatorConsoleInit(RTC::Manager* manager);
}

#endif // OPERATOR_CONSOLE_H
