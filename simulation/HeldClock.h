#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clock.h"

namespace sim {

/// Simulated time that a controller outside the process can hold and move on by steps
/// (korvane_simctl over KORVANE_SIM_CONTROL).
///
/// Running, it goes `factor` times as fast as the steady clock. Paused, it stands still: no
/// sleeper on it wakes and the board's physics, which reads it, does not advance. A step moves
/// a paused clock on to the next wake-up of any sleeper, wakes that one thread (of two due at
/// the same instant, the one with the lower thread id first), waits until it has gone back to
/// sleep on the clock (or to wait on something else: a socket, a condition without a timeout,
/// its own end) and only then wakes the next, until the step's length is used up. So the same
/// requests and steps give the same counts and true pose on every run.
///
/// The clock knows its sleepers: every thread that sleeps on it is registered with its
/// wake-up, and a woken thread that sleeps again is back at once. Only for a woken thread that
/// has not come back does it ask the kernel whether that thread, or any other of the process
/// not asleep on the clock, still runs or has run since the last look (a woken loop may wait on
/// a lock that a preempted logger holds, or trade work with another thread); and at the start
/// and end of a step whether any such thread does (one a request woke, one still starting), so
/// that it runs to its next sleep before time moves.
class HeldClock final : public platform::Clock {
public:
    /// Starts at the steady clock's present reading, running unless `start_paused`.
    HeldClock(double factor, bool start_paused);

    HeldClock(const HeldClock&) = delete;
    HeldClock& operator=(const HeldClock&) = delete;

    time_point now() override;
    void sleep_until(time_point deadline) override;

    void pause();
    void resume();
    /// Pauses the clock if it runs, then moves it on by `length` as described above; it stays
    /// paused.
    void step(duration length);
    bool paused();

    /// The reading the clock started at.
    time_point origin() const { return start; }

private:
    struct Sleeper {
        time_point deadline;
        pid_t tid;
    };
    struct Woken {
        pid_t tid;
        /// It has left its sleep (it runs, or waits on something else).
        bool left = false;
    };

    time_point now_locked() const;
    void pause_locked();
    /// Waits until every woken thread is back asleep or waiting on something other than the
    /// clock and, for `everyone`, no other thread of the process but the caller runs either.
    void settle(std::unique_lock<std::mutex>& lock, bool everyone);

    std::mutex mutex;
    std::condition_variable changed;
    const double speedup;
    const time_point start;
    bool held;
    // Running: the reading is base_reading + (steady now - base_real) * speedup.
    time_point base_reading;
    std::chrono::steady_clock::time_point base_real;
    // Paused: the reading.
    time_point held_reading;
    std::map<std::thread::id, Sleeper> asleep;
    std::map<std::thread::id, Woken> woken;
    // Counts every change of the sets above.
    uint64_t generation = 0;
};

}  // namespace sim
