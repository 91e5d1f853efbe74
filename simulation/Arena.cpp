/*
 * Clamps a round body into the square arena and measures the way from a point to the first wall,
 * using only the arguments and HALF_SIDE_M.
 */
#include "Arena.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim {

void Arena::keep_inside(double& x_m, double& y_m, double radius_m) {
    // The radius must not exceed HALF_SIDE_M, or the limit turns negative and std::clamp gets its
    // bounds reversed.
    const double limit = HALF_SIDE_M - radius_m;
    x_m = std::clamp(x_m, -limit, limit);
    y_m = std::clamp(y_m, -limit, limit);
}

double Arena::distance_to_wall(double x_m, double y_m, double angle_rad) {
    if (std::fabs(x_m) >= HALF_SIDE_M || std::fabs(y_m) >= HALF_SIDE_M) {
        return 0.0;
    }
    const double dx = std::cos(angle_rad);
    const double dy = std::sin(angle_rad);
    double distance = std::numeric_limits<double>::infinity();
    // Of the walls ahead along each axis, the nearer one is hit first.
    if (dx > 0) {
        // From (1, 0) at angle 0 this gives (2 - 1) / 1 = 1, and a dy of 0 skips the y walls.
        distance = std::min(distance, (HALF_SIDE_M - x_m) / dx);
    } else if (dx < 0) {
        distance = std::min(distance, (-HALF_SIDE_M - x_m) / dx);
    }
    if (dy > 0) {
        distance = std::min(distance, (HALF_SIDE_M - y_m) / dy);
    } else if (dy < 0) {
        distance = std::min(distance, (-HALF_SIDE_M - y_m) / dy);
    }
    return distance;
}

}  // namespace sim
