// Lifecycle of the arm controller: all work on the arm happens in the
// servants; activation opens the device and switches the servos on,
// deactivation switches them off and closes the device.
#include "Limb.h"

#include <iostream>

#include "ComponentFrame.h"
#include "Craneplus.h"

ARM_TYPE::ARM_TYPE(RTC::Manager* manager)
  : RTC::DataFlowComponentBase(manager),
    m_port_name(),
    m_ManipulatorCommonInterface_CommonPort("ManipulatorCommonInterface_Common"),
    m_ManipulatorCommonInterface_MiddlePort("ManipulatorCommonInterface_Middle"),
    m_ManipulatorCommonInterface_Common(),
    m_ManipulatorCommonInterface_Middle()
{
}

ARM_TYPE::~ARM_TYPE()
{
}

RTC::ReturnCode_t ARM_TYPE::onInitialize()
{
  m_ManipulatorCommonInterface_CommonPort.registerProvider(
    "ManipulatorCommonInterface_Common", "JARA_ARM::ManipulatorCommonInterface_Common",
    m_ManipulatorCommonInterface_Common);
  m_ManipulatorCommonInterface_MiddlePort.registerProvider(
    "ManipulatorCommonInterface_Middle", "JARA_ARM::ManipulatorCommonInterface_Middle",
    m_ManipulatorCommonInterface_Middle);
  addPort(m_ManipulatorCommonInterface_CommonPort);
  addPort(m_ManipulatorCommonInterface_MiddlePort);
  bindParameter("port_name", m_port_name, ARM_DEVICE);
  return RTC::RTC_OK;
}

RTC::ReturnCode_t ARM_TYPE::onActivated(RTC::UniqueId /*ec_id*/)
{
  // Service calls may come in at any moment: keep them off the bus meanwhile.
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  if (crane.OpenCOMDevice(m_port_name.c_str()) == 0)
  {
    std::cout << "OpenCOMDevice Error!" << std::endl;
  }
  crane.initArm();
  std::cout << "initArm" << std::endl;
  std::cout << "Servo ON" << std::endl << std::endl;
  crane.ServoOnOff(1);
  return RTC::RTC_OK;
}

RTC::ReturnCode_t ARM_TYPE::onDeactivated(RTC::UniqueId /*ec_id*/)
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  crane.ServoOnOff(0);
  crane.CloseCOMDevice();
  return RTC::RTC_OK;
}

RTC::ReturnCode_t ARM_TYPE::onExecute(RTC::UniqueId /*ec_id*/)
{
  return RTC::RTC_OK;
}

extern "C"
{
  void ARM_INIT(RTC::Manager* manager)
  {
    registerComponentFactory<ARM_TYPE>(manager, limb_spec);
  }
}
