#pragma once

#include <chrono>
#include <condition_variable>

#include "platform/clock.h"

namespace platform {

/// A condition variable whose waits and wake-ups the process's clock sees, for a loop that
/// waits for work: a clock that a test drives then knows that a loop woken here has work at
/// the present instant, and does not move time past it.
class Condition {
public:
    /// Waits under `lock` until `ready()` holds.
    template <typename Lock, typename Predicate>
    void wait(Lock& lock, Predicate ready) {
        Seen<Lock> seen{lock, this};
        while (!ready()) {
            condition.wait(seen);
        }
    }

    /// As wait(), but for at most `limit` of real time; returns `ready()`.
    template <typename Lock, typename Predicate>
    bool wait_for(Lock& lock, std::chrono::microseconds limit, Predicate ready) {
        Seen<Lock> seen{lock, this};
        return condition.wait_for(seen, limit, ready);
    }

    void notify_all() {
        clock().threads_woken_on(this);
        condition.notify_all();
    }

private:
    // The lock as the condition variable takes and gives it back: it tells the clock of the
    // wait while it still holds the lock, so no wake-up can fall between the two.
    template <typename Lock>
    struct Seen {
        Lock& held;
        const void* condition;

        void lock() {
            held.lock();
            clock().thread_woke();
        }
        void unlock() {
            clock().thread_waits_on(condition);
            held.unlock();
        }
    };

    std::condition_variable_any condition;
};

}  // namespace platform
