#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <spdlog/common.h>

/// The process-wide logger's way to standard output. Lines go through a bounded queue to a
/// writer thread of their own, so that a standard output nobody drains (a stalled journal, a
/// terminal on hold, a pipe nobody reads) costs the oldest queued lines and never blocks a
/// control loop, the watchdog or a server in a log call. The writer writes the lines of about
/// 20 ms in one call, so a driving robot's log costs a few writes a second, not one a line.
class LogOutput {
public:
    /// Lines the queue holds while standard output is blocked; older ones are dropped first.
    static constexpr size_t QUEUE_LINES = 2048;

    /// Replaces the default logger by one writing to standard output through the queue (in
    /// colour on a terminal), dropping the oldest lines when it overruns. Call once, before the daemon's
    /// threads start, so that the writer thread inherits their signal mask.
    static void use_asynchronous_stdout();

    /// Waits until every line logged before the call has been written, for at most `limit`.
    /// Returns false if standard output stayed blocked that long.
    static bool drain(std::chrono::milliseconds limit);

    /// Every line's layout: time of day with milliseconds, the level padded to eight.
    static constexpr const char* PATTERN = "%H:%M:%S.%e %^%-8l%$: %v";

    /// Closes the log with `line` at info level as its very last line: the lines already
    /// logged are written first (for at most `limit`), and a line another thread logs from
    /// then on is dropped. Only the end of the process may follow. Returns false if standard
    /// output stayed blocked.
    static bool write_last_line(const std::string& line, std::chrono::milliseconds limit);

    /// The level a service asks for with KORVANE_LOG_LEVEL: one of spdlog's names (trace,
    /// debug, info, warning or warn, error or err, critical, off); debug when `name` is null or
    /// empty; nullopt for anything else.
    static std::optional<spdlog::level::level_enum> level_named(const char* name);

private:
    LogOutput() = delete;
};
