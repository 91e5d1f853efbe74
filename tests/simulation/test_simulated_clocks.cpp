// The clocks a simulated run may put behind the platform seam: the virtual clock that tests
// drive, and the clock that runs faster than real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScaledClock.h"
#include "VirtualClock.h"
#include "platform/Condition.h"
#include "simClock.h"

namespace {

using namespace std::chrono_literals;

// A thread that does nothing but count its periods, as the daemon's loops do.
class PeriodicCounter {
public:
    PeriodicCounter(platform::Clock& clock, std::chrono::microseconds period)
        : worker(clock.start_thread([this, &clock, period] {
              while (!stop) {
                  clock.sleep_for(period);
                  ++periods;
              }
          })) {}
    ~PeriodicCounter() {
        stop = true;
        worker.detach();  // it may sleep on the clock for ever; the clock outlives it
    }
    int count() const { return periods.load(); }

private:
    std::atomic<bool> stop{false};
    std::atomic<int> periods{0};
    std::thread worker;
};

// A new thread reaches the clock in real time, while the driver holds its time still.
void wait_until_asleep(sim::VirtualClock& clock, size_t threads) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (clock.threads_asleep() < threads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(clock.threads_asleep(), threads);
}

// Never destroyed, like the process's clock: the counters' threads outlive each test. It is the
// process's clock, which a platform::Condition tells of its waits.
sim::VirtualClock& driven_clock() {
    static auto* clock = [] {
        auto* made = new sim::VirtualClock();
        sim::use_clock(*made);
        return made;
    }();
    return *clock;
}

TEST(VirtualClock, AdvanceMovesTimeByExactlyTheStep) {
    sim::VirtualClock clock;
    const auto start = clock.now();
    clock.advance(1234567ns);
    EXPECT_EQ(clock.now() - start, 1234567ns);
    clock.sleep_for(0ns);
    EXPECT_EQ(clock.now() - start, 1234567ns) << "an empty sleep moves no time";
}

TEST(VirtualClock, ASleepOfTheDriverAloneEndsExactlyAtItsDeadline) {
    sim::VirtualClock clock;
    const auto start = clock.now();
    clock.sleep_for(2s);
    EXPECT_EQ(clock.now() - start, 2s);
}

// Each period of a 4 ms loop is run to its end before time moves on, so a driver's sleep of
// a whole number of periods sees exactly that many, on any machine.
TEST(VirtualClock, ALoopOnItRunsEveryPeriodOfTheDriversSleep) {
    auto& clock = driven_clock();
    PeriodicCounter loop(clock, 4000us);
    wait_until_asleep(clock, 1);
    const int before = loop.count();
    clock.sleep_for(400ms);
    EXPECT_EQ(loop.count() - before, 100);
}

TEST(VirtualClock, TimeStandsStillWhileTheDriverIsAwake) {
    auto& clock = driven_clock();
    PeriodicCounter loop(clock, 4000us);
    wait_until_asleep(clock, 1);
    clock.sleep_for(40ms);
    EXPECT_EQ(loop.count(), 10);
    const auto frozen_at = clock.now();
    const int frozen_count = loop.count();
    std::this_thread::sleep_for(50ms);  // real time, not the clock's
    EXPECT_EQ(clock.now(), frozen_at);
    EXPECT_EQ(loop.count(), frozen_count);
}

TEST(VirtualClock, LetTimeRunMovesTimeWhileTheDriverWaitsOnSomethingElse) {
    auto& clock = driven_clock();
    const auto start = clock.now();
    std::atomic<bool> done{false};
    std::thread sleeper = clock.start_thread([&] {
        clock.sleep_for(3s);
        done = true;
    });
    {
        sim::VirtualClock::LetTimeRun while_joining(clock);
        sleeper.join();
    }
    EXPECT_TRUE(done);
    EXPECT_GE(clock.now() - start, 3s);
}

// A loop idle on a platform::Condition that the driver hands work to runs that work, sleeps
// included, before the driver's next sleep ends: time never moves past work handed over.
TEST(VirtualClock, WorkHandedToAnIdleLoopIsDoneBeforeTimeMovesOn) {
    auto& clock = driven_clock();
    platform::Condition work_arrived;
    std::mutex mutex;
    int jobs = 0;
    std::vector<std::chrono::nanoseconds> finished_at;
    const auto start = clock.now();
    std::thread loop = clock.start_thread([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (int done = 0; done < 3; ++done) {
            work_arrived.wait(lock, [&] { return jobs > done; });
            lock.unlock();
            clock.sleep_for(7ms);
            lock.lock();
            finished_at.push_back(clock.now() - start);
        }
    });
    for (int job = 0; job < 3; ++job) {
        clock.sleep_for(10ms);
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++jobs;
        }
        work_arrived.notify_all();
    }
    clock.sleep_for(0ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(finished_at.size(), 2u) << "the last job ends 7 ms after it was handed over";
    }
    clock.sleep_for(7ms);
    {
        sim::VirtualClock::LetTimeRun while_joining(clock);
        loop.join();
    }
    EXPECT_EQ(finished_at, (std::vector<std::chrono::nanoseconds>{17ms, 27ms, 37ms}));
}

