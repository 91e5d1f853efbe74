#pragma once

#include <chrono>
#include <string>

/// The process-wide logger's way to standard output. Lines go through a bounded queue to a
/// writer thread of their own, so that a standard output nobody drains (a stalled journal, a
/// terminal on hold, a pipe nobody reads) costs the oldest queued lines and never blocks a
/// control loop, the watchdog or a server in a log call.
class LogOutput {
public:
    /// Lines the queue holds while standard output is blocked; older ones are dropped first.
    static constexpr size_t QUEUE_LINES = 2048;

    /// Replaces the default logger by an asynchronous one writing to standard output (in
    /// colour on a terminal) with the overrun-oldest policy. Call once, before the daemon's
    /// threads start, so that the writer thread inherits their signal mask.
    static void use_asynchronous_stdout();

    /// Waits until every line logged before the call has been written, for at most `limit`.
    /// Returns false if standard output stayed blocked that long.
    static bool drain(std::chrono::milliseconds limit);

    /// Every line's layout: time of day with milliseconds, the level padded to eight.
    static constexpr const char* PATTERN = "%H:%M:%S.%e %^%-8l%$: %v";

    /// Closes the log with `line` at info level as its very last line: every logger is shut
    /// first, the lines already logged are written (for at most `limit`), and standard output
    /// then stays locked by the calling thread, so that a line another thread was still
    /// logging comes before it or never. Only the end of the process may follow. Returns false,
    /// writing nothing, if standard output stayed blocked.
    static bool write_last_line(const std::string& line, std::chrono::milliseconds limit);

private:
    LogOutput() = delete;
};
