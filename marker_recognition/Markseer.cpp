#include "Markseer.h"

#include <ComponentFrame.h>

#include <iostream>
#include <sstream>
#include <string>

// Component profile: key, value, ..., ended by an empty string.
static const char* markseer_spec[] =
  {
    "implementation_id", "Markseer",
    "type_name",         "Markseer",
    "description",       "ModuleDescription",
    "version",           "1.0.0",
    "vendor",            "Fennwick",
    "category",          "Category",
    "activity_type",     "PERIODIC",
    "kind",              "DataFlowComponent",
    "max_instance",      "1",
    "language",          "C++",
    "lang_type",         "compile",
    ""
  };

namespace
{
  const CORBA::ULong kMarkers = 4;

  bool inSetOne(CORBA::Long id) { return 1 <= id && id <= 4; }
  bool inSetTwo(CORBA::Long id) { return 5 <= id && id <= 8; }

  // Why a marker set 1 sample cannot be sorted into the four slots, or empty
  // when it can. Checked in full before anything is stored, so a bad sample
  // never leaves a half-sorted record behind.
  std::string sortFault(const arUco::arUcoPose3D& sample)
  {
    std::ostringstream why;
    for (CORBA::ULong i = 1; i < kMarkers; ++i)
    {
      if (!inSetOne(sample.ids[i]))
      {
        why << "identifier " << sample.ids[i] << " at index " << i << " is outside 1 to 4";
        return why.str();
      }
    }
    if (sample.rotations.length() < kMarkers)
    {
      why << sample.rotations.length() << " rotations for " << kMarkers << " markers";
    }
    else if (sample.translates.length() < kMarkers)
    {
      why << sample.translates.length() << " translations for " << kMarkers << " markers";
    }
    return why.str();
  }

  // Grows the slots to four; slots no sample has filled yet hold zeros.
  void growSlots(arUco::arUcoPose3D& out)
  {
    const CORBA::ULong ids = out.ids.length();
    out.ids.length(kMarkers);
    for (CORBA::ULong k = ids; k < kMarkers; ++k) out.ids[k] = 0;
    const CORBA::ULong rotations = out.rotations.length();
    out.rotations.length(kMarkers);
    for (CORBA::ULong k = rotations; k < kMarkers; ++k) out.rotations[k] = arUco::rotationMat();
    const CORBA::ULong translates = out.translates.length();
    out.translates.length(kMarkers);
    for (CORBA::ULong k = translates; k < kMarkers; ++k) out.translates[k] = RTC::Vector3D();
  }
}

// The records are value-initialised so that time stamps and unfilled slots
// go out as zeros rather than whatever the memory held.
Markseer::Markseer(RTC::Manager* manager)
  : RTC::DataFlowComponentBase(manager),
    m_aruco_data_in(),
    m_aruco_data_inIn("aruco_data_in", m_aruco_data_in),
    m_command_in(),
    m_command_inIn("command_in", m_command_in),
    m_aruco_data_out(),
    m_aruco_data_outOut("aruco_data_out", m_aruco_data_out),
    m_command_out(),
    m_command_outOut("command_out", m_command_out),
    m_marker_id(),
    m_marker_idOut("marker_id", m_marker_id)
{
}

Markseer::~Markseer()
{
}

RTC::ReturnCode_t Markseer::onInitialize()
{
  addInPort("aruco_data_in", m_aruco_data_inIn);
  addInPort("command_in", m_command_inIn);
  addOutPort("aruco_data_out", m_aruco_data_outOut);
  addOutPort("command_out", m_command_outOut);
  addOutPort("marker_id", m_marker_idOut);
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Markseer::onActivated(RTC::UniqueId /*ec_id*/)
{
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Markseer::onDeactivated(RTC::UniqueId /*ec_id*/)
{
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Markseer::onExecute(RTC::UniqueId /*ec_id*/)
{
  if (!m_aruco_data_inIn.isNew())
  {
    std::cout << "marker is nai :(" << std::endl;
    m_command_out.data = 0;
    m_command_outOut.write();
    return RTC::RTC_OK;
  }

  // A sample that cannot be read must not pass for a new one: the record
  // may still hold the previous sample.
  if (!m_aruco_data_inIn.read())
  {
    std::cout << "marker sample dropped: aruco_data_in gave no readable sample; waiting for the next sample"
              << std::endl;
    return RTC::RTC_OK;
  }
  const arUco::arUcoPose3D& sample = m_aruco_data_in;
  if (sample.ids.length() != kMarkers)
  {
    return RTC::RTC_OK;
  }

  growSlots(m_aruco_data_out);

  const CORBA::Long first = sample.ids[0];
  if (inSetOne(first))
  {
    const std::string fault = sortFault(sample);
    if (!fault.empty())
    {
      std::cout << "marker sample dropped: " << fault << "; waiting for the next sample" << std::endl;
      return RTC::RTC_OK;
    }
    for (CORBA::ULong i = 0; i < kMarkers; ++i)
    {
      const CORBA::ULong k = sample.ids[i] - 1;
      m_aruco_data_out.ids[k] = sample.ids[i];
      m_aruco_data_out.rotations[k] = sample.rotations[i];
      m_aruco_data_out.translates[k] = sample.translates[i];
    }
    report(1);
  }
  else if (inSetTwo(first))
  {
    // Set 2 repeats the last set 1 result unchanged.
    report(2);
  }
  return RTC::RTC_OK;
}

void Markseer::report(CORBA::Long marker_set)
{
  m_marker_id.data = marker_set;
  m_aruco_data_outOut.write();
  m_marker_idOut.write();
  std::cout << "marker is aru :)" << std::endl;
  m_command_out.data = 1;
  m_command_outOut.write();
}

extern "C"
{
  void MarkseerInit(RTC::Manager* manager)
  {
    registerComponentFactory<Markseer>(manager, markseer_spec);
  }
}
