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
/// map of keys to numbers. Keys not given keep their defaults. Throws RobotDescriptionError on
/// a syntax error, an unknown section or key, a key without a number, or a value out of range;
/// nothing of a faulty file is taken over.
RobotDescription parse_robot_description(const std::string& text, const std::string& source_name);
/// The same for the contents of the file at `path`.
RobotDescription read_robot_description(const std::string& path);

}  // namespace sim
