// The daemon's own line formatter writes what spdlog's pattern formatter writes for the
// daemon's pattern: the same bytes and the same coloured range, at every level and across the
// second, minute and hour.
#include <chrono>
#include <ctime>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include <spdlog/pattern_formatter.h>

#include "LineFormatter.h"
#include "LogOutput.h"

namespace {

using Case = std::tuple<spdlog::level::level_enum, int>;

// Milliseconds after a local midnight: each case's line and the next one.
class LineFormatterLayout : public testing::TestWithParam<Case> {};

spdlog::log_clock::time_point at_local_millis(long long millis_after_midnight) {
    std::tm midnight{};
    midnight.tm_year = 126;
    midnight.tm_mon = 11;
    midnight.tm_mday = 20;
    midnight.tm_isdst = -1;
    const auto start = spdlog::log_clock::from_time_t(std::mktime(&midnight));
    return start + std::chrono::milliseconds(millis_after_midnight);
}

std::string formatted(spdlog::formatter& formatter, spdlog::details::log_msg& message) {
    spdlog::memory_buf_t buffer;
    formatter.format(message, buffer);
    return std::string(buffer.data(), buffer.size()) + "|" + std::to_string(message.color_range_start) + "-" +
           std::to_string(message.color_range_end);
}

}  // namespace

TEST_P(LineFormatterLayout, WritesWhatThePatternFormatterWrites) {
    const auto [level, millis] = GetParam();
    spdlog::pattern_formatter reference(LogOutput::PATTERN, spdlog::pattern_time_type::local);
    LineFormatter formatter;
    // Two lines each: the second one a millisecond later, and one a second later, so that the
    // time of day kept from the line before is seen to change.
    for (const long long offset : {0LL, 1LL, 1000LL, 61001LL}) {
        spdlog::details::log_msg message("", level, "PID: E-0.0009 P-0.0136 {} x");
        message.time = at_local_millis(millis + offset);
        spdlog::details::log_msg same = message;
        EXPECT_EQ(formatted(formatter, message), formatted(reference, same)) << "offset " << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(LevelsAndTimes, LineFormatterLayout,
                         testing::Combine(testing::Values(spdlog::level::trace, spdlog::level::debug,
                                                          spdlog::level::info, spdlog::level::warn, spdlog::level::err,
                                                          spdlog::level::critical),
                                          testing::Values(0, 999, 59999, 3599998, 86398999)));

TEST(LineFormatter, CloneWritesTheSame) {
    LineFormatter formatter;
    const auto clone = formatter.clone();
    spdlog::details::log_msg message("", spdlog::level::info, "Starting korvane_server...");
    message.time = at_local_millis(45296789);
    spdlog::details::log_msg same = message;
    EXPECT_EQ(formatted(formatter, message), formatted(*clone, same));
}
