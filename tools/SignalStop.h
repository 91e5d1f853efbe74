#pragma once

#include <mutex>

/// From its construction on, a stop signal (stopSignals: SIGINT, SIGTERM, SIGHUP and the rest)
/// ends the program with status 128 + the signal: once the wheels may have been driven
/// (arm), with power 0 on every port and every later command ignored (stop_and_hold), as the
/// daemon stops; before that, without touching the board. Make it before the program starts
/// any thread, and keep it for the life of the process.
class SignalStop {
public:
    SignalStop();
    SignalStop(const SignalStop&) = delete;
    SignalStop& operator=(const SignalStop&) = delete;

    /// From now on the wheels may turn. Never returns once a signal is being handled.
    void arm();
    /// Stops the motors if armed, and says whether it did; for a way out that is not a
    /// signal (an exception).
    bool stop_if_armed();

private:
    void wait_for_signals();

    std::mutex mutex;
    bool armed = false;
};
