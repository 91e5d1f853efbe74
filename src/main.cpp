#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "ClosedLoopMotorController.h"
#include "HealthChecker.h"
#include "IRSensors.h"
#include "LineFormatter.h"
#include "LogOutput.h"
#include "StopSignals.h"
#include "communication/TCPSocketServer.h"
#include "communication/UnixSocketServer.h"
#include "logEscape.h"
#include "platform/lifetime.h"
#include "processExit.h"
#include "reset.h"

// The arguments are ignored: the unit and the scripts that start the daemon pass none and every
// setting comes from the environment, so an argument left over in a unit changes nothing.
int main(int /*argc*/, char** /*argv*/) {
    // Before any thread exists, so that every thread inherits the mask.
    stopSignals::block_in_every_thread();
    // A standard output whose reader has gone then costs log lines, not the process.
    ::signal(SIGPIPE, SIG_IGN);

    LogOutput::use_asynchronous_stdout();
    spdlog::set_formatter(std::make_unique<LineFormatter>());
    // A misspelt level ends the daemon before it resets the board, rather than leaving a
    // service logging at a level nobody asked for.
    const char* const level_name = std::getenv("KORVANE_LOG_LEVEL");
    const auto level = LogOutput::level_named(level_name);
    if (!level) {
        spdlog::error(
            "KORVANE_LOG_LEVEL={} is not a log level: use trace, debug, info, warning, error, critical"
            " or off",
            logEscape::escaped(level_name));
        processExit::end_process(1);
    }
    spdlog::set_level(*level);

    // Before the reset: a second instance must neither reset the board under the first one
    // nor take its socket path.
    if (UnixSocketServer::another_instance_serves()) {
        spdlog::error("Another instance of korvane_server serves /tmp/korvane; this one ends");
        processExit::end_process(1);
    }

    Reset::reset_robot();

    spdlog::info("Starting korvane_server...");

    UnixSocketServer unixSocketServer;
    TCPSocketServer tcpSocketServer;
    HealthChecker::getInstance();
    // The speed loop feeds the service manager's watchdog, idle or not, from now on.
    ClosedLoopMotorController::getInstance();

    sd_notify(0, "READY=1");

    const int received = stopSignals::wait_for_one(platform::service_lifetime());
    // Every end the daemon sees leaves the robot at rest: a signal, or its life running out
    // (after which the unit starts it again).
    ClosedLoopMotorController::getInstance().stop_and_hold();
    IRSensors::disable();
    const stopSignals::StopSignal* stop = stopSignals::find(received);
    const std::string last_line =
        stop ? fmt::format("Received {}: motors stopped and IR emitters off, ending korvane_server", stop->name)
             : "End of service lifetime: motors stopped and IR emitters off, ending korvane_server";

    // The server, watchdog and control threads are still running: leave without running
    // static destructors under them, with this line the last one of the log.
    processExit::end_process_with_last_line(stop ? stop->exit_status : 0, last_line);
}
