#pragma once

#include <optional>
#include <vector>

#include "DriveTrain.h"

namespace sim {

/// A box standing on the floor: centre, size along its own x (width) and y (depth), and how it
/// is turned (left positive).
struct Box {
    double x_m = 0.0;
    double y_m = 0.0;
    double width_m = 0.0;
    double depth_m = 0.0;
    double yaw_rad = 0.0;
};

/// A round post standing on the floor.
struct Cylinder {
    double x_m = 0.0;
    double y_m = 0.0;
    double radius_m = 0.0;
};

/// Where the round body touches (or nearly touches) a wall or an obstacle: the surface's
/// normal towards the body's centre, and the gap between them (negative where they overlap).
struct Contact {
    double normal_x = 0.0;
    double normal_y = 0.0;
    double gap_m = 0.0;
};

/// What a ray from a sensor meets first: how far, and the cosine of the angle between the ray
/// and the surface's normal (1 head on).
struct RayHit {
    double distance_m = 0.0;
    double incidence_cos = 1.0;
};

/// The floor the simulated robot drives on: a walled rectangle centred on the origin, the
/// boxes and posts on it, the robot's start pose and the ambient light. Without a world file it
/// is the empty 4 m by 4 m arena with the robot at its centre facing +x.
struct World {
    double width_m = 4.0;  // along x
    double depth_m = 4.0;  // along y
    Pose start;
    std::vector<Box> boxes;
    std::vector<Cylinder> cylinders;
    /// Counts of ambient light on every IR receiver, lit or dark; unset, the robot
    /// description's own figure.
    std::optional<double> ambient;

    /// The walls and obstacles within `margin_m` of a round body of `radius_m` at (x_m, y_m).
    std::vector<Contact> contacts(double x_m, double y_m, double radius_m, double margin_m) const;
    /// Moves the body out of whatever it overlaps, along the surfaces' normals.
    void push_out(double& x_m, double& y_m, double radius_m) const;
    /// Whether a body of `radius_m` at (x_m, y_m) overlaps a wall or an obstacle.
    bool overlaps(double x_m, double y_m, double radius_m) const;
    /// The first surface along the ray from (x_m, y_m) at `angle_rad`; none within `range_m`
    /// gives nothing. A point inside an obstacle or beyond a wall meets it at once.
    std::optional<RayHit> cast(double x_m, double y_m, double angle_rad, double range_m) const;
};

}  // namespace sim
