/*
 * Publishes a fixed four-marker scene each cycle and measures how long a reader keeps reporting
 * the previous marker set. Each onExecute settles which set to publish, drains the incoming
 * reports, starts a new wait if the set changed, and only then writes the sample. The wait lives
 * in m_awaited_set and m_stale_reports, which onExecute starts and countReports ends.
 */
#include "MarkerDetector.h"

#include "ComponentFrame.h"
#include "StandinProfile.h"

#include <chrono>
#include <iostream>

namespace
{
  const CORBA::Long kSetOneIds[4] = {3, 1, 4, 2};
  const CORBA::Long kSetTwoIds[4] = {7, 5, 8, 6};

  // A plausible scene: marker k lies k * 5 cm to the right, 40 cm ahead,
  // facing the camera.
  void fillScene(arUco::arUcoPose3D& poses, const CORBA::Long* ids)
  {
    // The sequences must be given their length before their elements are indexed.
    poses.ids.length(4);
    poses.rotations.length(4);
    poses.translates.length(4);
    for (CORBA::ULong i = 0; i < 4; ++i)
    {
      poses.ids[i] = ids[i];
      arUco::rotationMat& r = poses.rotations[i];
      r.R11 = 1.0; r.R12 = 0.0; r.R13 = 0.0;
      r.R21 = 0.0; r.R22 = 1.0; r.R23 = 0.0;
      r.R31 = 0.0; r.R32 = 0.0; r.R33 = 1.0;
      // The offset follows the identifier, not the index: marker 3 comes first in set one and lies
      // at 0.15 m.
      poses.translates[i].x = 0.05 * ids[i];
      poses.translates[i].y = 0.02;
      poses.translates[i].z = 0.40;
    }
  }

  // Splits the time since the epoch into whole seconds and the remaining nanoseconds: 1.5 s
  // becomes 1 and 500000000.
  void stampNow(RTC::Time& tm)
  {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    tm.sec = static_cast<CORBA::ULong>(ns / 1000000000);
    tm.nsec = static_cast<CORBA::ULong>(ns % 1000000000);
  }
} // namespace

MarkerDetector::MarkerDetector(RTC::Manager* manager)
  : RTC::DataFlowComponentBase(manager),
    m_marker_set(1),
    m_reported_set(0),
    m_published_set(0),
    m_awaited_set(0),
    m_stale_reports(0),
    m_posesOut("poses", m_poses),
    m_seen(),
    m_seenIn("seen_set", m_seen)
{
}

MarkerDetector::~MarkerDetector()
{
}

RTC::ReturnCode_t MarkerDetector::onInitialize()
{
  addOutPort("poses", m_posesOut);
  addInPort("seen_set", m_seenIn);
  bindParameter("marker_set", m_marker_set, "1");
  return RTC::RTC_OK;
}

// Zero matches neither set, so the first cycle after each activation counts as a change and starts
// a new wait.
RTC::ReturnCode_t MarkerDetector::onActivated(RTC::UniqueId)
{
  m_reported_set = 0;
  m_published_set = 0;
  m_awaited_set = 0;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t MarkerDetector::onExecute(RTC::UniqueId)
{
  // The fallback changes only this copy. With marker_set 5, m_reported_set keeps the 5, so later
  // cycles publish set 1 without repeating the message.
  int set = m_marker_set;
  if (set != 1 && set != 2)
  {
    if (m_reported_set != set)
    {
      std::cout << "marker_set " << set << " is neither 1 nor 2: publishing marker set 1" << std::endl;
      m_reported_set = set;
    }
    set = 1;
  }
  else if (m_reported_set != set)
  {
    std::cout << "publishing marker set " << set << std::endl;
    m_reported_set = set;
  }
  // Reports that came before this cycle's sample are taken first, so none
  // of them counts as coming after a change made here.
  countReports();
  // Compares the set really published, so going from 1 to an invalid value starts no new wait. A
  // change during a wait replaces it and restarts the count.
  if (set != m_published_set)
  {
    m_published_set = set;
    m_awaited_set = set;
    m_stale_reports = 0;
  }
  fillScene(m_poses, set == 2 ? kSetTwoIds : kSetOneIds);
  stampNow(m_poses.tm);
  m_posesOut.write();
  return RTC::RTC_OK;
}

void MarkerDetector::countReports()
{
  while (m_seenIn.isNew())
  {
    // Reports are read even when none is awaited, so that old ones do not pile up and count
    // against the next change.
    if (!m_seenIn.read() || m_awaited_set == 0)
    {
      continue;
    }
    // While 2 is awaited, the reports 1, 1, 2 print a count of 2.
    if (m_seen.data != m_awaited_set)
    {
      ++m_stale_reports;
      continue;
    }
    std::cout << "marker set " << m_awaited_set << " reported back after " << m_stale_reports
              << " report" << (m_stale_reports == 1 ? "" : "s") << " of the previous set" << std::endl;
    m_awaited_set = 0;
  }
}

extern "C"
{
  void MarkerDetectorInit(RTC::Manager* manager)
  {
    // Static, so the array behind profile.data() outlives this call.
    static std::vector<const char*> profile =
        standin::profile("MarkerDetector", "Publishes four-marker poses of a fixed scene",
                         {"conf.default.marker_set",     "1",
                          "conf.__widget__.marker_set",  "text",
                          "conf.__type__.marker_set",    "int"});
    registerComponentFactory<MarkerDetector>(manager, profile.data());
  }
}
