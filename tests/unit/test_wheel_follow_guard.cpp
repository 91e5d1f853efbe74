// The wheel guard on its own: a port's readings fed loop iteration by loop iteration, as the
// speed loop feeds them every 4 ms.
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "WheelFollowGuard.h"

namespace {

using Fault = WheelFollowGuard::Fault;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr auto LOOP = 4ms;

/// What the port shows in every iteration: duty, target and measured speed, and how many
/// ticks its count moves per iteration.
struct Readings {
    double duty;
    double target;
    double measured;
    int32_t ticks_per_iteration;
};

struct GuardCase {
    const char* name;
    Readings readings;
    Fault fault;  // what the guard reports within 1.2 s, or NONE
};

std::ostream& operator<<(std::ostream& out, const GuardCase& row) {
    return out << row.name;
}

/// Feeds `readings` for `duration`; returns the first fault and when it came.
struct Outcome {
    Fault fault = Fault::NONE;
    std::chrono::milliseconds after{0};
};

Outcome feed(WheelFollowGuard& guard, TimePoint& now, int32_t& count, const Readings& readings,
             std::chrono::milliseconds duration, uint8_t port = 3) {
    const TimePoint start = now;
    while (now - start < duration) {
        now += LOOP;
        count += readings.ticks_per_iteration;
        const int32_t seen = count;
        const Fault fault =
            guard.observe(port, now, readings.duty, readings.target, readings.measured, [seen] { return seen; });
        if (fault != Fault::NONE) {
            return {fault, std::chrono::duration_cast<std::chrono::milliseconds>(now - start)};
        }
    }
    return {};
}

class WheelFollowGuardCase : public ::testing::TestWithParam<GuardCase> {};

TEST_P(WheelFollowGuardCase, ReportsAfterASecondAtFullDutyOrNever) {
    const GuardCase& row = GetParam();
    WheelFollowGuard guard;
    TimePoint now{};
    int32_t count = 1000;
    const Outcome outcome = feed(guard, now, count, row.readings, 3000ms);
    EXPECT_EQ(outcome.fault, row.fault);
    if (row.fault != Fault::NONE) {
        // The first iteration at full duty starts the second; the one a second later ends it.
        EXPECT_EQ(outcome.after, 1004ms);
    }
}

// A wheel at 12 rad/s turns 2770 / (2 pi) x 12 x 0.004 = 21 ticks per iteration.
INSTANTIATE_TEST_SUITE_P(
    Readings, WheelFollowGuardCase,
    ::testing::Values(GuardCase{"FollowingBelowFullDuty", {80.0, 12.0, 12.0, 21}, Fault::NONE},
                      GuardCase{"JustBelowFullDutyWithAReversedEncoder", {94.9, 12.0, -12.0, -21}, Fault::NONE},
                      GuardCase{"ReversedEncoder", {100.0, 12.0, -12.0, -21}, Fault::WRONG_SIGN},
                      GuardCase{"ReversedEncoderBackwards", {-100.0, -12.0, 12.0, 21}, Fault::WRONG_SIGN},
                      // Only the velocity register reversed: the count runs the right way, fast.
                      GuardCase{"ReversedVelocityAlone", {100.0, 12.0, -12.0, 21}, Fault::WRONG_SIGN},
                      GuardCase{"FullDutyAtAZeroTargetTheWrongWay", {95.0, 0.0, -12.0, -21}, Fault::WRONG_SIGN},
                      GuardCase{"DeadEncoder", {100.0, 12.0, 0.0, 0}, Fault::COUNT_STILL},
                      GuardCase{"CountStillButSpeedReported", {100.0, 12.0, 12.0, 0}, Fault::COUNT_STILL},
                      GuardCase{"JammedWheelBackwards", {-100.0, -12.0, 0.0, 0}, Fault::COUNT_STILL},
                      // 2 rad/s of a 12 rad/s target, and 1000 ticks in the second: less than a turn.
                      GuardCase{"Crawling", {100.0, 12.0, 2.0, 4}, Fault::TOO_SLOW},
                      // A target beyond the motor's top speed: under a quarter of it, but a few turns a second.
                      GuardCase{"SaturatedTowardsAnUnreachableTarget", {100.0, 400.0, 20.0, 35}, Fault::NONE},
                      GuardCase{"SaturatedNearTopSpeed", {100.0, 25.0, 19.0, 33}, Fault::NONE}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

TEST(WheelFollowGuard, ADropBelowFullDutyStartsTheSecondAgain) {
    WheelFollowGuard guard;
    TimePoint now{};
    int32_t count = 0;
    const Readings reversed{100.0, 12.0, -12.0, -21};
    EXPECT_EQ(feed(guard, now, count, reversed, 900ms).fault, Fault::NONE);
    EXPECT_EQ(feed(guard, now, count, {50.0, 12.0, -12.0, -21}, 4ms).fault, Fault::NONE);
    EXPECT_EQ(feed(guard, now, count, reversed, 900ms).fault, Fault::NONE);
    // Nor does a flip of the duty's direction continue it.
    EXPECT_EQ(feed(guard, now, count, {-100.0, -12.0, 12.0, 21}, 900ms).fault, Fault::NONE);
    const Outcome outcome = feed(guard, now, count, reversed, 1200ms);
    EXPECT_EQ(outcome.fault, Fault::WRONG_SIGN);
    EXPECT_EQ(outcome.after, 1004ms);
}

// The velocity reading is rate-limited: a fault that comes as the second begins shows in the
// count at once but in the velocity only a few iterations later, and a glitch of the right sign
// in between hides nothing.
TEST(WheelFollowGuard, AReadingLateToTurnRoundStillEndsTheFirstSecond) {
    WheelFollowGuard guard;
    TimePoint now{};
    int32_t count = 0;
    EXPECT_EQ(feed(guard, now, count, {100.0, 12.0, 6.0, -21}, 40ms).fault, Fault::NONE);
    EXPECT_EQ(feed(guard, now, count, {100.0, 12.0, -12.0, -21}, 500ms).fault, Fault::NONE);
    EXPECT_EQ(feed(guard, now, count, {100.0, 12.0, 12.0, -21}, 4ms).fault, Fault::NONE);
    const Outcome outcome = feed(guard, now, count, {100.0, 12.0, -12.0, -21}, 600ms);
    EXPECT_EQ(outcome.fault, Fault::WRONG_SIGN);
    EXPECT_EQ(outcome.after, 1004ms - 544ms);
}

TEST(WheelFollowGuard, AWheelThatSlowsUnderFullDutyIsTooSlowByItsCount) {
    WheelFollowGuard guard;
    TimePoint now{};
    int32_t count = 0;
    EXPECT_EQ(feed(guard, now, count, {100.0, 12.0, 10.0, 2}, 100ms).fault, Fault::NONE);
    const Outcome outcome = feed(guard, now, count, {100.0, 12.0, 1.0, 2}, 1000ms);
    EXPECT_EQ(outcome.fault, Fault::TOO_SLOW);
    EXPECT_EQ(outcome.after, 904ms);
}

TEST(WheelFollowGuard, APortUnseenForAWhileStartsAgainAndPortsAreWatchedApart) {
    WheelFollowGuard guard;
    TimePoint now{};
    int32_t count = 0;
    const Readings dead{100.0, 12.0, 0.0, 0};
    EXPECT_EQ(feed(guard, now, count, dead, 800ms, 0).fault, Fault::NONE);
    // Port 0 out of speed control for 200 ms while port 3 is watched.
    EXPECT_EQ(feed(guard, now, count, dead, 200ms, 3).fault, Fault::NONE);
    EXPECT_EQ(feed(guard, now, count, dead, 800ms, 0).fault, Fault::NONE);
    const Outcome port_3 = feed(guard, now, count, dead, 1200ms, 3);
    EXPECT_EQ(port_3.fault, Fault::COUNT_STILL);
}

TEST(WheelFollowGuard, ReportsOnceThenWatchesAnew) {
    WheelFollowGuard guard;
    TimePoint now{};
    int32_t count = 0;
    const Readings dead{100.0, 12.0, 0.0, 0};
    EXPECT_EQ(feed(guard, now, count, dead, 1200ms).fault, Fault::COUNT_STILL);
    EXPECT_EQ(feed(guard, now, count, dead, 996ms).fault, Fault::NONE);
}

TEST(WheelFollowGuard, NamesEachReason) {
    EXPECT_STREQ(WheelFollowGuard::reason(Fault::WRONG_SIGN), "its speed has the wrong sign");
    EXPECT_STREQ(WheelFollowGuard::reason(Fault::COUNT_STILL), "its encoder count does not change");
    EXPECT_STREQ(WheelFollowGuard::reason(Fault::TOO_SLOW), "its speed stays under a quarter of its target");
}

}  // namespace
