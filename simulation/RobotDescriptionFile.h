#pragma once

#include <stdexcept>
#include <string>

#include "RobotDescription.h"

namespace sim {

/// A robot description file that cannot be used; the message names the file and the key.
class RobotDescriptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads a robot description from YAML text: sections as in RobotDescription::fields(), each a
/// map of keys to numbers. Keys not given keep their defaults. The section `faults` maps each of
/// encoder_reversed, encoder_dead, wheel_jammed and motor_reversed to the port (0 .. 3) that has
/// it, and drive_ports_swapped to 0 or 1 (see RobotFaults). Throws RobotDescriptionError on
/// a syntax error, an unknown section or key, a section or key given twice, a key without a
/// number, or a value out of range; nothing of a faulty file is taken over.
RobotDescription parse_robot_description(const std::string& text, const std::string& source_name);
/// The same for the contents of the file at `path`; a directory there is refused, not read as
/// an empty file.
RobotDescription read_robot_description(const std::string& path);

}  // namespace sim
