// Motion manager: turns go and return codes into the mobile base's two timed
// trips of velocity commands and reports each trip's progress.
#ifndef ROAM_KEEPER_H
#define ROAM_KEEPER_H

#include <rtm/idl/BasicDataTypeSkel.h>
#include <rtm/idl/ExtendedDataTypesSkel.h>

#include <rtm/Manager.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

// Describes and declares a periodic component that polls an identifier and a move code. Code 1
// plays the outbound trip only from the base, and code 2 the return only when out. Each trip holds
// the execution callback for about 10 seconds of sleeps, then zero velocity is sent.
static const char* roam_keeper_spec[] =
  {
    "implementation_id", "roam_keeper",
    "type_name",         "roam_keeper",
    "description",       "ModuleDescription",
    "version",           "1.0.0",
    "vendor",            "Tarnholt",
    "category",          "motio",
    "activity_type",     "PERIODIC",
    "kind",              "DataFlowComponent",
    "max_instance",      "1",
    "language",          "C++",
    "lang_type",         "compile",
    "conf.default.vx_value", "1",
    "conf.default.va_value", "1",
    "conf.__widget__.vx_value", "text",
    "conf.__widget__.va_value", "text",
    "conf.__type__.vx_value", "double",
    "conf.__type__.va_value", "double",
    ""
  };

class roam_keeper
  : public RTC::DataFlowComponentBase
{
public:
  explicit roam_keeper(RTC::Manager* manager);
  virtual ~roam_keeper();

  virtual RTC::ReturnCode_t onInitialize();
  virtual RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id);
  virtual RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id);
  virtual RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id);

protected:
  // Bound for the deployment tools; the trips are fixed and never read them.
  double m_vx_value;
  double m_va_value;

  RTC::TimedShort m_move_input;
  RTC::InPort<RTC::TimedShort> m_move_inputIn;
  // Identifier 1 turns the outbound legs at -0.3, 2 at 0.3. The sign is fixed at departure, so one
  // arriving while out cannot alter the return.
  RTC::TimedLong m_id;
  RTC::InPort<RTC::TimedLong> m_idIn;

  RTC::TimedShort m_move_status;
  RTC::OutPort<RTC::TimedShort> m_move_statusOut;
  RTC::TimedVelocity2D m_target_velocity;
  RTC::OutPort<RTC::TimedVelocity2D> m_target_velocityOut;

private:
  // Going back, the last outbound leg, -0.1 for 2000 ms, is played first as 0.1.
  void playTrip(bool back);
  void sendVelocity(double vx, double va);
  // Sends 2 on departure, 1 on arrival and 3 once back.
  void sendStatus(CORBA::Short status);
};

extern "C"
{
  DLL_EXPORT void roam_keeperInit(RTC::Manager* manager);
}

#endif // ROAM_KEEPER_H
