/*
 * Plays a fixed table of arm commands, one row at a time, when a nonzero start code arrives.
 * Activation first sets the joint speed on all four arms; onExecute then polls the input port and,
 * on a start, walks the whole table inside that single callback, picking each row's arm through
 * middle(). Timing is open loop: the code never asks an arm whether it has arrived, so the waits
 * in the table are what separate one motion from the next. Replies are printed but do not alter
 * the sequence, whereas a CORBA exception ends it at once.
 */
#include "Pickwright.h"

#include <ComponentFrame.h>
#include <timescale/Sleep.h>

#include <iostream>

namespace
{
  enum Operation { MoveJoints, OpenGripper, CloseGripper };

  // One step of the script: the arm (01 to 04) whose Middle port is called,
  // the call, its joint targets in degrees (moves only), the wait after it
  // and the stage code written after the wait (0: none).
  struct Step
  {
    // Must be 1 to 4, the range that middle() maps to a consumer.
    int arm;
    Operation operation;
    // Gripper rows leave this as {}, which zero-fills it; the zeros are not sent, because only
    // MoveJoints reads the targets.
    double joints[4];
    unsigned long waitMs;
    // Since 0 means that nothing is written, 0 itself cannot be reported as a stage.
    CORBA::Short stage;
  };

  // A wait of 0 lets the next row follow as soon as the call returns, which is how arms move
  // together: rows 1 to 3 have no wait, so all four arms are sent to zero back to back and share
  // the 12000 ms of row 4. Shortening a wait lets the next command reach an arm that may still be
  // moving. The waits add up to 149000 ms, and the stage codes come out in the order 2, 3, 4, 1,
  // from rows 20, 34, 45 and 48.
  const Step kScript[] =
    {
      /*  1 */ {1, MoveJoints,   {0, 0, 0, 0},           0,     0},
      /*  2 */ {2, MoveJoints,   {0, 0, 0, 0},           0,     0},
      /*  3 */ {3, MoveJoints,   {0, 0, 0, 0},           0,     0},
      /*  4 */ {4, MoveJoints,   {0, 0, 0, 0},           12000, 0},
      /*  5 */ {1, OpenGripper,  {},                     0,     0},
      /*  6 */ {2, OpenGripper,  {},                     0,     0},
      /*  7 */ {3, OpenGripper,  {},                     0,     0},
      /*  8 */ {4, CloseGripper, {},                     0,     0},
      /*  9 */ {4, MoveJoints,   {-100, -25, -49, -82},  5000,  0},
      /* 10 */ {4, MoveJoints,   {-95, -41, -53, -77},   5000,  0},
      /* 11 */ {1, MoveJoints,   {13, -16, 115, 79},     0,     0},
      /* 12 */ {2, MoveJoints,   {-18, -18, 115, 81},    10000, 0},
      /* 13 */ {1, CloseGripper, {},                     0,     0},
      /* 14 */ {2, CloseGripper, {},                     5000,  0},
      /* 15 */ {1, MoveJoints,   {1, -20, 94, 67},       0,     0},
      /* 16 */ {2, MoveJoints,   {-1, -20, 94, 67},      5000,  0},
      /* 17 */ {1, MoveJoints,   {1, 50, 73, -20},       0,     0},
      /* 18 */ {2, MoveJoints,   {-1, 50, 73, -20},      7000,  0},
      /* 19 */ {1, OpenGripper,  {},                     0,     0},
      /* 20 */ {2, OpenGripper,  {},                     5000,  2},
      /* 21 */ {4, MoveJoints,   {0, 0, 0, 0},           3000,  0},
      /* 22 */ {1, MoveJoints,   {0, 0, 0, 0},           0,     0},
      /* 23 */ {2, MoveJoints,   {0, 0, 0, 0},           0,     0},
      /* 24 */ {3, MoveJoints,   {0, 0, 0, 0},           5000,  0},
      /* 25 */ {4, CloseGripper, {},                     3000,  0},
      /* 26 */ {4, MoveJoints,   {-109, 53, -116, -96},  5000,  0},
      /* 27 */ {4, MoveJoints,   {-109, 51, -140, -75},  5000,  0},
      /* 28 */ {4, MoveJoints,   {-110, 0, -102, -78},   3000,  0},
      /* 29 */ {1, MoveJoints,   {8, 52, 4, 87},         5000,  0},
      /* 30 */ {1, MoveJoints,   {8, 69, 6, 87},         5000,  0},
      /* 31 */ {1, CloseGripper, {},                     3000,  0},
      /* 32 */ {1, MoveJoints,   {8, 5, 90, 11},         3000,  0},
      /* 33 */ {1, MoveJoints,   {29, 26, 60, 6},        5000,  0},
      /* 34 */ {1, MoveJoints,   {42, 87, 0, 3},         7000,  3},
      /* 35 */ {4, MoveJoints,   {-113, 69, -136, -76},  3000,  0},
      /* 36 */ {4, MoveJoints,   {0, 0, 0, 0},           5000,  0},
      /* 37 */ {1, OpenGripper,  {},                     0,     0},
      /* 38 */ {1, MoveJoints,   {0, 0, 0, 0},           5000,  0},
      /* 39 */ {2, MoveJoints,   {0, 0, 0, 0},           0,     0},
      /* 40 */ {3, MoveJoints,   {0, 0, 0, 0},           0,     0},
      /* 41 */ {4, MoveJoints,   {0, 0, 0, 0},           3000,  0},
      /* 42 */ {3, MoveJoints,   {-75, 54, 2, 11},       3000,  0},
      /* 43 */ {3, MoveJoints,   {-79, 63, 19, 59},      3000,  0},
      /* 44 */ {3, CloseGripper, {},                     3000,  0},
      /* 45 */ {3, MoveJoints,   {-67, 26, 19, 60},      3000,  4},
      /* 46 */ {3, MoveJoints,   {-91, 14, 68, 0},       5000,  0},
      /* 47 */ {3, MoveJoints,   {-147, 39, 62, -4},     5000,  0},
      /* 48 */ {3, OpenGripper,  {},                     5000,  1},
    };

