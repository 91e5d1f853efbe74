#pragma once

/// A pose on the floor: metres in the frame the robot had when the pose was last zeroed
/// (x ahead, y to the left) and the orientation in radians, left turn positive, in [-pi, pi].
class Odometry {
public:
    Odometry();
    Odometry(double x_position, double y_position, double angular_orientation);

    double get_x_position() const;
    double get_y_position() const;
    double get_angular_orientation() const;

private:
    double x_position;
    double y_position;
    double angular_orientation;
};
