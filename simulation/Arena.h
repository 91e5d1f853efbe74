#pragma once

namespace sim {

/// The floor the simulated robot drives on: a square walled arena centred on the origin,
/// where the robot stands at power-on.
class Arena {
public:
    /// Half the side of the square. 4 m by 4 m leaves 1 m of travel in any direction from the
    /// centre with room to spare, as a test floor needs.
    static constexpr double HALF_SIDE_M = 2.0;

    /// Moves a round body of `radius_m` centred at (x_m, y_m) back inside the walls, along
    /// each wall's normal, so a body pushing into a wall slides along it but never through.
    static void keep_inside(double& x_m, double& y_m, double radius_m);
    /// Distance from (x_m, y_m), inside the walls, to the first wall along the direction
    /// `angle_rad`; 0 for a point on or beyond a wall.
    static double distance_to_wall(double x_m, double y_m, double angle_rad);
};

}  // namespace sim