  // Has to equal the size of Step::joints, because the copy loop in onExecute uses it as the bound
  // for both the table row and the sequence.
  const CORBA::ULong kJoints = 4;
  const JARA_ARM::ULONG kJointSpeedPercent = 13;

  // A refused call is reported and the script goes on; an opening is
  // reported by its comment alone.
  void reportIfError(Operation operation, const JARA_ARM::RETURN_ID& result)
  {
    // An id of 0 counts as accepted; every other value is printed.
    if (result.id == 0)
    {
      return;
    }
    if (operation == MoveJoints)
    {
      std::cout << "movePTPJointAbs ERROR" << std::endl;
    }
    else if (operation == CloseGripper)
    {
      std::cout << "closeGripper ERROR" << std::endl;
    }
    std::cout << result.comment.in() << std::endl;
    std::cout << std::endl;
  }
}

// Each data port is bound to the variable initialized just before it, so read() fills that
// variable and write() sends it.
Pickwright::Pickwright(RTC::Manager* manager)
  : RTC::DataFlowComponentBase(manager),
    m_scenario_input(),
    m_scenario_inputIn("scenario_input", m_scenario_input),
    m_arcopose(),
    m_arcoposeIn("arcopose", m_arcopose),
    m_scenario_output(),
    m_scenario_outputOut("scenario_output", m_scenario_output),
    m_arm01_CommonPort("arm01_Common"),
    m_arm01_MiddlePort("arm01_Middle"),
    m_arm02_CommonPort("arm02_Common"),
    m_arm02_MiddlePort("arm02_Middle"),
    m_arm03_CommonPort("arm03_Common"),
    m_arm03_MiddlePort("arm03_Middle"),
    m_arm04_CommonPort("arm04_Common"),
    m_arm04_MiddlePort("arm04_Middle")
{
}

Pickwright::~Pickwright()
{
}

RTC::ReturnCode_t Pickwright::onInitialize()
{
  addInPort("scenario_input", m_scenario_inputIn);
  addInPort("arcopose", m_arcoposeIn);
  addOutPort("scenario_output", m_scenario_outputOut);

  // The instance and type names are what a connection uses to match this consumer with the
  // provider on the controller's port, so they must agree with the names registered there. The
  // consumer has no arm to call until the port is connected.
  m_arm01_CommonPort.registerConsumer("ManipulatorCommonInterface_Common",
                                      "JARA_ARM::ManipulatorCommonInterface_Common", m_arm01_Common);
  m_arm01_MiddlePort.registerConsumer("ManipulatorCommonInterface_Middle",
                                      "JARA_ARM::ManipulatorCommonInterface_Middle", m_arm01_Middle);
  m_arm02_CommonPort.registerConsumer("ManipulatorCommonInterface_Common",
                                      "JARA_ARM::ManipulatorCommonInterface_Common", m_arm02_Common);
  m_arm02_MiddlePort.registerConsumer("ManipulatorCommonInterface_Middle",
                                      "JARA_ARM::ManipulatorCommonInterface_Middle", m_arm02_Middle);
  m_arm03_CommonPort.registerConsumer("ManipulatorCommonInterface_Common",
                                      "JARA_ARM::ManipulatorCommonInterface_Common", m_arm03_Common);
  m_arm03_MiddlePort.registerConsumer("ManipulatorCommonInterface_Middle",
                                      "JARA_ARM::ManipulatorCommonInterface_Middle", m_arm03_Middle);
  m_arm04_CommonPort.registerConsumer("ManipulatorCommonInterface_Common",
                                      "JARA_ARM::ManipulatorCommonInterface_Common", m_arm04_Common);
  m_arm04_MiddlePort.registerConsumer("ManipulatorCommonInterface_Middle",
                                      "JARA_ARM::ManipulatorCommonInterface_Middle", m_arm04_Middle);

  // The ports are added after their consumers are registered, so each one is published with its
  // interface already in its profile.
  addPort(m_arm01_CommonPort);
  addPort(m_arm01_MiddlePort);
  addPort(m_arm02_CommonPort);
  addPort(m_arm02_MiddlePort);
  addPort(m_arm03_CommonPort);
  addPort(m_arm03_MiddlePort);
  addPort(m_arm04_CommonPort);
  addPort(m_arm04_MiddlePort);

  return RTC::RTC_OK;
}

