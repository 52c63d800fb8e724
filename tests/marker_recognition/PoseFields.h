// The fields of a marker's rotation and translation, in order, so that a
// test can fill and check them in loops. Being const, each test file has
// its own copy.
#ifndef POSE_FIELDS_H
#define POSE_FIELDS_H

#include <ArUco.hh>

double arUco::rotationMat::* const kRotationFields[9] = {
  &arUco::rotationMat::R11, &arUco::rotationMat::R12, &arUco::rotationMat::R13,
  &arUco::rotationMat::R21, &arUco::rotationMat::R22, &arUco::rotationMat::R23,
  &arUco::rotationMat::R31, &arUco::rotationMat::R32, &arUco::rotationMat::R33};
double RTC::Vector3D::* const kVectorFields[3] = {&RTC::Vector3D::x, &RTC::Vector3D::y, &RTC::Vector3D::z};

#endif // POSE_FIELDS_H
