#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

/// Stops the robot once when health updates stop. Every 250 ms it checks the time of the
/// last update: while it is under 500 ms old the board's version is read (a periodic
/// exchange with the board); once it is older, all motors go to power 0 and the IR emitters
/// off, once per silence.
class HealthChecker {
public:
    static HealthChecker& getInstance();

    HealthChecker(const HealthChecker&) = delete;
    HealthChecker& operator=(const HealthChecker&) = delete;

    /// Records a health update now; callable from any thread.
    void update();

private:
    HealthChecker();

    void check_loop();

    std::thread check_thread;
    // Ticks of platform::clock() at the last update, kept atomic so that a check never sees a
    // half-written time.
    std::atomic<std::chrono::steady_clock::rep> last_update;
    bool stop_sent;
};
