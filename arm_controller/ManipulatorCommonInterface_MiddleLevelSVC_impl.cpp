// Middle manipulator service of the CRANE+ arm: motion, gripper, home posture
// and Cartesian soft limits.
#include "ManipulatorCommonInterface_MiddleLevelSVC_impl.h"

#include <climits>
#include <cmath>
#include <iostream>

#include "Craneplus.h"
#include "ServiceReplies.h"

// Joint speed ratio [%] of the last accepted setSpeedJoint.
static double spdRatio_Middle = 0.0;
// Home joint angles [deg] of joints 1 to 4.
static double HomeMotorPosition[4] = {0.0, 0.0, 0.0, 0.0};

namespace
{
  // Gives each joint a speed value in proportion to its share of the largest
  // displacement, so that all joints arrive together. A displacement that is
  // not finite (a target that is not a number) leaves that joint's value as
  // it was; the move is refused by the joint limit judgement anyway.
  void synchroniseSpeeds(const double* target, const double* present)
  {
    double displacement[4];
    double largest = 0.0;
    for (int i = 0; i < 4; ++i)
    {
      // With a ratio of 50 and displacements of 10, 20, 40 and 0 degrees the speed values become
      // 12.5, 25, 50 and 0. RegWrite doubles them for the register and raises the 0 to 1, as a
      // register value of 0 would mean full speed.
      displacement[i] = std::fabs(target[i] - present[i]);
      if (std::isfinite(displacement[i]) && displacement[i] > largest)
      {
        largest = displacement[i];
      }
    }
    // Also reached when no displacement is finite. Dividing by this zero would give NaN; joints 2
    // to 4 keep the speed values they had.
    if (largest == 0.0)
    {
      // Nothing moves: keep every value finite.
      crane.setCRANESpeeddata(1, spdRatio_Middle);
      return;
    }
    for (int i = 0; i < 4; ++i)
    {
      if (std::isfinite(displacement[i]))
      {
        crane.setCRANESpeeddata(i + 1, displacement[i] / largest * spdRatio_Middle);
      }
    }
  }

  // Sets the targets, judges them and, when inside the joint limits, sends the
  // move; the caller holds the bus lock.
  JARA_ARM::RETURN_ID* moveToJoints(double* target, const double* present)
  {
    // The order matters: the speeds need the angles read before the move, the judgement looks at
    // the goals that setCRANEJointdata has stored, and ArmAction sends whatever is stored at that
    // moment.
    synchroniseSpeeds(target, present);
    crane.setCRANEJointdata(target);
    if (crane.JointLimitJudgement() != 1)
    {
      std::cout << "ERROR : Joint Soft Limit Over" << std::endl << std::endl;
      return RETURN_CODE(JARA_ARM::NG, kRefused);
    }
    // Loads the goals into the servos one after the other and then starts them with one broadcast.
    // The gripper is included and gets its stored goal again. The call does not wait for the arm
    // to arrive.
    crane.ArmAction();
    return success();
  }

  // A home angle: truncated and narrowed to 16 bits as the field it stands
  // for; a value that is not finite stays not a number, so goHome refuses it.
  double homeAngle(double value)
  {
    if (!std::isfinite(value))
    {
      return NAN;
    }
    // Brings the value into a range where the cast below is defined, since converting a double
    // that does not fit a short is undefined in C++. 70000.7 becomes 70000 and then 4464.
    double whole = std::fmod(std::trunc(value), 65536.0);
    // The remainder can still lie above 32767 or below -32768; one turn of 65536 brings it in.
    // 40000 becomes -25536.
    if (whole > SHRT_MAX)
    {
      whole -= 65536.0;
    }
    else if (whole < SHRT_MIN)
    {
      whole += 65536.0;
    }
    // Through the integer, so that -0.9 comes back as 0, not -0.
    return static_cast<short>(whole);
  }
}

JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl()
{
}

JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::~JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl()
{
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::closeGripper()
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "closeGripper" << std::endl;
  // Sends servo 5 alone, with a goal of 185 servo degrees; the arm joints get no new goals. The
  // speed is the one stored for servo 5, from initArm or the last setSpeedJoint.
  crane.CRANEcloseGripper();
  return success();
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::getBaseOffset(JARA_ARM::HgMatrix offset)
{
  // A fixed-size matrix lives in the caller's memory, so it is filled in place. The zeros give
  // defined contents next to the notImplemented reply.
  for (int r = 0; r < 3; ++r)
  {
    for (int c = 0; c < 4; ++c)
    {
      offset[r][c] = 0.0;
    }
  }
  return notImplemented("getBaseOffset");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::getFeedbackPosCartesian(JARA_ARM::CarPosWithElbow& pos)
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "getFeedbackPosCartesian" << std::endl;
  double joint[4];
  // One read serves both the printed joint angles and the pose, so the two describe the same
  // moment. A silent servo contributes its last known angle.
  crane.getCRANEJointdata(joint);
  std::cout << "JointPos" << std::endl;
  for (int i = 0; i < 4; ++i)
  {
    std::cout << joint[i] << std::endl;
  }
  double pose[3][4];
  const double rz = Craneplus::forwardKinematics(joint, pose);
  for (int r = 0; r < 3; ++r)
  {
    for (int c = 0; c < 4; ++c)
    {
      // Columns 0 to 2 hold the rotation and column 3 the position in mm, the same column that
      // movePTPCartesianAbs reads its target from.
      pos.carPos[r][c] = pose[r][c];
    }
  }
  pos.elbow = 0.0;
  pos.structFlag = 0;
  std::cout << " x  : " << pose[0][3] << "[mm]" << std::endl;
  std::cout << " y  : " << pose[1][3] << "[mm]" << std::endl;
  std::cout << " z  : " << pose[2][3] << "[mm]" << std::endl;
  std::cout << " Rz : " << rz << "[deg]" << std::endl;
  return success();
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::getMaxSpeedCartesian(JARA_ARM::CartesianSpeed& speed)
{
  speed.translation = 0.0;
  speed.rotation = 0.0;
  return notImplemented("GetMaxSpeedCartesian");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::getMaxSpeedJoint(JARA_ARM::DoubleSeq_out speed)
{
  // Unlike the plain doubles of getMaxSpeedCartesian, a sequence must be allocated here; the
  // caller's side takes ownership of it.
  speed = new JARA_ARM::DoubleSeq;
  speed->length(1);
  (*speed)[0] = 0.0;
  return notImplemented("GetMaxSpeedJoint");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::getMinAccelTimeCartesian(CORBA::Double& aclTime)
{
  // Shares the joint version, so the time is set to 0 and the reply is made under the name
  // GetMinAccelTimeJoint.
  return getMinAccelTimeJoint(aclTime);
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::getMinAccelTimeJoint(CORBA::Double& aclTime)
{
  aclTime = 0.0;
  return notImplemented("GetMinAccelTimeJoint");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::getSoftLimitCartesian(JARA_ARM::LimitValue& xLimit, JARA_ARM::LimitValue& yLimit, JARA_ARM::LimitValue& zLimit)
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "GetSoftLimitCartesian" << std::endl;
  Cartesian limit;
  // Copies the six limits in one locked step. They are whole millimetres, so a y limit set as
  // 314.5 reads back as 314.
  crane.getCRANECartesianLimit(limit);
  xLimit.upper = limit.xUpper;
  xLimit.lower = limit.xLower;
  yLimit.upper = limit.yUpper;
  yLimit.lower = limit.yLower;
  zLimit.upper = limit.zUpper;
  zLimit.lower = limit.zLower;
  std::cout << "xLimit.upper : " << xLimit.upper << std::endl;
  std::cout << "xLimit.lower : " << xLimit.lower << std::endl;
  std::cout << "yLimit.upper : " << yLimit.upper << std::endl;
  std::cout << "yLimit.lower : " << yLimit.lower << std::endl;
  std::cout << "zLimit.upper : " << zLimit.upper << std::endl;
  std::cout << "zLimit.lower : " << zLimit.lower << std::endl;
  return success();
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::moveGripper(JARA_ARM::ULONG angleRatio)
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "moveGripper" << std::endl;
  // 0 is refused as well as values above 100. CRANEmoveGripper opens with a growing ratio: 1 gives
  // 184.45 servo degrees, 50 gives 157.5 and 100 gives 130, the goal of openGripper. The fully
  // closed 185 is left to closeGripper.
  if (angleRatio == 0 || angleRatio > 100)
  {
    std::cout << "ERROR : angleRatio Wrong Value" << std::endl;
    return RETURN_CODE(JARA_ARM::VALUE_ERR, kWrongArgument);
  }
  crane.CRANEmoveGripper(static_cast<double>(angleRatio));
  return success();
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::moveLinearCartesianAbs(const JARA_ARM::CarPosWithElbow&)
{
  return notImplemented("moveLinearCartesianAbs");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::moveLinearCartesianRel(const JARA_ARM::CarPosWithElbow&)
{
  return notImplemented("moveLinearCartesianRel");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::movePTPCartesianAbs(const JARA_ARM::CarPosWithElbow& carPoint)
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "moveLinearCartesianAbs" << std::endl;
  // Takes the position alone; the rotation part of the matrix is not read. The tool's elevation is
  // chosen by kinematics, which takes the lowest one that works.
  const double x = carPoint.carPos[0][3];
  const double y = carPoint.carPos[1][3];
  const double z = carPoint.carPos[2][3];
  if (crane.CartesianLimitJudgement(x, y, z) != 1)
  {
    std::cout << "ERROR : Cartesian Soft Limit Over" << std::endl << std::endl;
    return RETURN_CODE(JARA_ARM::NG, kRefused);
  }
  // The soft limits form a box, whose corners the arm cannot reach. x = 300, y = 300, z = 45.4 is
  // inside the default box but about 414 mm from the shoulder, beyond the 314.5 mm limit. Both
  // tests come before any bus traffic.
  if (crane.CRANELimitJudgement(x, y, z) != 1)
  {
    std::cout << "ERROR : CRANE Limit Over" << std::endl << std::endl;
    return RETURN_CODE(JARA_ARM::NG, kRefused);
  }
  double present[4];
  // Read under the same lock as the move that follows, so no other caller can move the arm in
  // between and spoil the speed shares. With five silent servos this takes about half a second.
  crane.getCRANEJointdata(present);
  double target[4];
  // Angles that cannot be solved come back as NaN and are refused in moveToJoints, so there is no
  // separate check here.
  crane.kinematics(x, y, z, target);
  return moveToJoints(target, present);
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::movePTPCartesianRel(const JARA_ARM::CarPosWithElbow&)
{
  return notImplemented("movePTPCartesianRel");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::movePTPJointAbs(const JARA_ARM::JointPos& jointPoints)
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "movePTPJointAbs" << std::endl;
  // Joint degrees, not servo degrees: 0 is the centre of a servo. Elements after the fourth are
  // ignored.
  double target[4];
  for (CORBA::ULong i = 0; i < 4; ++i)
  {
    // A sequence that is too short ends here in the ORB's index check,
    // before anything moves.
    target[i] = jointPoints[i];
    std::cout << "JointPoint[" << i << "] = " << target[i] << std::endl;
  }
  double present[4];
  crane.getCRANEJointdata(present);
  // The targets have not been checked up to here; the joint limit judgement in moveToJoints is the
  // one test they must pass.
  return moveToJoints(target, present);
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::movePTPJointRel(const JARA_ARM::JointPos&)
{
  return notImplemented("movePTPJointRel");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::openGripper()
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "OpenGripper" << std::endl;
  // Servo 5 gets a goal of 130 servo degrees, the same as moveGripper at 100 percent.
  crane.CRANEopenGripper();
  return success();
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::pause()
{
  return notImplemented("pause");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::resume()
{
  return notImplemented("resume");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::stop()
{
  return notImplemented("stop");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::setAccelTimeCartesian(CORBA::Double)
{
  return notImplemented("setAccelTimeCartesian");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::setAccelTimeJoint(CORBA::Double)
{
  return notImplemented("setAccelTimeJoint");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::setBaseOffset(const JARA_ARM::HgMatrix)
{
  return notImplemented("setBaseOffset");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::setControlPointOffset(const JARA_ARM::HgMatrix)
{
  return notImplemented("setControlPointOffset");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::setMaxSpeedCartesian(const JARA_ARM::CartesianSpeed&)
{
  return notImplemented("setMaxSpeedCartesian");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::setMaxSpeedJoint(const JARA_ARM::DoubleSeq&)
{
  return notImplemented("setMaxSpeedJoint");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::setMinAccelTimeCartesian(CORBA::Double)
{
  return notImplemented("setMinAccelTimeCartesian");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::setMinAccelTimeJoint(CORBA::Double)
{
  return notImplemented("setMinAccelTimeJoint");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::setSoftLimitCartesian(const JARA_ARM::LimitValue& xLimit, const JARA_ARM::LimitValue& yLimit, const JARA_ARM::LimitValue& zLimit)
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "SetSoftLimitCartesian" << std::endl;
  // The outer bounds follow from the geometry: the shoulder is at x = 14.5 and z = 45.4 and the
  // straight arm measures 314.5, which gives x from -300 to 329, y from -314.5 to 314.5 and z up
  // to 359.9. New link lengths would change these numbers too. All six values are tested before
  // one is stored.
  if (!upperFits(xLimit.upper, 329) || !lowerFits(xLimit.lower, -300)
      || !upperFits(yLimit.upper, 314.5) || !lowerFits(yLimit.lower, -314.5)
      || !upperFits(zLimit.upper, 359.9) || !lowerFits(zLimit.lower, -20))
  {
    return wrongValue();
  }
  Cartesian limit;
  // The casts cut toward zero, so the widest accepted limits 314.5, -314.5 and 359.9 are stored as
  // 314, -314 and 359, the values the constructor of Craneplus starts with.
  limit.xUpper = static_cast<short>(xLimit.upper);
  limit.xLower = static_cast<short>(xLimit.lower);
  limit.yUpper = static_cast<short>(yLimit.upper);
  limit.yLower = static_cast<short>(yLimit.lower);
  limit.zUpper = static_cast<short>(zLimit.upper);
  limit.zLower = static_cast<short>(zLimit.lower);
  crane.setCRANECartesianLimit(limit);
  return success();
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::setSpeedCartesian(JARA_ARM::ULONG)
{
  return notImplemented("setSpeedCartesian");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::setSpeedJoint(JARA_ARM::ULONG spdRatio)
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "SetSpeedJoint" << std::endl;
  std::cout << "setSpeed = " << spdRatio << "%" << std::endl;
  // Refused before anything is stored, so the previous ratio stays in force.
  if (spdRatio == 0 || spdRatio > 100)
  {
    return wrongValue();
  }
  // Kept apart from the servo speeds because synchroniseSpeeds overwrites those of joints 1 to 4
  // with scaled shares and needs the full ratio for the next move. Before the first accepted call
  // it is 0, which RegWrite turns into the slowest register value, 1.
  spdRatio_Middle = static_cast<double>(spdRatio);
  for (int n = 1; n <= 5; ++n)
  {
    // Includes servo 5, whose speed no arm move changes, so the gripper runs at the full ratio.
    // The values reach the servos with the next move.
    crane.setCRANESpeeddata(n, spdRatio_Middle);
  }
  return success();
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::moveCircularCartesianAbs(const JARA_ARM::CarPosWithElbow&, const JARA_ARM::CarPosWithElbow&)
{
  return notImplemented("moveCircularCartesianAbs");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::moveCircularCartesianRel(const JARA_ARM::CarPosWithElbow&, const JARA_ARM::CarPosWithElbow&)
{
  return notImplemented("moveCircularCartesianRel");
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::setHome(const JARA_ARM::JointPos& jointPoint)
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "SetHome" << std::endl;
  // All four first: a sequence that is too short ends in the ORB's index
  // check and the home stays as it was.
  double home[4];
  for (CORBA::ULong i = 0; i < 4; ++i)
  {
    // Fractions are dropped: 40.7 is kept as 40. The joint limits are not applied here but in
    // goHome, so a home outside them can be stored and a later change of the limits still counts.
    home[i] = homeAngle(jointPoint[i]);
  }
  for (int i = 0; i < 4; ++i)
  {
    HomeMotorPosition[i] = home[i];
  }
  return success();
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::getHome(JARA_ARM::JointPos_out jointPoint)
{
  // The home angles have no lock of their own; the bus lock keeps setHome from changing them
  // halfway through this copy.
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "GetHome" << std::endl;
  jointPoint = new JARA_ARM::JointPos;
  jointPoint->length(4);
  for (CORBA::ULong i = 0; i < 4; ++i)
  {
    (*jointPoint)[i] = HomeMotorPosition[i];
  }
  return success();
}

JARA_ARM::RETURN_ID* JARA_ARM_ManipulatorCommonInterface_MiddleSVC_impl::goHome()
{
  std::unique_lock<std::recursive_mutex> bus = crane.lockBus();
  std::cout << "GoHome" << std::endl;
  double home[4];
  for (int i = 0; i < 4; ++i)
  {
    home[i] = HomeMotorPosition[i];
  }
  // Unlike moveToJoints this leaves the speeds alone, so the joints run with the values of the
  // last move or setSpeedJoint and need not arrive together. The present angles are therefore not
  // read.
  crane.setCRANEJointdata(home);
  // A home angle stored as NaN fails here like one outside the limits, and nothing is sent. The
  // initial home of four zeros puts the servos at 150, the upright arm.
  if (crane.JointLimitJudgement() != 1)
  {
    std::cout << "ERROR : Joint Soft Limit Over" << std::endl << std::endl;
    return RETURN_CODE(JARA_ARM::NG, kRefused);
  }
  crane.ArmAction();
  return success();
}
