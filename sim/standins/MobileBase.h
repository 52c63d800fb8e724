// Stand-in for the mobile base at the system's edge: prints every velocity
// command it receives, with the time it arrived and the sample's own stamp.
#ifndef MOBILE_BASE_H
#define MOBILE_BASE_H

#include <rtm/idl/BasicDataTypeSkel.h>
#include <rtm/idl/ExtendedDataTypesSkel.h>
#include <rtm/Manager.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

class MobileBase : public RTC::DataFlowComponentBase
{
public:
  explicit MobileBase(RTC::Manager* manager);
  ~MobileBase() override;

  RTC::ReturnCode_t onInitialize() override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

private:
  RTC::TimedVelocity2D m_velocity;
  RTC::InPort<RTC::TimedVelocity2D> m_velocityIn;
};

extern "C"
{
  void MobileBaseInit(RTC::Manager* manager);
}

#endif // MOBILE_BASE_H