// A woken thread that blocks on a lock held by a thread off the clock (a log writer, say) is
// waited for however long that takes in real time.
TEST(VirtualClock, AWokenThreadBlockedOnALockHoldsTimeUntilItHasIt) {
    auto& clock = driven_clock();
    std::mutex log_lock;
    std::atomic<int> passes{0};
    std::atomic<bool> stop{false};
    std::thread loop = clock.start_thread([&] {
        while (!stop) {
            clock.sleep_for(4ms);
            std::lock_guard<std::mutex> lock(log_lock);
            ++passes;
        }
    });
    std::atomic<bool> writer_has_it{false};
    std::thread writer([&] {
        std::lock_guard<std::mutex> lock(log_lock);
        writer_has_it = true;
        std::this_thread::sleep_for(100ms);  // real time: far longer than any pass takes
    });
    while (!writer_has_it) {
        std::this_thread::yield();
    }
    clock.sleep_for(20ms);
    EXPECT_EQ(passes.load(), 5);
    writer.join();
    stop = true;
    clock.sleep_for(4ms);
    {
        sim::VirtualClock::LetTimeRun while_joining(clock);
        loop.join();
    }
}

// Threads due at the same instant run one after the other, in the order the clock came to know
// them, the driver last; so the order of their work is the same on every run.
TEST(VirtualClock, SleepersDueAtOnceRunInTheOrderTheClockKnewThem) {
    auto& clock = driven_clock();
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> sleepers;
    const auto due = clock.now() + 10ms;
    for (int i = 0; i < 4; ++i) {
        sleepers.push_back(clock.start_thread([&, i] {
            clock.sleep_until(due);
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
        }));
    }
    clock.sleep_until(due);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    }
    sim::VirtualClock::LetTimeRun while_joining(clock);
    for (auto& sleeper : sleepers) {
        sleeper.join();
    }
}

// A request's work holds time until it ends, and a test finds its own request's work among others.
TEST(VirtualClock, WorkOnARequestIsFoundByItsRequestAndHoldsTimeUntilItEnds) {
    auto& clock = driven_clock();
    const auto taken_before = clock.work_taken_up();
    const auto start = clock.now();
    std::atomic<bool> go{false};
    auto answer = [&](const std::string& request, std::chrono::milliseconds takes) {
        return std::thread([&, request, takes] {
            while (!go) {
                std::this_thread::sleep_for(1ms);
            }
            const platform::Clock::Work working(clock, request);
            std::this_thread::sleep_for(20ms);  // real time, as a slow machine takes to parse it
            clock.sleep_for(takes);
        });
    };
    std::thread other = answer("other", 3ms);
    std::thread mine = answer("mine", 30ms);
    go = true;
    sim::VirtualClock::WorkInProgress work(clock, "mine", taken_before, 60s);
    ASSERT_TRUE(work.taken());
    int steps = 0;
    while (!work.ended()) {
        clock.sleep_for(5ms);
        ++steps;
    }
    EXPECT_EQ(steps, 6) << "the work ends 30 ms after it began";
    EXPECT_EQ(clock.now() - start, 30ms);
    sim::VirtualClock::LetTimeRun while_joining(clock);
    other.join();
    mine.join();
}

// Nothing could tell when a thread the clock does not know is done, so its sleep is refused.
TEST(VirtualClockDeathTest, ASleepFromAThreadTheClockDoesNotKnowEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::VirtualClock clock;
            std::thread([&] { clock.sleep_for(1ms); }).join();
        },
        "a thread sleeps on the clock that the clock does not know");
}

TEST(ScaledClock, RunsFasterThanRealTimeByItsFactor) {
    sim::ScaledClock clock(4.0);
    const auto real_start = std::chrono::steady_clock::now();
    const auto start = clock.now();
    clock.sleep_for(400ms);
    // Lower bounds only: a loaded machine may wake the sleeper late, never early.
    EXPECT_GE(clock.now() - start, 400ms);
    EXPECT_GE(std::chrono::steady_clock::now() - real_start, 100ms);
}

}  // namespace
