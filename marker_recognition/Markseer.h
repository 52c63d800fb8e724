// Marker recognition manager: takes marker poses from the detector, sorts a
// four-marker sample by identifier and reports which marker set it shows.
#ifndef MARKSEER_H
#define MARKSEER_H

#include <ArUco.hh>
#include <rtm/idl/BasicDataTypeSkel.h>
#include <rtm/idl/ExtendedDataTypesSkel.h>

#include <rtm/Manager.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

// Polls for a new pose sample on each execution and sends command 0 when there is none. A readable
// sample is used only if it has exactly four identifiers. The first one decides: 1 to 4 sorts the
// sample into slots, 5 to 8 resends the stored result.
class Markseer
  : public RTC::DataFlowComponentBase
{
public:
  explicit Markseer(RTC::Manager* manager);
  virtual ~Markseer();

  virtual RTC::ReturnCode_t onInitialize();
  virtual RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id);
  virtual RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id);
  virtual RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id);

protected:
  arUco::arUcoPose3D m_aruco_data_in;
  RTC::InPort<arUco::arUcoPose3D> m_aruco_data_inIn;
  RTC::TimedShort m_command_in;
  RTC::InPort<RTC::TimedShort> m_command_inIn;

  // Kept between calls: identifier 3 fills slot 2, and set 2 sends these slots as they stand,
  // zeros before the first sort.
  arUco::arUcoPose3D m_aruco_data_out;
  RTC::OutPort<arUco::arUcoPose3D> m_aruco_data_outOut;
  RTC::TimedShort m_command_out;
  RTC::OutPort<RTC::TimedShort> m_command_outOut;
  RTC::TimedLong m_marker_id;
  RTC::OutPort<RTC::TimedLong> m_marker_idOut;

private:
  void report(CORBA::Long marker_set);
};

extern "C"
{
  DLL_EXPORT void MarkseerInit(RTC::Manager* manager);
}

#endif // MARKSEER_H
