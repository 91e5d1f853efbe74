#pragma once

#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

namespace processExit {

/// Ends the whole process with `status`, from any thread.
///
/// The daemon's threads are detached and keep running while the process goes down. A plain
/// exit() would run static destructors (the logger registry among them) under their feet, so
/// the log is flushed and the process leaves without destroying anything.
[[noreturn]] inline void end_process(int status) {
    if (auto logger = spdlog::default_logger_raw()) {
        logger->flush();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace processExit
