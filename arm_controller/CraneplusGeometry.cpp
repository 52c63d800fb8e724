// Arm geometry of the CRANE+: joint/servo mapping, speed values, soft
// limits, their judgements and the kinematics.
#include "Craneplus.h"

#include <cmath>
#include <iostream>

namespace
{
  const double kShoulderX = 14.5;
  const double kShoulderZ = 45.4;
  const double kUpperArm = 83;
  const double kForearm = 93.5;
  const double kToolLink = 138;
  // The squares and the doubled product of the two link lengths, for the law of cosines in
  // kinematics: 93.5 * 93.5 = 8742.25, 83 * 83 = 6889 and 2 * 83 * 93.5 = 15521. A new link length
  // must be carried into these by hand.
  const double kForearmSquared = 8742.25;
  const double kUpperArmSquared = 6889;
  const double kTwiceProduct = 15521;
  const double kInnerReach = 200;
  // The three links in one straight line: 83 + 93.5 + 138 = 314.5 mm from the shoulder.
  const double kOuterReach = 314.5;
  const double kServoCentre = 150;
  const double kDegToRad = 0.017453292519943295;
  const double kRadToDeg = 57.29577951308232;
  // 150 degrees in radians, the furthest the base turns either way while its servo stays within 0
  // to 300 around the centre of 150.
  const double kTurnAround = 2.6179938779914944;
  const double kPlaneTolerance = 1.0;
  const int kPitchTries = 92;

  // Inside lo..hi, both inclusive; NaN is never inside.
  bool within(double value, short lo, short hi)
  {
    return value >= static_cast<double>(lo) && value <= static_cast<double>(hi);
  }

  // Shoulder angle terms for an elbow angle.
  void shoulderTerms(double theta3, double& beta, double& length)
  {
    // The wrist seen from the shoulder, along (a) and across (b) the upper arm. For an elbow angle
    // of -90 degrees a = 83 and b = -93.5, so beta is about 48.4 degrees and length about 125 mm.
    const double a = kUpperArm + kForearm * std::cos(theta3);
    const double b = kForearm * std::sin(theta3);
    beta = std::atan(-b / a);
    length = std::sqrt(b * b + a * a);
  }
}

// Stores the goals without sending them; ArmAction sends. Servos 3 and 4 count against their
// joints, so joints 10, 20, 30, 40 become servo positions 160, 170, 120, 110. getCRANEJointdata
// must mirror the same two.
void Craneplus::setCRANEJointdata(double* joint)
{
  if (joint == NULL)
  {
    return;
  }
  std::unique_lock<std::recursive_mutex> lock = lockBus();
  servo[0].position = kServoCentre + joint[0];
  servo[1].position = kServoCentre + joint[1];
  servo[2].position = kServoCentre - joint[2];
  servo[3].position = kServoCentre - joint[3];
}

void Craneplus::getCRANEJointdata(double* joint)
{
  std::unique_lock<std::recursive_mutex> lock = lockBus();
  // Runs even for a null joint, so presentAngle is refreshed either way. A servo without a valid
  // reply keeps its last angle.
  ReadArmAngle();
  if (joint == NULL)
  {
    return;
  }
  joint[0] = presentAngle[0] - kServoCentre;
  joint[1] = presentAngle[1] - kServoCentre;
  joint[2] = kServoCentre - presentAngle[2];
  joint[3] = kServoCentre - presentAngle[3];
}

void Craneplus::setCRANESpeeddata(int number, double speed)
{
  if (number < 1 || number > 5)
  {
    return;
  }
  std::unique_lock<std::recursive_mutex> lock = lockBus();
  servo[number - 1].speed = speed;
}

void Craneplus::setCRANECartesianLimit(Cartesian limit)
{
  std::unique_lock<std::recursive_mutex> lock = lockBus();
  cartesianLimit = limit;
}

void Craneplus::getCRANECartesianLimit(Cartesian& limit)
{
  std::unique_lock<std::recursive_mutex> lock = lockBus();
  limit = cartesianLimit;
}

void Craneplus::setCRANEJointLimit(JLimit* limit)
{
  if (limit == NULL)
  {
    return;
  }
  std::unique_lock<std::recursive_mutex> lock = lockBus();
  jointLimit = *limit;
}

void Craneplus::getCRANEJointLimit(JLimit* limit)
{
  if (limit == NULL)
  {
    return;
  }
  std::unique_lock<std::recursive_mutex> lock = lockBus();
  *limit = jointLimit;
}

int Craneplus::CartesianLimitJudgement(double x, double y, double z)
{
  std::unique_lock<std::recursive_mutex> lock = lockBus();
  if (!within(x, cartesianLimit.xLower, cartesianLimit.xUpper))
  {
    return 0;
  }
  if (!within(y, cartesianLimit.yLower, cartesianLimit.yUpper))
  {
    return 0;
  }
  if (!within(z, cartesianLimit.zLower, cartesianLimit.zUpper))
  {
    return 0;
  }
  return 1;
}

// Judges the goals in servo degrees, so setCRANEJointdata must have run first. Joint 3 at 160 is
// stored as 150 - 160 = -10 and fails the default lower limit of 0. The gripper, servo[4], is not
// judged.
int Craneplus::JointLimitJudgement()
{
  std::unique_lock<std::recursive_mutex> lock = lockBus();
  for (int i = 0; i < 4; ++i)
  {
    if (!within(servo[i].position, jointLimit.joint[i].lower, jointLimit.joint[i].upper))
    {
      std::cout << "ERROR : Wrong Value" << std::endl << std::endl;
      return 0;
    }
  }
  return 1;
}

