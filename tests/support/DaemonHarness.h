#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "InProcessDaemon.h"

namespace korvane_test {

using korvane_harness::DaemonOptions;

/// korvane_harness::start_daemon; fails the calling test if a socket does not come up.
void start_daemon(DaemonOptions options = {}, bool reset_board = false);

/// Waits until a connection to the local socket / the TCP port succeeds; fails the calling
/// test if none does within 60 s.
void wait_for_unix_socket();
void wait_for_tcp_port();

/// Collects the lines the process-wide logger writes from its construction on, for tests that
/// check log output.
class LogCapture {
public:
    /// Puts the one sink every LogCapture reads on the default logger. The test main calls it
    /// before any thread exists: adding or removing a sink while a daemon thread logs would
    /// race on the logger's list of sinks and could free a sink in use.
    static void install();

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() const;
    /// Number of lines containing `text`.
    int count(const std::string& text) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink;
    size_t first_line;
};

}  // namespace korvane_test
