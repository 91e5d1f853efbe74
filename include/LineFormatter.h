#pragma once

#include <chrono>
#include <ctime>
#include <memory>

#include <spdlog/formatter.h>

/// The daemon's line layout, LogOutput::PATTERN with the local time of day, written straight:
/// the same bytes and the same coloured range as spdlog's pattern formatter gives for that
/// pattern, for a fraction of its work on a line (a debug-level robot logs 1,000 lines a
/// second). The time of day is worked out once a second.
class LineFormatter : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& destination) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    std::chrono::seconds cached_second{-1};
    // "HH:MM:SS." of cached_second.
    char time_of_day[9] = {};
};
