#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

// Where the daemon's time comes from. On the robot it is the steady clock; the simulated build
// may run a clock that tests drive, or one that runs faster than real time, so that the control
// loops, the watchdog and the board's physics all see the same time.
namespace platform {

/// A monotonic clock and the sleeps measured on it.
///
/// A clock that a test drives moves time on only once every thread with work at the present
/// instant has gone to sleep or to wait on it. The hooks below tell it which threads those are:
/// threads started through start_thread(), a request being answered (Work) and a loop woken
/// through a platform::Condition. Other clocks ignore them.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    virtual time_point now() = 0;
    /// Returns once now() has reached `deadline` (at once if it has already).
    virtual void sleep_until(time_point deadline) = 0;

    void sleep_for(duration length) { sleep_until(now() + length); }

    /// Starts `function` on a new thread that this clock knows from its first instruction on;
    /// returns once it does, so threads started one after another are known in that order.
    template <typename Function>
    std::thread start_thread(Function function) {
        // Shared, so that neither side frees it while the other still signals or waits.
        auto known = std::make_shared<std::promise<void>>();
        auto thread_known = known->get_future();
        std::thread thread([this, known, function = std::move(function)]() mutable {
            const bool joined = thread_takes_part({});
            known->set_value();
            function();
            if (joined) {
                thread_leaves();
            }
        });
        thread_known.wait();
        return thread;
    }

    /// Marks the calling thread's work on a request, from taking it up to the end of its
    /// answer: a clock that a test drives holds time while it runs and does not sleep. The
    /// request's bytes let a test tell its own request's work from others'.
    class Work {
    public:
        Work(Clock& clock, const std::string& request) : clock(clock), joined(clock.thread_takes_part(request)) {}
        ~Work() {
            if (joined) {
                clock.thread_leaves();
            }
        }
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;

    private:
        Clock& clock;
        const bool joined;
    };

    /// The calling thread has work at the present instant from now on, until thread_leaves(),
    /// on `request` (empty for a thread of its own); false if the clock knew the thread
    /// already (or keeps no such account).
    virtual bool thread_takes_part(const std::string& request) {
        static_cast<void>(request);
        return false;
    }
    virtual void thread_leaves() {}
    /// The calling thread is about to block on `condition`: no work of its own until woken.
    virtual void thread_waits_on(const void* condition) { static_cast<void>(condition); }
    /// The calling thread is back from a wait, woken or not.
    virtual void thread_woke() {}
    /// The threads waiting on `condition` are woken: they have work again from this moment.
    virtual void threads_woken_on(const void* condition) { static_cast<void>(condition); }
};

/// The clock of this process, the same object for its whole life.
Clock& clock();

}  // namespace platform
