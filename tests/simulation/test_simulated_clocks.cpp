// The clocks a simulated run may put behind the platform seam: the virtual clock that tests
// drive, and the clock that runs faster than real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ScaledClock.h"
#include "VirtualClock.h"

namespace {

using namespace std::chrono_literals;

// A thread that does nothing but count its periods, as the daemon's loops do.
class PeriodicCounter {
public:
    PeriodicCounter(platform::Clock& clock, std::chrono::microseconds period)
        : worker([this, &clock, period] {
              while (!stop) {
                  clock.sleep_for(period);
                  ++periods;
              }
          }) {}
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

// Never destroyed, like the process's clock: the counters' threads outlive each test.
sim::VirtualClock& driven_clock() {
    static auto* clock = new sim::VirtualClock();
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
    std::thread sleeper([&] {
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
