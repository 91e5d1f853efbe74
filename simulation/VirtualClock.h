#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"

namespace sim {

/// Simulated time for tests, in lockstep with the threads that sleep on it.
///
/// The thread that makes the clock drives it: time stands still while that thread is awake,
/// so whatever a test does between two sleeps happens at one instant. While it sleeps on the
/// clock (or lets time run, below), time jumps straight to the earliest wake-up of any
/// sleeper; each thread woken runs until it sleeps on the clock again before time moves on.
/// A woken thread that goes off to wait on something else (a socket, a condition variable)
/// holds time back for at most a short real grace period.
///
/// So a 4 ms control loop and a 250 ms watchdog run the very same sequence of steps on any
/// machine, under a sanitizer or not, and two simulated seconds cost milliseconds.
class VirtualClock final : public platform::Clock {
public:
    /// Starts at the steady clock's present reading, so time points taken before stay valid.
    VirtualClock();

    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    time_point now() override;
    void sleep_until(time_point deadline) override;

    /// Threads asleep on the clock now, the driver among them if it is.
    size_t threads_asleep();

    /// Moves time on by `step` at once, waking no one: for tests of code without threads.
    void advance(duration step);

    /// Lets time run while the driving thread waits on something other than the clock (a
    /// reply on a socket, a thread to join) that needs simulated time to pass. On any other
    /// thread it changes nothing: only the driver holds time.
    class LetTimeRun {
    public:
        explicit LetTimeRun(VirtualClock& clock);
        ~LetTimeRun();
        LetTimeRun(const LetTimeRun&) = delete;
        LetTimeRun& operator=(const LetTimeRun&) = delete;

    private:
        VirtualClock& clock;
        bool on_driver;
    };

private:
    bool woken_settled();
    bool may_advance();
    void advance_to_next_wake_up();

    std::mutex mutex;
    std::condition_variable changed;
    time_point current;
    const std::thread::id driver;
    int running_freely = 0;
    // The threads asleep on the clock and when each is due.
    std::map<std::thread::id, time_point> asleep;
    // Threads woken by the clock that have not yet come back to sleep, and since when (real).
    std::set<std::thread::id> woken;
    std::chrono::steady_clock::time_point woken_since;
};

}  // namespace sim