// Returns the member itself, not a copy, so calls go through the consumer that the port connection
// fills in. Anything other than 1, 2 or 3 selects arm 04.
RTC::CorbaConsumer<JARA_ARM::ManipulatorCommonInterface_Middle>& Pickwright::middle(int arm)
{
  switch (arm)
  {
  case 1: return m_arm01_Middle;
  case 2: return m_arm02_Middle;
  case 3: return m_arm03_Middle;
  default: return m_arm04_Middle;
  }
}

// A remote call that raises (no connection, controller unreachable) leaves
// the callback: the runtime takes the component to its Error state.
RTC::ReturnCode_t Pickwright::onActivated(RTC::UniqueId /*ec_id*/)
{
  Sleep(1000);
  // Runs before any script can start, so every move is made at this speed. An exception from one
  // arm leaves the later ones unset and ends activation.
  for (int arm = 1; arm <= 4; ++arm)
  {
    // The _var owns the reply and frees it on each pass; its id is not examined, so a refusal does
    // not stop activation.
    JARA_ARM::RETURN_ID_var ignored = middle(arm)->setSpeedJoint(kJointSpeedPercent);
  }
  Sleep(2000);
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Pickwright::onDeactivated(RTC::UniqueId /*ec_id*/)
{
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Pickwright::onExecute(RTC::UniqueId /*ec_id*/)
{
  // Each cycle starts from nothing, so a sample read once never runs twice.
  m_scenario_input.data = 0;
  CORBA::Short start = 0;
  // Without new data the start code stays 0 and the cycle ends below; any nonzero value, negative
  // ones included, starts the script.
  if (m_scenario_inputIn.isNew())
  {
    m_scenario_inputIn.read();
    start = m_scenario_input.data;
  }
  if (start == 0)
  {
    return RTC::RTC_OK;
  }

  std::cout << "start arm" << std::endl;

  JARA_ARM::JointPos joints;
  joints.length(kJoints);
  // The callback does not return until the last row is done, so the start port is not read again
  // during a run.
  for (const Step& step : kScript)
  {
    RTC::CorbaConsumer<JARA_ARM::ManipulatorCommonInterface_Middle>& arm = middle(step.arm);
    switch (step.operation)
    {
    case MoveJoints:
      for (CORBA::ULong j = 0; j < kJoints; ++j)
      {
        // All four elements are overwritten for every move, so reusing one sequence carries
        // nothing over from the previous row.
        joints[j] = step.joints[j];
      }
      // Assigning to the _var releases the previous reply and takes ownership of the new one.
      m_lastResult = arm->movePTPJointAbs(joints);
      break;
    case OpenGripper:
      m_lastResult = arm->openGripper();
      break;
    case CloseGripper:
      m_lastResult = arm->closeGripper();
      break;
    }
    // in() only lends the reply; m_lastResult still owns it.
    reportIfError(step.operation, m_lastResult.in());
    if (step.waitMs != 0)
    {
      // The wait and the stage code below follow a refused call as well, so a stage says that the
      // script got this far, not that its moves succeeded.
      Sleep(step.waitMs);
    }
    if (step.stage != 0)
    {
      // Written after the wait, so row 20 reports stage 2 only once its 5000 ms have passed.
      m_scenario_output.data = step.stage;
      m_scenario_outputOut.write();
    }
  }
  return RTC::RTC_OK;
}

extern "C"
{
  // C linkage keeps the name unmangled, so a manager loading the module can find it by name.
  void PickwrightInit(RTC::Manager* manager)
  {
    registerComponentFactory<Pickwright>(manager, pickwright_spec);
  }
}
