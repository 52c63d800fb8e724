// Servant of JARA_ARM::ManipulatorCommonInterface_Common: servo power, joint
// feedback, the arm's description and the joint soft limits of the one arm
// driven by `crane`.
#ifndef MANIPULATORCOMMONINTERFACE_COMMONSVC_IMPL_H
#define MANIPULATORCOMMONINTERFACE_COMMONSVC_IMPL_H

#include <ManipulatorCommonInterface_Common.hh>

class JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl
  : public virtual POA_JARA_ARM::ManipulatorCommonInterface_Common,
    public virtual PortableServer::RefCountServantBase
{
public:
  JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl();
  virtual ~JARA_ARM_ManipulatorCommonInterface_CommonSVC_impl();

  JARA_ARM::RETURN_ID* clearAlarms();
  JARA_ARM::RETURN_ID* getActiveAlarm(JARA_ARM::AlarmSeq_out alarms);
  JARA_ARM::RETURN_ID* getFeedbackPosJoint(JARA_ARM::JointPos_out pos);
  JARA_ARM::RETURN_ID* getManipInfo(JARA_ARM::ManipInfo_out mInfo);
  JARA_ARM::RETURN_ID* getSoftLimitJoint(JARA_ARM::LimitSeq_out softLimit);
  JARA_ARM::RETURN_ID* getState(JARA_ARM::ULONG& state);
  JARA_ARM::RETURN_ID* servoOFF();
  JARA_ARM::RETURN_ID* servoON();
  JARA_ARM::RETURN_ID* setSoftLimitJoint(const JARA_ARM::LimitSeq& softLimit);
};

#endif // MANIPULATORCOMMONINTERFACE_COMMONSVC_IMPL_H
