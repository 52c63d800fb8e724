// Stand-in for the marker detector at the system's edge: publishes one
// four-marker pose sample every cycle of its periodic execution context, so
// the sample rate is the configured execution rate.
//
// Its InPort seen_set takes what a reader downstream reports as the marker
// set (Markseer's marker_id). After each change of the published set it
// prints how many reports still carried the previous set before the new one
// came back: counted here, in arrival order, it shows how stale the reader's
// input is without comparing clocks of two processes.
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
  void countReports();

  // 1: identifiers 3, 1, 4, 2 (first one in 1..4); 2: 7, 5, 8, 6 (in 5..8).
  int m_marker_set;
  int m_reported_set;
  int m_published_set;  // 0 before the first sample
  int m_awaited_set;    // the set whose first report back is awaited, or 0
  int m_stale_reports;  // reports of another set since it was first published
  arUco::arUcoPose3D m_poses;
  RTC::OutPort<arUco::arUcoPose3D> m_posesOut;
  RTC::TimedLong m_seen;
  RTC::InPort<RTC::TimedLong> m_seenIn;
};

extern "C"
{
  void MarkerDetectorInit(RTC::Manager* manager);
}

#endif // MARKER_DETECTOR_H
