// Arm task manager: on a start code plays the pick-and-place script on four
// arm controllers and reports the script's stages.
#ifndef PICKWRIGHT_H
#define PICKWRIGHT_H

#include <ArUco.hh>
#include <ManipulatorCommonInterface_Common.hh>
#include <ManipulatorCommonInterface_MiddleLevel.hh>
#include <rtm/idl/BasicDataTypeSkel.h>
#include <rtm/idl/ExtendedDataTypesSkel.h>

#include <rtm/Manager.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/CorbaPort.h>
#include <rtm/CorbaConsumer.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

// Declares a periodic component that listens for a start code, drives four arm controllers over
// CORBA and sends stage codes back. The profile array describes it to the manager, and
// PickwrightInit registers the factory built from that profile. Each arm has two service ports
// with one consumer apiece; onInitialize ties them together, after which the callbacks reach the
// arms through middle(). The implementation_id must match the component type name, because the
// stand-alone program creates the component by that name.
static const char* pickwright_spec[] =
  {
    "implementation_id", "Pickwright",
    "type_name",         "Pickwright",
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

class Pickwright
  : public RTC::DataFlowComponentBase
{
public:
  explicit Pickwright(RTC::Manager* manager);
  virtual ~Pickwright();

  virtual RTC::ReturnCode_t onInitialize();
  virtual RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id);
  virtual RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id);
  virtual RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id);

protected:
  // Each value is declared before the port that refers to it; members are constructed in
  // declaration order, so the port never binds to an unconstructed variable.
  RTC::TimedShort m_scenario_input;
  RTC::InPort<RTC::TimedShort> m_scenario_inputIn;
  arUco::arUcoPose3D m_arcopose;
  RTC::InPort<arUco::arUcoPose3D> m_arcoposeIn;

  RTC::TimedShort m_scenario_output;
  RTC::OutPort<RTC::TimedShort> m_scenario_outputOut;

  RTC::CorbaPort m_arm01_CommonPort;
  RTC::CorbaPort m_arm01_MiddlePort;
  RTC::CorbaPort m_arm02_CommonPort;
  RTC::CorbaPort m_arm02_MiddlePort;
  RTC::CorbaPort m_arm03_CommonPort;
  RTC::CorbaPort m_arm03_MiddlePort;
  RTC::CorbaPort m_arm04_CommonPort;
  RTC::CorbaPort m_arm04_MiddlePort;

  // These are members because the ports keep references to them after registerConsumer, so they
  // must live as long as the component.
  RTC::CorbaConsumer<JARA_ARM::ManipulatorCommonInterface_Common> m_arm01_Common;
  RTC::CorbaConsumer<JARA_ARM::ManipulatorCommonInterface_Middle> m_arm01_Middle;
  RTC::CorbaConsumer<JARA_ARM::ManipulatorCommonInterface_Common> m_arm02_Common;
  RTC::CorbaConsumer<JARA_ARM::ManipulatorCommonInterface_Middle> m_arm02_Middle;
  RTC::CorbaConsumer<JARA_ARM::ManipulatorCommonInterface_Common> m_arm03_Common;
  RTC::CorbaConsumer<JARA_ARM::ManipulatorCommonInterface_Middle> m_arm03_Middle;
  RTC::CorbaConsumer<JARA_ARM::ManipulatorCommonInterface_Common> m_arm04_Common;
  RTC::CorbaConsumer<JARA_ARM::ManipulatorCommonInterface_Middle> m_arm04_Middle;

  // The result of the script's latest arm call, kept until the next one.
  JARA_ARM::RETURN_ID_var m_lastResult;

private:
  RTC::CorbaConsumer<JARA_ARM::ManipulatorCommonInterface_Middle>& middle(int arm);
};

extern "C"
{
  // The name must stay the component type followed by Init: the stand-alone program assembles it
  // by token pasting.
  DLL_EXPORT void PickwrightInit(RTC::Manager* manager);
}

#endif // PICKWRIGHT_H