int Craneplus::CRANELimitJudgement(double x, double y, double z)
{
  const double dz = z - kShoulderZ;
  const double dx = x - kShoulderX;
  const double r = std::sqrt(dz * dz + dx * dx + y * y);
  // Written so that a distance that is not a number is out of reach.
  return r >= kInnerReach && r <= kOuterReach ? 1 : 0;
}

void Craneplus::kinematics(double x, double y, double z, double* joint)
{
  if (joint == NULL)
  {
    return;
  }
  const double X = x - kShoulderX;
  const double Z = z - kShoulderZ;

  double theta1 = 0;
  double c1 = 1;
  double s1 = 0;
  if (X != 0)
  {
    theta1 = std::atan2(y, X);
    c1 = std::cos(theta1);
    s1 = std::sin(theta1);
  }

  // Lowest elevation of the tool link that puts the wrist within reach.
  double phi = 0;
  double xw = 0;
  double yw = 0;
  double theta3 = 0;
  // The tool link is raised from 0 to 91 degrees in steps of one. For X = 100, y = 0, Z = 200 the
  // level link gives d = 1.66; the first elevation that works is 12 degrees.
  for (int k = 0; k < kPitchTries; ++k)
  {
    phi = k * kDegToRad;
    const double h = kToolLink * std::cos(phi);
    xw = X - c1 * h;
    yw = y - s1 * h;
    const double zw = Z - kToolLink * std::sin(phi);
    const double r = xw * c1 + yw * s1;
    const double d = (r * r + zw * zw - kForearmSquared - kUpperArmSquared) / kTwiceProduct;
    // A d outside -1 to 1 makes acos return NaN, which is the reach test of this loop. If no
    // elevation works, the NaN runs on into joints 2 to 4 and JointLimitJudgement refuses the
    // move. The minus sign picks the raised elbow.
    theta3 = -std::acos(d);
    if (!std::isnan(theta3))
    {
      break;
    }
  }

  const double rho = std::sqrt(xw * xw + yw * yw);
  double beta = 0;
  double length = 0;
  shoulderTerms(theta3, beta, length);
  double theta2;
  if (Z >= 0)
  {
    theta2 = beta + std::acos(rho / length);
    // The upper arm would point below the horizontal, so the other elbow bend is tried.
    if (theta2 < 0)
    {
      theta3 = -theta3;
      shoulderTerms(theta3, beta, length);
      theta2 = beta + std::acos(rho / length);
    }
    // rho has no sign, so the angles are put back into the horizontal reach. If that misses the
    // wrist, the wrist lies behind the base axis and the cosine must be negative. In the example
    // above xw is about -35 while w is +35.
    const double w = kForearm * std::cos(theta2 + theta3) + kUpperArm * std::cos(theta2);
    const double ex = xw - c1 * w;
    const double ey = yw - s1 * w;
    if (ex > kPlaneTolerance || ex < -kPlaneTolerance || ey > kPlaneTolerance || ey < -kPlaneTolerance)
    {
      theta2 = beta + std::acos(-rho / length);
    }
  }
  else
  {
    theta2 = beta - std::acos(rho / length);
  }

  // The three angles add up to the elevation of the tool link.
  double theta4 = phi - theta2 - theta3;

  if ((theta1 > kTurnAround && theta1 <= M_PI) || (theta1 < -kTurnAround && theta1 >= -M_PI))
  {
    // Reach over the top with the base turned by half a turn.
    theta1 += theta1 > 0 ? -M_PI : M_PI;
    // Mirrors the arm in its vertical plane to make up for the turned base: 170 degrees becomes
    // -10, and an upper arm at 60 degrees goes to 120.
    theta2 = M_PI - theta2;
    theta3 = -theta3;
    theta4 = -theta4;
  }

  joint[0] = theta1 * kRadToDeg;
  joint[1] = 90 - theta2 * kRadToDeg;
  joint[2] = -theta3 * kRadToDeg;
  joint[3] = -theta4 * kRadToDeg;
}

// Turns the joint angles into link elevations, undoing the last lines of kinematics, and sums the
// links. Four zeros mean an upright arm: x = 14.5, y = 0, z = 359.9 and a result of 90. It uses no
// member data, so it needs no lock.
double Craneplus::forwardKinematics(const double* joint, double pose[3][4])
{
  const double a2 = 90 - joint[1];
  const double a3 = a2 - joint[2];
  const double a4 = a3 - joint[3];
  const double r = kUpperArm * std::cos(a2 * kDegToRad) + kForearm * std::cos(a3 * kDegToRad)
                   + kToolLink * std::cos(a4 * kDegToRad);
  const double x = kShoulderX + std::cos(joint[0] * kDegToRad) * r;
  const double y = std::sin(joint[0] * kDegToRad) * r;
  const double z = kShoulderZ + kUpperArm * std::sin(a2 * kDegToRad)
                   + kForearm * std::sin(a3 * kDegToRad) + kToolLink * std::sin(a4 * kDegToRad);
  const double c4 = std::cos(a4 * kDegToRad);
  const double s4 = std::sin(a4 * kDegToRad);
  const double rows[3][4] = {{c4, -s4, 0, x}, {s4, c4, 0, y}, {0, 0, 1, z}};
  for (int i = 0; i < 3; ++i)
  {
    for (int j = 0; j < 4; ++j)
    {
      pose[i][j] = rows[i][j];
    }
  }
  return a4 * kDegToRad * kRadToDeg;
}
