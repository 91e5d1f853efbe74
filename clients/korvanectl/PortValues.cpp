/*
 * Parses the PORT=VALUE words of a motor command into pairs, in the order given. Each word is
 * split, then its port, its number and its range are checked in turn, and the first bad word
 * throws, so a caller gets either the whole list or none of it.
 */
#include "PortValues.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace korvanectl {

namespace {
constexpr unsigned PORT_COUNT = 4;
}

std::vector<std::pair<unsigned, double>> parse_port_values(const std::vector<std::string>& words, double limit) {
    std::vector<std::pair<unsigned, double>> result;
    std::array<bool, PORT_COUNT> seen{};
    for (const auto& word : words) {
        // The split is at the first "=", so "0=5=6" leaves "5=6" as the value, which fails the
        // number check.
        const auto equals = word.find('=');
        if (equals == std::string::npos) {
            throw std::invalid_argument("'" + word + "': expected PORT=VALUE, e.g. 0=50");
        }
        const std::string port_text = word.substr(0, equals);
        const std::string value_text = word.substr(equals + 1);
        // Exactly one digit below PORT_COUNT passes: "", "00" and "4" are refused, and the index
        // into seen stays in range.
        if (port_text.size() != 1 || port_text[0] < '0' || port_text[0] >= static_cast<char>('0' + PORT_COUNT)) {
            throw std::invalid_argument("'" + word + "': the port must be 0, 1, 2 or 3");
        }
        const unsigned port = static_cast<unsigned>(port_text[0] - '0');
        if (seen.at(port)) {
            throw std::invalid_argument("'" + word + "': port " + port_text + " is given twice");
        }
        seen.at(port) = true;

        // strtod alone would accept "50abc" as 50 and "nan" as a number.
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it, so an earlier ERANGE would
        // condemn a good value. "1e999" is refused through it.
        errno = 0;
        const double value = std::strtod(value_text.c_str(), &end);
        if (value_text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value)) {
            throw std::invalid_argument("'" + word + "': '" + value_text + "' is not a finite number");
        }
        // The limits themselves are allowed: with a limit of 100, -100 passes and 100.5 does not.
        if (std::fabs(value) > limit) {
            char range[64];
            std::snprintf(range, sizeof(range), "between %g and %g", -limit, limit);
            throw std::invalid_argument("'" + word + "': the value must lie " + range);
        }
        result.emplace_back(port, value);
    }
    return result;
}

}  // namespace korvanectl
