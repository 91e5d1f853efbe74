/*
 * Builds CLI11 validators that test an option's text against a rule and word the refusal. The
 * three public functions differ only in the test they hand to check_with, which wraps it in the
 * validator; an empty string returned from there means that the value passed. The test is a plain
 * function pointer, so the lambdas capture nothing and get their bounds as arguments.
 */
#include "NumberCheck.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace korvanectl {

namespace {

CLI::Validator check_with(const std::string& kind, bool (*accepted)(const std::string& text, double low, double high),
                          double low, double high) {
    return CLI::Validator(
        [=](std::string& text) { return accepted(text, low, high) ? std::string() : "'" + text + "' is not " + kind; },
        "");
}

bool parse_number(const std::string& text, double& value) {
    // strtod would turn empty text into 0 with end on the terminator, which the test below would
    // accept.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // end marks the first character strtod did not take: "5s" stops at the "s" and fails, while
    // "inf" is read whole and fails isfinite.
    return *end == '\0' && std::isfinite(value);
}

}  // namespace

CLI::Validator number_check(const std::string& kind, double low, double high) {
    return check_with(
        kind,
        [](const std::string& text, double low, double high) {
            double value = 0.0;
            return parse_number(text, value) && value >= low && value <= high;
        },
        low, high);
}

CLI::Validator whole_number_check(const std::string& kind, long low, long high) {
    return check_with(
        kind,
        [](const std::string& text, double low, double high) {
            if (text.empty()) {
                return false;
            }
            char* end = nullptr;
            // strtol reports overflow through errno and never resets it, so an old error would
            // refuse a good value.
            errno = 0;
            const long value = std::strtol(text.c_str(), &end, 10);
            return *end == '\0' && errno == 0 && value >= low && value <= high;
        },
        static_cast<double>(low), static_cast<double>(high));
}

CLI::Validator positive_number_check(const std::string& kind) {
    return check_with(
        kind,
        [](const std::string& text, double, double) {
            double value = 0.0;
            return parse_number(text, value) && value > 0.0;
        },
        0.0, 0.0);
}

}  // namespace korvanectl
