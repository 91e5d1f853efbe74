#include <systemd/sd-daemon.h>

#include <chrono>
#include <thread>

#include <spdlog/spdlog.h>

#include "HealthChecker.h"
#include "communication/TCPSocketServer.h"
#include "communication/UnixSocketServer.h"
#include "platform/lifetime.h"
#include "processExit.h"
#include "reset.h"

int main(int /*argc*/, char** /*argv*/) {
    Reset::reset_robot();

    spdlog::set_pattern("%H:%M:%S.%e %^%-8l%$: %v", spdlog::pattern_time_type::local);
    spdlog::set_level(spdlog::level::debug);
    spdlog::info("Starting korvane_server...");

    UnixSocketServer unixSocketServer;
    TCPSocketServer tcpSocketServer;
    HealthChecker::getInstance();

    sd_notify(0, "READY=1");

    std::this_thread::sleep_for(platform::service_lifetime());

    // The server, watchdog and control threads are still running: leave without running
    // static destructors under them.
    processExit::end_process(0);
}
