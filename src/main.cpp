#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "ClosedLoopMotorController.h"
#include "HealthChecker.h"
#include "IRSensors.h"
#include "LineFormatter.h"
#include "LogOutput.h"
#include "communication/TCPSocketServer.h"
#include "communication/UnixSocketServer.h"
#include "logEscape.h"
#include "platform/lifetime.h"
#include "processExit.h"
#include "reset.h"

namespace {

struct StopSignal {
    int number;
    const char* name;
    int exit_status;
};

// Each stops the motors and the emitters alike. SIGTERM (systemctl stop) and SIGINT (Ctrl-C)
// are how this daemon is asked to end: status 0. The others are nobody's way of stopping the
// service, so they end it as a failure (128 + the signal, as a shell reports a killed program)
// that "systemctl status" shows; Restart=always brings it back either way.
constexpr StopSignal STOP_SIGNALS[] = {
    {SIGTERM, "SIGTERM", 0},
    {SIGINT, "SIGINT", 0},
    {SIGHUP, "SIGHUP", 128 + SIGHUP},
    {SIGQUIT, "SIGQUIT", 128 + SIGQUIT},
    {SIGUSR1, "SIGUSR1", 128 + SIGUSR1},
    {SIGUSR2, "SIGUSR2", 128 + SIGUSR2},
    {SIGALRM, "SIGALRM", 128 + SIGALRM},
};

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const StopSignal& stop : STOP_SIGNALS) {
        sigaddset(&signals, stop.number);
    }
    return signals;
}

const StopSignal* find_stop_signal(int number) {
    for (const StopSignal& stop : STOP_SIGNALS) {
        if (stop.number == number) {
            return &stop;
        }
    }
    return nullptr;
}

// Waits for one of the stop signals for at most `lifetime`; returns the signal, or 0 once the
// lifetime is over. The signals are blocked in every thread, so they wait here as pending
// signals and no handler ever runs code that is unsafe in one. The lifetime is wall-clock
// time in every build (sigtimedwait knows no other), whatever clock the robot runs on.
int wait_for_stop_signal(std::chrono::milliseconds lifetime) {
    const sigset_t signals = stop_signals();
    const auto end = std::chrono::steady_clock::now() + lifetime;
    while (true) {
        const auto remaining = end - std::chrono::steady_clock::now();
        if (remaining <= std::chrono::steady_clock::duration::zero()) {
            return 0;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining - seconds);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(seconds.count());
        timeout.tv_nsec = static_cast<long>(nanoseconds.count());
        const int received = ::sigtimedwait(&signals, nullptr, &timeout);
        if (received > 0) {
            return received;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return 0;
        }
    }
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
    // Before any thread exists, so that every thread inherits the mask.
    const sigset_t signals = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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

    const int received = wait_for_stop_signal(platform::service_lifetime());
    // Every end the daemon sees leaves the robot at rest: a signal, or its life running out
    // (after which the unit starts it again).
    ClosedLoopMotorController::getInstance().stop_and_hold();
    IRSensors::disable();
    const StopSignal* stop = find_stop_signal(received);
    const std::string last_line =
        stop ? fmt::format("Received {}: motors stopped and IR emitters off, ending korvane_server", stop->name)
             : "End of service lifetime: motors stopped and IR emitters off, ending korvane_server";

    // The server, watchdog and control threads are still running: leave without running
    // static destructors under them, with this line the last one of the log.
    processExit::end_process_with_last_line(stop ? stop->exit_status : 0, last_line);
}
