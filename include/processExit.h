#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "LogOutput.h"

namespace processExit {

/// How long the end of the process waits for queued log lines to reach a stalled output.
constexpr std::chrono::milliseconds LOG_DRAIN_LIMIT{800};

/// Ends the whole process with `status`, from any thread.
///
/// The daemon's threads are detached and keep running while the process goes down. A plain
/// exit() would run static destructors (the logger registry among them) under their feet, so
/// the queued log lines are written and the process leaves without destroying anything.
[[noreturn]] inline void end_process(int status) {
    // While standard output is blocked its stream stays locked by the log writer: flushing it
    // here as well would wait for ever.
    if (LogOutput::drain(LOG_DRAIN_LIMIT)) {
        std::fflush(stdout);
    }
    std::fflush(stderr);
    std::_Exit(status);
}

/// Ends the whole process with `status`, `line` being the last line of its log whatever the
/// other threads were logging.
[[noreturn]] inline void end_process_with_last_line(int status, const std::string& line) {
    // The log takes no line after this one; an output that stayed blocked is left as it is.
    LogOutput::write_last_line(line, LOG_DRAIN_LIMIT);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace processExit
