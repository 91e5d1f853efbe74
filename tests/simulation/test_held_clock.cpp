// The clock korvane_simctl holds and steps: paused it stands still, a step wakes every sleeper
// due in it in order and lets each run to its next sleep before time moves on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HeldClock.h"

namespace {

using namespace std::chrono_literals;
using sim::HeldClock;

double ms_since(HeldClock& clock, HeldClock::time_point start) {
    return std::chrono::duration<double, std::milli>(clock.now() - start).count();
}

// Real work that takes `length` of real time, as a loop pass on a slow machine does.
void spin(std::chrono::steady_clock::duration length) {
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
    }
}

/// A loop that sleeps `period` on the clock, then works for a while of real time, and notes
/// when (in simulated milliseconds since the clock's start) each pass began.
class Loop {
public:
    Loop(HeldClock& clock, std::chrono::milliseconds period, std::chrono::microseconds work)
        : worker([this, &clock, period, work] {
              while (running) {
                  clock.sleep_for(period);
                  spin(work);
                  std::lock_guard<std::mutex> lock(mutex);
                  passes.push_back(ms_since(clock, clock.origin()));
              }
          }) {}
    /// The loop ends at its next pass, which the clock must be moved on to; then it is joined.
    void stop() { running = false; }
    ~Loop() { worker.join(); }
    std::vector<double> times() {
        std::lock_guard<std::mutex> lock(mutex);
        return passes;
    }

private:
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::vector<double> passes;
    std::thread worker;
};

}  // namespace

TEST(HeldClock, PausedItStandsStillAndNoSleeperWakes) {
    HeldClock clock(1.0, false);
    clock.pause();
    const auto held = clock.now();
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.sleep_for(1ms);
        woke = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(clock.now(), held);
    EXPECT_FALSE(woke);
    clock.step(1ms);
    sleeper.join();
    EXPECT_EQ(clock.now(), held + 1ms);
}

TEST(HeldClock, AStepRunsEveryPassDueInItAtItsTime) {
    HeldClock clock(1.0, true);
    Loop fast(clock, 4ms, 200us);
    // Due with the fast one every fourth pass, and slower to get back to sleep.
    Loop slow(clock, 20ms, 2000us);
    std::this_thread::sleep_for(20ms);  // both asleep; time stood still meanwhile
    clock.step(100ms);
    EXPECT_EQ(clock.now() - clock.origin(), 100ms);
    std::vector<double> expected_fast;
    for (int pass = 1; pass <= 25; ++pass) {
        expected_fast.push_back(4.0 * pass);
    }
    EXPECT_EQ(fast.times(), expected_fast);
    EXPECT_EQ(slow.times(), (std::vector<double>{20, 40, 60, 80, 100}));
    fast.stop();
    slow.stop();
    clock.step(20ms);
}

TEST(HeldClock, AThreadWokenWhilePausedRunsToItsSleepBeforeAStep) {
    // A request wakes a loop at the paused instant (here through a condition); it takes real
    // time before it sleeps on the clock, and the step that follows at once must wait for it.
    HeldClock clock(1.0, true);
    std::mutex mutex;
    std::condition_variable work_arrived;
    bool work = false;
    std::vector<double> passes;
    std::thread loop([&] {
        std::unique_lock<std::mutex> lock(mutex);
        work_arrived.wait(lock, [&] { return work; });
        lock.unlock();
        for (int pass = 0; pass < 3; ++pass) {
            spin(5ms);
            clock.sleep_for(2ms);
            std::lock_guard<std::mutex> guard(mutex);
            passes.push_back(ms_since(clock, clock.origin()));
        }
    });
    std::this_thread::sleep_for(10ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        work = true;
    }
    work_arrived.notify_one();
    clock.step(10ms);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_EQ(passes, (std::vector<double>{2, 4, 6}));
    lock.unlock();
    clock.resume();  // a loop left behind by the step finishes anyway
    loop.join();
}

TEST(HeldClock, AWokenThreadThatWaitsOnSomethingElseOrEndsDoesNotHoldTheStep) {
    HeldClock clock(1.0, true);
    std::mutex mutex;
    std::condition_variable never;
    std::thread idle([&] {
        clock.sleep_for(5ms);
        std::unique_lock<std::mutex> lock(mutex);
        never.wait(lock);  // woken at the end of the test only
    });
    std::thread ending([&] { clock.sleep_for(5ms); });
    std::this_thread::sleep_for(10ms);
    clock.step(20ms);
    EXPECT_EQ(clock.now() - clock.origin(), 20ms);
    ending.join();
    never.notify_all();
    idle.join();
}

