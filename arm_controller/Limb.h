// Arm controller of one CRANE+ arm: provides the Common and Middle
// manipulator services and switches the arm on and off with the component's
// activation. One source serves every arm: the build fixes the type name
// (ARM_TYPE, also the class name) and the default serial device (ARM_DEVICE).
#ifndef LIMB_H
#define LIMB_H

#include "ManipulatorCommonInterface_CommonSVC_impl.h"
#include "ManipulatorCommonInterface_MiddleLevelSVC_impl.h"
#include <rtm/idl/BasicDataTypeSkel.h>
#include <rtm/idl/ExtendedDataTypesSkel.h>

#include <rtm/Manager.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

#include <string>

#if !defined(ARM_TYPE) || !defined(ARM_DEVICE)
#error "the build names the arm: ARM_TYPE (type and class name) and ARM_DEVICE (default serial device)"
#endif

#define ARM_JOIN2(a, b) a##b
#define ARM_JOIN(a, b) ARM_JOIN2(a, b)
#define ARM_TEXT2(a) #a
#define ARM_TEXT(a) ARM_TEXT2(a)
#define ARM_INIT ARM_JOIN(ARM_TYPE, Init)

static const char* limb_spec[] =
  {
    "implementation_id", ARM_TEXT(ARM_TYPE),
    "type_name",         ARM_TEXT(ARM_TYPE),
    "description",       ARM_TEXT(ARM_TYPE),
    "version",           "1.0.0",
    "vendor",            "Fennwick",
    "category",          "Category",
    "activity_type",     "PERIODIC",
    "kind",              "DataFlowComponent",
    "max_instance",      "1",
    "language",          "C++",
    "lang_type",         "compile",
    "conf.default.port_name", ARM_DEVICE,
    "conf.__widget__.port_name", "text",
    "conf.__type__.port_name", "string",
    ""
  };

class ARM_TYPE
  : public RTC::DataFlowComponentBase
{
public:
  explicit ARM_TYPE(RTC::Manager* manager);
  virtual ~ARM_TYPE();

  virtual RTC::ReturnCode_t onInitialize();
  virtual RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id);
  virtual RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id);
  virtual RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id);

protected:
  std::string m_port_name;

  RTC::CorbaPort m_ManipulatorCommonInterface_CommonPort;
  RTC::CorbaPort m_ManipulatorCommonInterface_MiddlePort;

  JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl m_ManipulatorCommonInterface_Common;
  JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl m_ManipulatorCommonInterface_Middle;
};

extern "C"
{
  DLL_EXPORT void ARM_INIT(RTC::Manager* manager);
}

#endif // LIMB_H
