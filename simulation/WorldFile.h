#pragma once

#include <stdexcept>
#include <string>

#include "World.h"

namespace sim {

/// A world file that cannot be used; the message names the file and the key.
class WorldFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads a world from YAML text, in metres and radians on a frame centred on the arena:
///   arena: {width_m: 4, depth_m: 4}
///   start: {x_m: 0, y_m: 0, theta_rad: 0}
///   boxes: [{x_m: 0.6, y_m: 0, width_m: 0.2, depth_m: 0.4, yaw_rad: 0}]
///   cylinders: [{x_m: -1, y_m: 0.5, radius_m: 0.1}]
///   ambient: 20
/// Every part may be left out and keeps World's default; within a box or a cylinder every key
/// is needed but yaw_rad (0). Throws WorldFileError on a syntax error, an unknown or repeated
/// key, a value of the wrong kind, a size that is not positive, or a start where a round body
/// of `body_radius_m` would overlap a wall or an obstacle.
World parse_world(const std::string& text, const std::string& source_name, double body_radius_m);
/// The same for the contents of the file at `path`; a directory there is refused.
World read_world(const std::string& path, double body_radius_m);

}  // namespace sim
