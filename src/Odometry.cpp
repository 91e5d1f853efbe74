/*
 * Holds a pose of x, y and heading, set at construction and read through getters; the default pose
 * is all zeros.
 */
#include "Odometry.h"

Odometry::Odometry() : Odometry(0.0, 0.0, 0.0) {}

Odometry::Odometry(double x_position, double y_position, double angular_orientation)
    : x_position(x_position), y_position(y_position), angular_orientation(angular_orientation) {}

double Odometry::get_x_position() const {
    return x_position;
}

double Odometry::get_y_position() const {
    return y_position;
}

double Odometry::get_angular_orientation() const {
    return angular_orientation;
}
