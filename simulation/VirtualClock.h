#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace sim {

/// Simulated time for tests, in lockstep with the threads that take part in it.
///
/// The thread that makes the clock drives it: time stands still while that thread is awake,
/// so whatever a test does between two sleeps happens at one instant. The clock knows which
/// threads have work at the present instant: the driver, threads started through
/// start_thread(), a request being answered (platform::Clock::Work) and a loop woken through a
/// platform::Condition. Time moves on only while none of them has: it then jumps to the
/// earliest wake-up of a sleeper and wakes that one thread (of two due at once, the one the
/// clock knew first; the driver last), and wakes the next only once that one sleeps or waits
/// on the clock again. Nothing is judged from real time or from the kernel's view of threads.
///
/// So a 4 ms control loop and a 250 ms watchdog run the very same sequence of steps on any
/// machine, under a sanitizer or not, and two simulated seconds cost milliseconds. A thread the
/// clock knows that blocks on something else (a socket, a lock held by a thread that waits for
/// time) holds time until it comes back; a sleep on the clock from a thread it does not know
/// ends the process with a message, since nothing could tell when that thread is done.
class VirtualClock final : public platform::Clock {
public:
    /// Starts at the steady clock's present reading, so time points taken before stay valid.
    VirtualClock();

    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    time_point now() override;
    void sleep_until(time_point deadline) override;

    bool thread_takes_part(const std::string& request) override;
    void thread_leaves() override;
    void thread_waits_on(const void* condition) override;
    void thread_woke() override;
    void threads_woken_on(const void* condition) override;

    /// Threads asleep on the clock now, the driver among them if it is.
    size_t threads_asleep();

    /// Moves time on by `step` at once, waking no one: for tests of code without threads.
    void advance(duration step);

    /// How many times a thread has come to take part so far (a request taken up, a thread
    /// started on the clock).
    uint64_t work_taken_up();

    /// For a test that sends a request whose answer needs time to pass: the daemon must have
    /// taken it up before time moves, and the test must see its answer at the instant it was
    /// written.
    class WorkInProgress {
    public:
        /// Waits until work on `request` has been taken up, later than the first `taken_before`
        /// pieces, for at most `limit` of real time; taken() says whether it was.
        WorkInProgress(VirtualClock& clock, const std::string& request, uint64_t taken_before,
                       std::chrono::milliseconds limit);
        bool taken() const { return index != 0; }
        /// Whether that work has ended (its answer, if any, has been written).
        bool ended();

    private:
        VirtualClock& clock;
        uint64_t index = 0;
    };

    /// Lets time run while the driving thread waits on something other than the clock (a
    /// thread to join) that needs simulated time to pass. On any other thread it changes
    /// nothing: only the driver holds time.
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
    enum class State { WORKING, ASLEEP, WAITING };
    struct Member {
        uint64_t order;  // when the clock came to know it; wakes first of those due at once
        State state;
        time_point due;
        const void* condition;
        uint64_t work;  // the index of its piece of work, 0 for a thread started on the clock
    };

    Member* member(std::thread::id thread);
    bool anyone_working() const;
    void wake_next_sleeper();

    std::mutex mutex;
    std::condition_variable changed;
    time_point current;
    const std::thread::id driver;
    int running_freely = 0;
    uint64_t next_order = 0;
    uint64_t works_taken = 0;
    std::set<uint64_t> works_ended;
    std::map<uint64_t, size_t> work_requests;  // a hash of each piece's request, by its index
    std::map<std::thread::id, Member> members;
};

}  // namespace sim