TEST(HeldClock, AWokenThreadWaitingForALockThatARunningThreadHoldsHoldsTheStep) {
    // A loop woken by the step needs a lock that a thread off the clock (the log writer, say)
    // took meanwhile and holds while it runs, preempted or not, for far longer than the
    // clock's rest check.
    HeldClock clock(1.0, true);
    std::mutex shared;
    std::mutex signal_mutex;
    std::condition_variable signal;
    bool loop_woke = false;
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        std::unique_lock<std::mutex> wait_lock(signal_mutex);
        signal.wait(wait_lock, [&] { return loop_woke; });
        std::lock_guard<std::mutex> lock(shared);
        holding = true;
        spin(30ms);
    });
    double woke_at_ms = -1;
    std::thread loop([&] {
        clock.sleep_for(5ms);
        {
            std::lock_guard<std::mutex> lock(signal_mutex);
            loop_woke = true;
        }
        signal.notify_one();
        while (!holding) {
            std::this_thread::yield();
        }
        std::lock_guard<std::mutex> lock(shared);
        woke_at_ms = ms_since(clock, clock.origin());
        clock.sleep_for(100ms);
    });
    std::this_thread::sleep_for(5ms);
    clock.step(20ms);
    EXPECT_EQ(clock.now() - clock.origin(), 20ms);
    holder.join();
    EXPECT_EQ(woke_at_ms, 5.0);
    clock.step(100ms);
    loop.join();
}

TEST(HeldClock, AWokenThreadTradingWorkWithAnotherThreadHoldsTheStepUntilItSleeps) {
    // A woken loop hands work to a thread off the clock and waits for it, over and over: at
    // any look both may be blocked, yet between two looks one of them ran. Time moves only
    // once the loop sleeps on the clock again.
    HeldClock clock(1.0, true);
    std::mutex mutex;
    std::condition_variable turn;
    int handed = 0;
    int done = 0;
    bool finished = false;
    constexpr int HANDOFFS = 300;
    std::thread helper([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            turn.wait(lock, [&] { return handed > done || finished; });
            if (finished) {
                return;
            }
            lock.unlock();
            std::this_thread::sleep_for(100us);
            lock.lock();
            ++done;
            turn.notify_all();
        }
    });
    std::atomic<double> work_done_at_ms{-1};
    std::thread loop([&] {
        clock.sleep_for(5ms);
        std::unique_lock<std::mutex> lock(mutex);
        for (int handoff = 0; handoff < HANDOFFS; ++handoff) {
            ++handed;
            turn.notify_all();
            turn.wait(lock, [&] { return done == handed; });
        }
        finished = true;
        turn.notify_all();
        lock.unlock();
        work_done_at_ms = ms_since(clock, clock.origin());
        clock.sleep_for(100ms);
    });
    std::this_thread::sleep_for(5ms);
    clock.step(20ms);
    int done_when_stepped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        done_when_stepped = done;
    }
    EXPECT_EQ(done_when_stepped, HANDOFFS);
    EXPECT_EQ(work_done_at_ms.load(), 5.0);
    // Running, the loop's last sleep ends whatever the steps did.
    clock.resume();
    loop.join();
    helper.join();
}

TEST(HeldClock, SleepersDueAtTheSameInstantRunOneAfterTheOther) {
    // A motion's pass and the speed loop fall due together; run side by side they would race
    // for the targets they share, and a stepped run would not repeat.
    HeldClock clock(1.0, true);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> loops;
    for (int i = 0; i < 3; ++i) {
        loops.emplace_back([&] {
            for (int pass = 0; pass < 3; ++pass) {
                clock.sleep_for(4ms);
                if (running.fetch_add(1) != 0) {
                    overlapped = true;
                }
                spin(2ms);
                running.fetch_sub(1);
            }
        });
    }
    std::this_thread::sleep_for(10ms);
    clock.step(12ms);
    for (auto& loop : loops) {
        loop.join();
    }
    EXPECT_FALSE(overlapped);
}

TEST(HeldClock, RunningItFollowsTheSteadyClockTimesItsFactor) {
    HeldClock clock(4.0, false);
    const auto simulated_start = clock.now();
    const auto real_start = std::chrono::steady_clock::now();
    clock.sleep_for(40ms);
    const auto real = std::chrono::steady_clock::now() - real_start;
    EXPECT_GE(clock.now() - simulated_start, 40ms);
    // Not a timing assertion: the sleep ended once 40 simulated ms had passed, which at four
    // times real time cannot be before 10 real ms.
    EXPECT_GE(real, 10ms);
}
