// Craneplus: the servo-bus driver of one CRANE+ arm (five AX-12A servos on
// Dynamixel protocol 1.0 over a USB serial adapter) together with the arm's
// geometry: joint/servo mapping, speed values, soft limits, their judgements
// and the inverse kinematics.
//
// One global instance, `crane`, is shared by the component's lifecycle
// callbacks and both service servants. Every bus exchange inside the driver
// takes the bus lock; callers take it too (lockBus) for each whole service
// operation or lifecycle callback, so that one caller's sequence of setting,
// judging and sending never interleaves with another's. The lock is
// recursive, so a caller holding it can call every member freely.
#ifndef CRANEPLUS_H
#define CRANEPLUS_H

#include <termios.h>

#include <mutex>
#include <string>

// Register image of one servo (registers 26 to 35).
struct ServoWrite
{
  int cwMargin;
  int ccwMargin;
  int cwSlope;
  int ccwSlope;
  double position;  // goal [servo degrees], 0 to 300, 150 at the centre
  double speed;     // speed value on the speed-ratio scale (percent)
  double torque;    // torque limit as a fraction of full torque
};

// Cartesian soft limits of the tool point [mm].
struct Cartesian
{
  short xUpper;
  short xLower;
  short yUpper;
  short yLower;
  short zUpper;
  short zLower;
};

// Joint soft limits [servo degrees]; joint[0] is joint 1.
struct JLimit
{
  struct Pair
  {
    short upper;
    short lower;
  };
  Pair joint[4];
};

class Craneplus
{
public:
  Craneplus();

  // Serialises bus exchanges and callers' whole operations (recursive).
  std::unique_lock<std::recursive_mutex> lockBus();

  // Serial device and packets.
  int OpenCOMDevice(const char* path);
  void CloseCOMDevice();
  void serialWrite(unsigned char* buffer, int count);
  void serialRead(unsigned char* buffer, int count);
  int calcCheckSum(unsigned char* packet, int length);
  void checkserial();
  void RegWrite(int id, ServoWrite* table);
  void Action();
  void ReadServoAngle(int id, double* table);
  void ReadArmAngle();
  void initServo(int id, ServoWrite* table);
  void initArm();
  void ServoOnOff(int on);
  void ArmAction();
  void CRANEcloseGripper();
  void CRANEopenGripper();
  void CRANEmoveGripper(double ratio);

  // Geometry and limits.
  void setCRANEJointdata(double* joint);
  void getCRANEJointdata(double* joint);
  void setCRANESpeeddata(int number, double speed);
  void setCRANECartesianLimit(Cartesian limit);
  void getCRANECartesianLimit(Cartesian& limit);
  void setCRANEJointLimit(JLimit* limit);
  void getCRANEJointLimit(JLimit* limit);
  int CartesianLimitJudgement(double x, double y, double z);
  int JointLimitJudgement();
  int CRANELimitJudgement(double x, double y, double z);
  void kinematics(double x, double y, double z, double* joint);

  // Forward kinematics of four joint angles [deg]: fills the 3 x 4 pose
  // matrix (rotation about z by the tool link's elevation, position in the
  // last column) and returns that elevation in degrees ("Rz").
  static double forwardKinematics(const double* joint, double pose[3][4]);

  std::string devicePath;
  ServoWrite servo[5];
  double presentAngle[5];
  Cartesian cartesianLimit;
  JLimit jointLimit;
  int fd;
  struct termios tio;

private:
  // One packet out: header, id, length, instruction, parameters, checksum.
  void sendPacket(int id, unsigned char instruction, const unsigned char* params, int count);
  // Bounded read of a reply; returns the number of bytes read (0 for none).
  int receive(unsigned char* buffer, int count);

  std::recursive_mutex busMutex;
};

extern Craneplus crane;

#endif
