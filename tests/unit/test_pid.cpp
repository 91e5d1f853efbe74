#include <chrono>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "DaemonHarness.h"
#include "PID.h"
#include "SimulatedTime.h"
#include "platform/clock.h"

namespace {

using korvane_test::LogCapture;

// A sixteenth of a second is exact in binary, so every product below is exact too, and it is
// shorter than the longest step that is integrated.
constexpr auto SIXTEENTH = std::chrono::microseconds(62500);

// The PID measures its time step on the process's clock; a virtual clock makes the steps exact
// ("for easier math").
class PidTest : public ::testing::Test {
protected:
    void SetUp() override {
        korvane_test::use_virtual_clock();
        spdlog::set_level(spdlog::level::debug);
    }

    static void advance(std::chrono::nanoseconds step) { korvane_test::use_virtual_clock().advance(step); }

    /// Advances the clock by `step`, then evaluates.
    static double step(PID& pid, double setpoint, double process_variable, std::chrono::nanoseconds step = SIXTEENTH) {
        advance(step);
        return pid(setpoint, process_variable);
    }

    /// The PID lines logged so far, prefix "PID: " removed.
    static std::vector<std::string> pid_lines(const LogCapture& capture) {
        std::vector<std::string> result;
        for (const auto& line : capture.lines()) {
            if (line.rfind("PID: ", 0) == 0) {
                result.push_back(line.substr(5));
            }
        }
        return result;
    }
};

TEST_F(PidTest, DefaultControllerReturnsZeroAndKeepsNoIntegral) {
    LogCapture capture;
    PID pid;
    const double inputs[][2] = {{0, 0}, {100, -100}, {-1e9, 5}, {1e300, -1e300}, {3.5, 3.5}};
    for (const auto& input : inputs) {
        EXPECT_EQ(step(pid, input[0], input[1]), 0.0) << input[0] << ", " << input[1];
    }
    const auto lines = pid_lines(capture);
    ASSERT_EQ(lines.size(), std::size(inputs));
    for (const auto& line : lines) {
        EXPECT_NE(line.find(" I0.0000 "), std::string::npos) << line;
        EXPECT_NE(line.find(" O0.0000 "), std::string::npos) << line;
    }
}

// With P 1 and a process variable of 0 the output is the effective setpoint itself.
struct RampCase {
    const char* name;
    double ramp;       // setpoint units per second
    double requested;  // asked for 1/16 s after construction (previous setpoint 0)
    double effective;
};

void PrintTo(const RampCase& row, std::ostream* out) {
    *out << row.name;
}

class PidRampTest : public PidTest, public ::testing::WithParamInterface<RampCase> {};

TEST_P(PidRampTest, EffectiveSetpoint) {
    const auto param = GetParam();
    PID pid(1.0, 0.0, 0.0, param.ramp, 1e9);
    EXPECT_EQ(step(pid, param.requested, 0.0), param.effective);
}

INSTANTIATE_TEST_SUITE_P(Rows, PidRampTest,
                         ::testing::Values(RampCase{"RampOffPassesAnyStep", 0.0, 1000.0, 1000.0},
                                           RampCase{"NegativeRampIsOff", -16.0, -1000.0, -1000.0},
                                           RampCase{"StepUpIsLimited", 16.0, 10.0, 1.0},  // 16 per second for 1/16 s
                                           RampCase{"StepDownIsLimited", 16.0, -10.0, -1.0},
                                           RampCase{"RateEqualToTheRampPasses", 16.0, 1.0, 1.0},
                                           RampCase{"RateJustBelowTheRampPasses", 16.0, 0.9999999, 0.9999999},
                                           RampCase{"RateJustAboveTheRampIsLimited", 16.0, 1.0000001, 1.0},
                                           RampCase{"NegativeRateEqualToTheRampPasses", 16.0, -1.0, -1.0},
                                           RampCase{"NegativeRateJustAboveTheRampIsLimited", 16.0, -1.0000001, -1.0}),
                         [](const ::testing::TestParamInfo<RampCase>& info) { return std::string(info.param.name); });

TEST_F(PidTest, RampContinuesFromTheRampedSetpointAndStopsAtTheRequest) {
    PID pid(1.0, 0.0, 0.0, 16.0, 1e9);
    EXPECT_EQ(step(pid, 2.5, 0.0), 1.0);
    EXPECT_EQ(step(pid, 2.5, 0.0), 2.0);
    EXPECT_EQ(step(pid, 2.5, 0.0), 2.5);  // within one step of the request: no overshoot
    EXPECT_EQ(step(pid, 2.5, 0.0), 2.5);
    // A lower request ramps down from where the setpoint is, not from the request.
    EXPECT_EQ(step(pid, -10.0, 0.0), 1.5);
    // The ramp scales with the measured step: half the time, half the change.
    EXPECT_EQ(step(pid, -10.0, 0.0, SIXTEENTH / 2), 1.0);
}

// Integral only (P 0): the output is the integral term. Gain 8, error e, 1/16 s steps: the
// first trapezoid (previous error 0) adds 0.25 e, every later one 0.5 e, up to the limit 10.
TEST_F(PidTest, ConstantErrorIntegratesTrapezoidallyUpToTheLimit) {
    PID pid(0.0, 8.0, 0.0, 0.0, 10.0);
    double expected = 0.25;
    EXPECT_EQ(step(pid, 1.0, 0.0), expected);
    for (int i = 0; i < 30; ++i) {
        expected = std::min(10.0, expected + 0.5);
        EXPECT_EQ(step(pid, 1.0, 0.0), expected) << "step " << i + 2;
    }
    EXPECT_EQ(expected, 10.0);
}

TEST_F(PidTest, OutputIsBoundedWhenTheProportionalTermAloneExceedsTheLimit) {
    PID pid(100.0, 8.0, 0.0, 0.0, 10.0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(step(pid, 1.0, 0.0), 10.0);
        EXPECT_EQ(step(pid, -1.0, 0.0), -10.0);
    }
}

class PidUnwindTest : public PidTest, public ::testing::WithParamInterface<double> {};

// After long saturation at +-10 the error changes sign: the first trapezoid spans the change
// (+e and -e cancel), then every step takes 0.5 e off. A wound-up integral would hold the
// output at the limit for many steps instead.
TEST_P(PidUnwindTest, UnwindsAtOnceFromTheLimit) {
    const double e = GetParam();
    PID pid(0.0, 8.0, 0.0, 0.0, 10.0);
    for (int i = 0; i < 100; ++i) {
        step(pid, e, 0.0);
    }
    EXPECT_EQ(step(pid, e, 0.0), 10.0 * e);
    EXPECT_EQ(step(pid, -e, 0.0), 10.0 * e);
    EXPECT_EQ(step(pid, -e, 0.0), 9.5 * e);
    EXPECT_EQ(step(pid, -e, 0.0), 9.0 * e);
}

INSTANTIATE_TEST_SUITE_P(Signs, PidUnwindTest, ::testing::Values(1.0, -1.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return info.param > 0 ? std::string("FromPlusLimit") : std::string("FromMinusLimit");
                         });

TEST_F(PidTest, LogLineShowsPreviousErrorAndRampedSetpoint) {
    LogCapture capture;
    PID pid(2.0, 4.0, 0.125, 16.0, 100.0);
    // SP 1 (ramped from 10), E 0.75, P 1.5, I 0.125 * 0.75, D 0.125 * 0.75 / 0.0625.
    EXPECT_EQ(step(pid, 10.0, 0.25), 3.09375);
    // SP 2, E 1.5, P 3, I 0.09375 + 0.125 * (0.75 + 1.5), D 0.125 * 0.75 / 0.0625.
    EXPECT_EQ(step(pid, 10.0, 0.5), 4.875);
    const std::vector<std::string> expected{
        "E0.7500 P1.5000 I0.0938 D1.5000 O3.0938 EP0.0000 DS0.0625, SP1.0000 PV0.2500",
        "E1.5000 P3.0000 I0.3750 D1.5000 O4.8750 EP0.7500 DS0.0625, SP2.0000 PV0.5000",
    };
    EXPECT_EQ(pid_lines(capture), expected);
}

TEST_F(PidTest, FirstStepCoversTheTimeSinceConstruction) {
    PID pid(0.0, 16.0, 0.0, 0.0, 100.0);
    // Half of 16 * 1/16 s * (0 + 2).
    EXPECT_EQ(step(pid, 2.0, 0.0), 1.0);
}

// A step longer than 100 ms is a gap in which nothing was measured: it starts the integration
// afresh from the error at its end, keeping what was integrated before it.
struct GapCase {
    const char* name;
    std::chrono::nanoseconds gap;
    double after_gap;  // the evaluation at the end of the gap
    double next;       // 1/16 s later
};

void PrintTo(const GapCase& row, std::ostream* out) {
    *out << row.name;
}

class PidGapTest : public PidTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(PidGapTest, LongStepStartsTheIntegrationAfresh) {
    const auto param = GetParam();
    LogCapture capture;
    PID pid(2.0, 8.0, 0.125, 0.0, 100.0);
    // E 1: P 2, I 0.25, D 2; then P 2, I 0.25 + 0.5, D 0.
    EXPECT_EQ(step(pid, 1.0, 0.0), 4.25);
    EXPECT_EQ(step(pid, 1.0, 0.0), 2.75);
    EXPECT_DOUBLE_EQ(step(pid, 1.0, 0.5, param.gap), param.after_gap);
    EXPECT_DOUBLE_EQ(step(pid, 1.0, 0.5), param.next);
    const auto lines = pid_lines(capture);
    ASSERT_EQ(lines.size(), 4u);
    const double gap_s = std::chrono::duration<double>(param.gap).count();
    EXPECT_NE(lines[2].find(fmt::format(" DS{:03.4f},", gap_s)), std::string::npos) << lines[2];
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PidGapTest,
    ::testing::Values(
        // E 0.5 at the end: P 1, I 0.75 kept, no D. Next: I 0.75 + 0.25 * (0.5 + 0.5), D 0.
        GapCase{"TwentySecondsIsAFreshStart", std::chrono::seconds(20), 1.75, 2.0},
        GapCase{"JustOver100MsIsAFreshStart", std::chrono::microseconds(100001), 1.75, 2.0},
        // Integrated: I 0.75 + 8 * 0.1 * 0.5 * (1 + 0.5), D 0.125 * (0.5 - 1) / 0.1. Next: I 1.35 + 0.25.
        GapCase{"Exactly100MsIsIntegrated", std::chrono::milliseconds(100), 1.0 + 1.35 - 0.625, 1.0 + 1.6}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

TEST_F(PidTest, FirstStepLongAfterConstructionIntegratesNothing) {
    LogCapture capture;
    PID pid(0.0, 16.0, 0.0, 0.0, 100.0);
    advance(std::chrono::seconds(3));
    EXPECT_EQ(step(pid, 2.0, 0.0, std::chrono::seconds(1)), 0.0);
    // From there on it integrates: 16 * 1/16 s * (2 + 2) / 2.
    EXPECT_EQ(step(pid, 2.0, 0.0), 2.0);
    const auto lines = pid_lines(capture);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" DS4.0000,"), std::string::npos) << lines[0];
}

// The clock reading can be passed in; the two forms are one evaluation.
TEST_F(PidTest, EvaluationAtAGivenTimeMatchesTheClock) {
    PID by_clock(2.0, 8.0, 0.125, 16.0, 100.0);
    PID given(2.0, 8.0, 0.125, 16.0, 100.0);
    for (const auto& row : {std::pair<double, double>{10.0, 0.25}, {10.0, 0.5}, {-3.0, 1.0}}) {
        advance(SIXTEENTH);
        EXPECT_EQ(given(row.first, row.second, platform::clock().now()), by_clock(row.first, row.second));
    }
}

// Two evaluations at one clock reading: the step is held (ramped setpoint kept, nothing added
// to the integral, no derivative) and the next real step spans the whole interval.
struct ZeroStepCase {
    const char* name;
    double ramp;
    double held_output;  // the evaluation at the same clock reading
    double next_output;  // 1/16 s later
};

void PrintTo(const ZeroStepCase& row, std::ostream* out) {
    *out << row.name;
}

class PidZeroStepTest : public PidTest, public ::testing::WithParamInterface<ZeroStepCase> {};

TEST_P(PidZeroStepTest, SameClockReadingIsHarmless) {
    const auto param = GetParam();
    LogCapture capture;
    PID pid(1.0, 4.0, 0.25, param.ramp, 100.0);
    // First step, 1/16 s: with the ramp SP 1, E 1, I 0.125, D 4 -> 5.125; without it SP 2,
    // E 2, I 0.25, D 8 -> 10.25.
    const double first = step(pid, 2.0, 0.0);
    EXPECT_EQ(first, param.ramp > 0 ? 5.125 : 10.25);

    const double held = pid(2.0, 0.0);
    EXPECT_TRUE(std::isfinite(held));
    EXPECT_EQ(held, param.held_output);

    EXPECT_EQ(step(pid, 2.0, 0.0), param.next_output);
    for (const auto& line : pid_lines(capture)) {
        EXPECT_EQ(line.find("nan"), std::string::npos) << line;
        EXPECT_EQ(line.find("inf"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PidZeroStepTest,
                         ::testing::Values(
                             // Held: SP 1, E 1, P 1 + I 0.125. Next: SP 2, E 2, I 0.125 + 0.125 * 3,
                             // D 0.25 * (2 - 1) / 0.0625.
                             ZeroStepCase{"WithRamp", 16.0, 1.125, 6.5},
                             // Held: E 2, P 2 + I 0.25. Next: E 2, I 0.25 + 0.125 * 4, D 0.
                             ZeroStepCase{"WithoutRamp", 0.0, 2.25, 2.75}),
                         [](const ::testing::TestParamInfo<ZeroStepCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PidTest, EvaluationAtTheInstantOfConstructionIsHarmless) {
    PID pid(15.0, 5.0, 1.0, 12.566370614359172, 100.0);
    const double output = pid(10.0, 0.0);
    EXPECT_EQ(output, 0.0);  // the ramp holds the setpoint at 0, so there is no error yet
    EXPECT_GT(step(pid, 10.0, 0.0), 0.0);
}

TEST_F(PidTest, SpeedLoopGainsGiveTheWorkedFigures) {
    // 4 ms steps with the speed-mode controller: about 0.05 rad/s of setpoint per step and
    // 10 rad/s after 0.8 s; an error of 2 rad/s alone is worth 30 percent.
    PID pid(15.0, 5.0, 0.0, 12.566370614359172, 100.0);
    LogCapture capture;
    for (int i = 0; i < 200; ++i) {
        step(pid, 10.0, 0.0, std::chrono::milliseconds(4));
    }
    const auto lines = pid_lines(capture);
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_NE(lines[0].find(" SP0.0503 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[198].find(" SP10.0000 "), std::string::npos) << lines[198];
    EXPECT_EQ(lines[197].find(" SP10.0000 "), std::string::npos) << lines[197];

    PID proportional(15.0, 0.0, 0.0, 0.0, 100.0);
    EXPECT_EQ(step(proportional, 7.0, 5.0), 30.0);
}

}  // namespace
