#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace korvane_test {

struct DaemonOptions {
    bool unix_server = true;
    bool tcp_server = true;
    /// The watchdog stops all motors about 500 ms after start unless health updates come;
    /// tests of other behaviour leave it out.
    bool watchdog = false;
};

/// Starts the daemon in this process as main does (servers, optionally the watchdog) on the
/// simulated board, and returns once the sockets listen. The board is reset through the GPIO
/// stand-in first only if `reset_board` is set (it costs 0.6 s).
void start_daemon(DaemonOptions options = {}, bool reset_board = false);

/// Waits until a connection to the local socket / the TCP port succeeds.
void wait_for_unix_socket();
void wait_for_tcp_port();

/// Collects the lines the process-wide logger writes, for tests that check log output.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    /// Number of lines containing `text`.
    int count(const std::string& text) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink;
};

}  // namespace korvane_test
