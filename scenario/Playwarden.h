// Scenario manager: starts the arm work when the operator's start code meets
// a marker report, sends the base out when the arm work ends, relays progress
// to the operator GUI and sends the base back on the operator's word.
#ifndef PLAYWARDEN_H
#define PLAYWARDEN_H

#include <rtm/idl/BasicDataTypeSkel.h>
#include <rtm/idl/ExtendedDataTypesSkel.h>

#include <rtm/Manager.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

static const char* playwarden_spec[] =
  {
    "implementation_id", "Playwarden",
    "type_name",         "Playwarden",
    "description",       "ModuleDescription",
    "version",           "1.0.0",
    "vendor",            "VenderName",
    "category",          "Category",
    "activity_type",     "PERIODIC",
    "kind",              "DataFlowComponent",
    "max_instance",      "1",
    "language",          "C++",
    "lang_type",         "compile",
    ""
  };

class Playwarden
  : public RTC::DataFlowComponentBase
{
public:
  explicit Playwarden(RTC::Manager* manager);
  virtual ~Playwarden();

  virtual RTC::ReturnCode_t onInitialize();
  virtual RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id);
  virtual RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id);
  virtual RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id);

protected:
  RTC::TimedShort m_rec_check;
  RTC::InPort<RTC::TimedShort> m_rec_checkIn;
  RTC::TimedShort m_arm_check;
  RTC::InPort<RTC::TimedShort> m_arm_checkIn;
  RTC::TimedShort m_mov_check;
  RTC::InPort<RTC::TimedShort> m_mov_checkIn;
  RTC::TimedShort m_GUI_input;
  RTC::InPort<RTC::TimedShort> m_GUI_inputIn;

  RTC::TimedShort m_rec_output;
  RTC::OutPort<RTC::TimedShort> m_rec_outputOut;
  RTC::TimedShort m_arm_output;
  RTC::OutPort<RTC::TimedShort> m_arm_outputOut;
  RTC::TimedShort m_mov_output;
  RTC::OutPort<RTC::TimedShort> m_mov_outputOut;
  RTC::TimedShort m_GUI_output;
  RTC::OutPort<RTC::TimedShort> m_GUI_outputOut;

private:
  void sendGui(CORBA::Short code);
  void awaitOperator();
};

extern "C"
{
  DLL_EXPORT void PlaywardenInit(RTC::Manager* manager);
}

#endif // PLAYWARDEN_H
