#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvanectl {

/// Parses "PORT=VALUE" words such as "0=50" or "3=-12.5" for the motor commands.
///
/// Ports are 0 to 3, each at most once; values must be finite and within
/// [-limit, limit]. Throws std::invalid_argument with a message naming the bad word.
std::vector<std::pair<unsigned, double>> parse_port_values(const std::vector<std::string>& words, double limit);

}  // namespace korvanectl
