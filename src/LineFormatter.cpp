/*
 * Builds a log line from the local time of day with milliseconds, the padded level name, the
 * payload and a line end. The text for hours to seconds is kept between calls and rebuilt only
 * when the second changes, which spares most lines in a burst the local time conversion. Calls on
 * one instance share that text, so they must not overlap.
 */
#include "LineFormatter.h"

#include <spdlog/details/os.h>

namespace {

// The level's name is padded to this width, inside the coloured range.
constexpr size_t LEVEL_WIDTH = 8;

// Writes exactly two characters and no terminator; value must be 0 to 99. 7 gives "07".
void two_digits(int value, char* out) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void LineFormatter::format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& destination) {
    const auto since_epoch = message.time.time_since_epoch();
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    if (second != cached_second) {
        const std::tm local = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(message.time));
        two_digits(local.tm_hour, time_of_day);
        time_of_day[2] = ':';
        two_digits(local.tm_min, time_of_day + 3);
        time_of_day[5] = ':';
        two_digits(local.tm_sec, time_of_day + 6);
        time_of_day[8] = '.';
        cached_second = second;
    }
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - second).count();
    // Zero-padded by hand: 45 ms gives "045" and the space that separates it from the level.
    const char fraction[4] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                              static_cast<char>('0' + millis % 10), ' '};
    destination.append(time_of_day, time_of_day + sizeof(time_of_day));
    destination.append(fraction, fraction + sizeof(fraction));

    // The colour range can be set on a const message because spdlog declares these fields mutable.
    // A sink that colours its output reads them after formatting.
    message.color_range_start = destination.size();
    const spdlog::string_view_t level = spdlog::level::to_string_view(message.level);
    destination.append(level.data(), level.data() + level.size());
    for (size_t padded = level.size(); padded < LEVEL_WIDTH; ++padded) {
        destination.push_back(' ');
    }
    message.color_range_end = destination.size();

    destination.push_back(':');
    destination.push_back(' ');
    destination.append(message.payload.data(), message.payload.data() + message.payload.size());
    const spdlog::string_view_t eol = spdlog::details::os::default_eol;
    destination.append(eol.data(), eol.data() + eol.size());
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
    // The copy starts with its own time cache, so the two can be used under different locks.
    return std::make_unique<LineFormatter>();
}
