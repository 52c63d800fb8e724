// Stand-in for the marker detector at the system's edge: publishes one
// four-marker pose sample every cycle of its periodic execution context, so
// the sample rate is the configured execution rate.
#ifndef MARKER_DETECTOR_H
#define MARKER_DETECTOR_H

#include "ArUco.hh"

#include <rtm/idl/BasicDataTypeSkel.h>
#include <rtm/idl/ExtendedDataTypesSkel.h>
#include <rtm/Manager.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

class MarkerDetector : public RTC::DataFlowComponentBase
{
public:
  explicit MarkerDetector(RTC::Manager* manager);
  ~MarkerDetector() override;

  RTC::ReturnCode_t onInitialize() override;
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

private:
  // 1: identifiers 3, 1, 4, 2 (first one in 1..4); 2: 7, 5, 8, 6 (in 5..8).
  int m_marker_set;
  int m_reported_set;
  arUco::arUcoPose3D m_poses;
  RTC::OutPort<arUco::arUcoPose3D> m_posesOut;
};

extern "C"
{
  void MarkerDetectorInit(RTC::Manager* manager);
}

#endif // MARKER_DETECTOR_H
