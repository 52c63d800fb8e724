// Common manipulator service of the CRANE+ arm.
#include "ManipulatorCommonInterface_CommonSVC_impl.h"

#include <iostream>

#include "Craneplus.h"
#include "ServiceReplies.h"

JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl::JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl()
{
}

JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl::~JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl()
{
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl::clearAlarms()
{
  return notImplemented("ClearAlarms");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl::getActiveAlarm(JARA_ARM::AlarmSeq_out alarms)
{
  // CORBA requires a valid sequence in a variable-length out parameter even when the reply reports
  // no success, so it is filled before notImplemented is returned.
  alarms = new JARA_ARM::AlarmSeq;
  alarms->length(3);
  for (CORBA::ULong i = 0; i < 3; ++i)
  {
    (*alarms)[i].code = 0;
    (*alarms)[i].type = JARA_ARM::FAULT;
    (*alarms)[i].description = CORBA::string_dup("");
  }
  return notImplemented("GetActiveAlarm");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl::getFeedbackPosJoint(JARA_ARM::JointPos_out pos)
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "GetFeedbackPosJoint" << std::endl;
  pos = new JARA_ARM::JointPos;
  pos->length(4);
  double joint[4];
  // Exchanges packets with all five servos, the gripper included, though four angles are returned.
  // The lock taken above keeps another caller's packets out until the values are copied and
  // printed.
  crane.getCRANEJointdata(joint);
  for (CORBA::ULong i = 0; i < 4; ++i)
  {
    (*pos)[i] = joint[i];
    std::cout << "pos[" << i << "] = " << (*pos)[i] << "[°]" << std::endl;
  }
  return success();
}

// The values are constants and the arm is not asked, so this takes no bus lock.
JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl::getManipInfo(JARA_ARM::ManipInfo_out mInfo)
{
  std::cout << "GetManipInfo" << std::endl;
  mInfo = new JARA_ARM::ManipInfo;
  // The string member takes over the copy made by string_dup and frees it later; a bare literal
  // must not be handed over as owned memory.
  mInfo->manufactur = CORBA::string_dup("Hardware：RT CORPORATION  Software：Orrindale");
  mInfo->type = CORBA::string_dup("CRANE+");
  // Counts the joints that carry the tool; the gripper servo is reported through isGripper
  // instead.
  mInfo->axisNum = 4;
  mInfo->cmdCycle = 30;
  mInfo->isGripper = true;
  std::cout << " manufactur : " << mInfo->manufactur.in() << std::endl;
  std::cout << " type       : " << mInfo->type.in() << std::endl;
  std::cout << " axisNum    : " << mInfo->axisNum << std::endl;
  std::cout << " cmdCycle   : " << mInfo->cmdCycle << std::endl;
  // CORBA::Boolean is a character type: print the digit.
  std::cout << " isGripper  : " << (mInfo->isGripper ? 1 : 0) << std::endl;
  return success();
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl::getSoftLimitJoint(JARA_ARM::LimitSeq_out softLimit)
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "getSoftLimitJoint" << std::endl;
  softLimit = new JARA_ARM::LimitSeq;
  softLimit->length(4);
  JLimit limit;
  // Takes one copy under the lock, so the printed and the returned limits agree. They are in servo
  // degrees, unlike the angles of getFeedbackPosJoint: joint 3 at 30 is held against its limits as
  // 120.
  crane.getCRANEJointLimit(&limit);
  for (int i = 0; i < 4; ++i)
  {
    std::cout << "JointLimit[" << i << "].Upper =" << limit.joint[i].upper << std::endl;
    std::cout << "JointLimit[" << i << "].Lower =" << limit.joint[i].lower << std::endl;
  }
  for (CORBA::ULong i = 0; i < 4; ++i)
  {
    (*softLimit)[i].upper = limit.joint[i].upper;
    (*softLimit)[i].lower = limit.joint[i].lower;
  }
  return success();
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl::getState(JARA_ARM::ULONG& state)
{
  state = 0;
  std::cout << "getState" << std::endl;
  std::cout << "コマンド未実装" << std::endl << std::endl;
  return RETURN_CODE(JARA_ARM::OK, kAccepted);
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl::servoOFF()
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "ServoOFF (SERVO_OFF)" << std::endl;
  // Switches the torque of all five servos, so the gripper lets go as well.
  crane.ServoOnOff(0);
  return success();
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl::servoON()
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "ServoON (SERVO_ON)" << std::endl;
  crane.ServoOnOff(1);
  return success();
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl::setSoftLimitJoint(const JARA_ARM::LimitSeq& softLimit)
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "SetSoftLimitJoint" << std::endl;
  for (CORBA::ULong i = 0; i < 4; ++i)
  {
    // A sequence that is too short ends here in the ORB's index check, with
    // no limit changed.
    if (!upperFits(softLimit[i].upper, 300) || !lowerFits(softLimit[i].lower, 0))
    {
      return wrongValue();
    }
  }
  // Built after the loop above has passed all four pairs, so a refused request leaves the old
  // limits whole.
  JLimit limit;
  for (CORBA::ULong i = 0; i < 4; ++i)
  {
    // The fraction is cut off toward zero: 120.9 is stored as 120, and getSoftLimitJoint then
    // reports 120.
    limit.joint[i].upper = static_cast<short>(softLimit[i].upper);
    limit.joint[i].lower = static_cast<short>(softLimit[i].lower);
  }
  // Takes effect at the next JointLimitJudgement; nothing is sent to the servos here.
  crane.setCRANEJointLimit(&limit);
  return success();
}
