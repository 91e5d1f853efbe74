#pragma once

#include <chrono>
#include <thread>

#include "WatchdogState.h"

/// Stops the robot once when health updates stop. Every 250 ms it checks the time of the
/// last update: while it is under 500 ms old the board's version is read (a periodic
/// exchange with the board); once it is older, all motors go to power 0 and the IR emitters
/// off, once per silence. The thread only reads the clock, checks and sleeps; what a check
/// decides is WatchdogState's.
class HealthChecker {
public:
    static HealthChecker& getInstance();

    HealthChecker(const HealthChecker&) = delete;
    HealthChecker& operator=(const HealthChecker&) = delete;

    /// Records a health update now; callable from any thread.
    void update();
    /// Records a health update at `now`.
    void update(std::chrono::steady_clock::time_point now);
    /// One check at `now`, acting on what it decides.
    void check(std::chrono::steady_clock::time_point now);

private:
    HealthChecker();

    void check_loop();

    WatchdogState state;
    std::thread check_thread;
};
