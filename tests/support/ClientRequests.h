#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Korvane.pb.h"
#include "Waiting.h"

namespace korvane_test {

// Requests to a running daemon through its local socket, as a client makes them. They work
// the same on a daemon in this process and on one in a child process.

/// A value for one motor port: a power in percent or a speed in rad/s.
struct Target {
    uint32_t port;
    double value;
};

Korvane::GenericResponse set_speeds(const std::vector<Target>& targets);
Korvane::GenericResponse set_powers(const std::vector<Target>& targets);
std::vector<double> velocities();
std::vector<int32_t> positions();
std::vector<uint32_t> ir_readings();

bool near_target(double measured, double target, double fraction);

/// True once the mean of a second of reported velocities (50 readings) is within `fraction`
/// of its target on every port of `targets`. With the speed gains (P 15, I 5) the proportional part alone leaves
/// a few rad/s of error at these speeds and the integral takes it out with a time constant of
/// P / I = 3 s, so holding within a few percent takes some seconds, not one. It waits at
/// most a minute, then prints the last reading.
bool wait_for_held_speeds(const std::vector<Target>& targets, double fraction);

/// A second client that keeps the watchdog fed over TCP, an update every `period` (200 ms
/// unless a daemon on a faster clock needs them more often), until it is stopped or dropped;
/// it remembers when its last update went out and when its answer came back.
class HealthFeeder {
public:
    explicit HealthFeeder(std::chrono::milliseconds period = std::chrono::milliseconds(200));
    ~HealthFeeder();
    HealthFeeder(const HealthFeeder&) = delete;
    HealthFeeder& operator=(const HealthFeeder&) = delete;

    void stop();
    /// Both are the clock's epoch until the first update has been answered.
    std::chrono::steady_clock::time_point last_sent();
    std::chrono::steady_clock::time_point last_answered();

private:
    void run();

    const std::chrono::milliseconds period;
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::chrono::steady_clock::time_point sent;
    std::chrono::steady_clock::time_point answered;
    std::thread worker;
};

}  // namespace korvane_test
