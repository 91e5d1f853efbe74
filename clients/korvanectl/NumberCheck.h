#pragma once

#include <limits>
#include <string>

#include <CLI/CLI.hpp>

namespace korvanectl {

/// Checks an option's value before CLI11 converts it, so that "--timeout abc" is answered
/// with "--timeout: 'abc' is not a number of seconds from 0 to 3600" rather than a
/// conversion failure. `kind` completes "'VALUE' is not ...". Infinity and NaN never pass.
CLI::Validator number_check(const std::string& kind, double low = -std::numeric_limits<double>::max(),
                            double high = std::numeric_limits<double>::max());

/// As number_check, for a value that must also be whole ("--count 2.5" is refused).
CLI::Validator whole_number_check(const std::string& kind, long low, long high);

/// As number_check, for a value that must be above zero.
CLI::Validator positive_number_check(const std::string& kind);

}  // namespace korvanectl
