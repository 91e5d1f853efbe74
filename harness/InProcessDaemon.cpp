#include "InProcessDaemon.h"

#include <chrono>
#include <thread>

#include <spdlog/spdlog.h>

#include "FramedConnection.h"
#include "HealthChecker.h"
#include "communication/TCPSocketServer.h"
#include "communication/UnixSocketServer.h"
#include "reset.h"

namespace korvane_harness {

namespace {

// Long enough for a daemon on a loaded machine, under a sanitizer or an emulated board, to
// come up: only one that never does reaches it.
constexpr std::chrono::seconds CONNECT_BOUND(60);

template <typename Connect>
bool wait_until_connectable(Connect connect) {
    const auto deadline = std::chrono::steady_clock::now() + CONNECT_BOUND;
    while (std::chrono::steady_clock::now() < deadline) {
        if (connect()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

bool wait_for_unix_socket() {
    return wait_until_connectable([] { return korvane_client::FramedConnection::unix_socket().connected(); });
}

bool wait_for_tcp_port() {
    return wait_until_connectable([] { return korvane_client::FramedConnection::tcp().connected(); });
}

std::string start_daemon(DaemonOptions options, bool reset_board) {
    if (reset_board) {
        Reset::reset_robot();
    }
    spdlog::set_pattern("%H:%M:%S.%e %^%-8l%$: %v", spdlog::pattern_time_type::local);
    spdlog::set_level(spdlog::level::info);

    // Like main's, these live as long as the process.
    if (options.unix_server) {
        new UnixSocketServer();
    }
    if (options.tcp_server) {
        new TCPSocketServer();
    }
    if (options.watchdog) {
        HealthChecker::getInstance();
    }
    if (options.unix_server && !wait_for_unix_socket()) {
        return "the local socket did not come up within 60 s";
    }
    if (options.tcp_server && !wait_for_tcp_port()) {
        return "the TCP port did not come up within 60 s";
    }
    return "";
}

}  // namespace korvane_harness
