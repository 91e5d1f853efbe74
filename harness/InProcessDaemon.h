#pragma once

#include <string>

namespace korvane_harness {

struct DaemonOptions {
    bool unix_server = true;
    bool tcp_server = true;
    /// The watchdog stops all motors about 500 ms after start unless health updates come;
    /// tests of other behaviour leave it out.
    bool watchdog = false;
};

/// Starts the daemon in this process as main does (servers, optionally the watchdog) on the
/// simulated board, and returns once the sockets listen. The board is reset through the GPIO
/// stand-in first only if `reset_board` is set (it costs 0.6 s). Returns what did not come up
/// within 60 s, or an empty string.
std::string start_daemon(DaemonOptions options = {}, bool reset_board = false);

/// Whether a connection to the local socket / the TCP port succeeds within 60 s.
bool wait_for_unix_socket();
bool wait_for_tcp_port();

}  // namespace korvane_harness
