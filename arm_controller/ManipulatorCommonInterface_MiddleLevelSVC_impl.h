// Servant of JARA_ARM::ManipulatorCommonInterface_Middle: joint speed,
// point-to-point moves, the gripper, the home posture, Cartesian feedback and
// the Cartesian soft limits of the one arm driven by `crane`.
#ifndef MANIPULATORCOMMONINTERFACE_MIDDLELEVELSVC_IMPL_H
#define MANIPULATORCOMMONINTERFACE_MIDDLELEVELSVC_IMPL_H

#include <ManipulatorCommonInterface_MiddleLevel.hh>

// Receives remote calls on one arm as a CORBA servant: the generated POA skeleton dispatches every
// request to the virtual method of the same name, so a signature that drifts from the skeleton no
// longer overrides it. RefCountServantBase counts references, so an instance belongs on the heap
// and is given up with _remove_ref, not delete. Each operation reports its outcome as a RETURN_ID
// whose ownership passes to the caller, while measured or configured values travel back through
// the reference, array and _out parameters.
class JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl
  : public virtual POA_JARA_ARM::ManipulatorCommonInterface_Middle,
    public virtual PortableServer::RefCountServantBase
{
public:
  JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl();
  virtual ~JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl();

  JARA_ARM::RETURN_ID* closeGripper();
  JARA_ARM::RETURN_ID* getBaseOffset(JARA_ARM::HgMatrix offset);
  JARA_ARM::RETURN_ID* getFeedbackPosCartesian(JARA_ARM::CarPosWithElbow& pos);
  JARA_ARM::RETURN_ID* getMaxSpeedCartesian(JARA_ARM::CartesianSpeed& speed);
  // DoubleSeq has variable length, so the CORBA mapping makes the callee allocate it and the
  // caller free it. A null pointer may not be returned here, even when the reply is a refusal.
  JARA_ARM::RETURN_ID* getMaxSpeedJoint(JARA_ARM::DoubleSeq_out speed);
  JARA_ARM::RETURN_ID* getMinAccelTimeCartesian(CORBA::Double& aclTime);
  JARA_ARM::RETURN_ID* getMinAccelTimeJoint(CORBA::Double& aclTime);
  JARA_ARM::RETURN_ID* getSoftLimitCartesian(JARA_ARM::LimitValue& xLimit, JARA_ARM::LimitValue& yLimit, JARA_ARM::LimitValue& zLimit);
  JARA_ARM::RETURN_ID* moveGripper(JARA_ARM::ULONG angleRatio);
  JARA_ARM::RETURN_ID* moveLinearCartesianAbs(const JARA_ARM::CarPosWithElbow& carPoint);
  JARA_ARM::RETURN_ID* moveLinearCartesianRel(const JARA_ARM::CarPosWithElbow& carPoint);
  JARA_ARM::RETURN_ID* movePTPCartesianAbs(const JARA_ARM::CarPosWithElbow& carPoint);
  JARA_ARM::RETURN_ID* movePTPCartesianRel(const JARA_ARM::CarPosWithElbow& carPoint);
  // JointPos is a sequence, so its length arrives with the call and has to be known before
  // indexing. The task manager sends four elements, in degrees.
  JARA_ARM::RETURN_ID* movePTPJointAbs(const JARA_ARM::JointPos& jointPoints);
  JARA_ARM::RETURN_ID* movePTPJointRel(const JARA_ARM::JointPos& jointPoints);
  JARA_ARM::RETURN_ID* openGripper();
  JARA_ARM::RETURN_ID* pause();
  JARA_ARM::RETURN_ID* resume();
  JARA_ARM::RETURN_ID* stop();
  JARA_ARM::RETURN_ID* setAccelTimeCartesian(CORBA::Double aclTime);
  JARA_ARM::RETURN_ID* setAccelTimeJoint(CORBA::Double aclTime);
  JARA_ARM::RETURN_ID* setBaseOffset(const JARA_ARM::HgMatrix offset);
  JARA_ARM::RETURN_ID* setControlPointOffset(const JARA_ARM::HgMatrix offset);
  JARA_ARM::RETURN_ID* setMaxSpeedCartesian(const JARA_ARM::CartesianSpeed& speed);
  JARA_ARM::RETURN_ID* setMaxSpeedJoint(const JARA_ARM::DoubleSeq& speed);
  JARA_ARM::RETURN_ID* setMinAccelTimeCartesian(CORBA::Double aclTime);
  JARA_ARM::RETURN_ID* setMinAccelTimeJoint(CORBA::Double aclTime);
  // Soft limits have to fit a 16-bit field after truncation: with lowerFits, 32767.9 truncates to
  // 32767 and can pass, while 32768.0 cannot.
  JARA_ARM::RETURN_ID* setSoftLimitCartesian(const JARA_ARM::LimitValue& xLimit, const JARA_ARM::LimitValue& yLimit, const JARA_ARM::LimitValue& zLimit);
  JARA_ARM::RETURN_ID* setSpeedCartesian(JARA_ARM::ULONG spdRatio);
  JARA_ARM::RETURN_ID* setSpeedJoint(JARA_ARM::ULONG spdRatio);
  JARA_ARM::RETURN_ID* moveCircularCartesianAbs(const JARA_ARM::CarPosWithElbow& carPointR, const JARA_ARM::CarPosWithElbow& carPointT);
  JARA_ARM::RETURN_ID* moveCircularCartesianRel(const JARA_ARM::CarPosWithElbow& carPointR, const JARA_ARM::CarPosWithElbow& carPointT);
  JARA_ARM::RETURN_ID* setHome(const JARA_ARM::JointPos& jointPoint);
  JARA_ARM::RETURN_ID* getHome(JARA_ARM::JointPos_out jointPoint);
  JARA_ARM::RETURN_ID* goHome();
};

#endif // MANIPULATORCOMMONINTERFACE_MIDDLELEVELSVC_IMPL_H
