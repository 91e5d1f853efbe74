// The tuning routines of the motor controller, run against the simulated board's wheels.
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "ClientRequests.h"
#include "ClosedLoopMotorController.h"
#include "DaemonHarness.h"
#include "Encoders.h"
#include "Motors.h"
#include "RobotGeometry.h"
#include "SimBoard.h"
#include "SimulatedTime.h"

namespace {

// The routines do nothing but wait for the wheels, so they run on simulated time.
const auto* const simulated_time = ::testing::AddGlobalTestEnvironment(new korvane_test::SimulatedTime);

using robotGeometry::PI;
constexpr double TICKS_PER_TURN = 2770.0;
constexpr uint8_t RIGHT_WHEEL = 0;
constexpr uint8_t LEFT_WHEEL = 3;

// Keeps each line exactly as the logger's own formatter writes it, newline removed, so the
// pattern the routine sets is part of what is checked.
struct FormattedLines : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> lines;

    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        std::string line(formatted.data(), formatted.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        lines.push_back(line);
    }
    void flush_() override {}

    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines;
    }
};

std::shared_ptr<FormattedLines> catch_samples(const std::string& logger_name) {
    auto sink = std::make_shared<FormattedLines>();
    spdlog::register_logger(std::make_shared<spdlog::logger>(logger_name, sink));
    return sink;
}

struct Sample {
    double time_s;
    double target;
    double measured;
};

// Three numbers with four decimals separated by "; ", nothing before, between or after.
const std::regex SAMPLE_LINE(R"(^(-?\d+\.\d{4}); (-?\d+\.\d{4}); (-?\d+\.\d{4})$)");

std::vector<Sample> parse_samples(const std::vector<std::string>& lines) {
    std::vector<Sample> samples;
    for (const auto& line : lines) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, SAMPLE_LINE)) << "line: \"" << line << "\"";
        if (match.size() == 4) {
            samples.push_back({std::stod(match[1]), std::stod(match[2]), std::stod(match[3])});
        }
    }
    return samples;
}

double mean_measured(const std::vector<Sample>& samples, size_t first, size_t last) {
    double sum = 0.0;
    for (size_t i = first; i < last; ++i) {
        sum += samples[i].measured;
    }
    return sum / static_cast<double>(last - first);
}

// The wheels are at rest, released from speed control, and the loop leaves them so.
void expect_drive_wheels_stopped(ClosedLoopMotorController& controller) {
    for (uint8_t port : {LEFT_WHEEL, RIGHT_WHEEL}) {
        EXPECT_EQ(controller.control_mode(port), ClosedLoopMotorController::NONE) << "port " << int(port);
        EXPECT_EQ(controller.speed_target(port), 0.0) << "port " << int(port);
        EXPECT_EQ(sim::SimBoard::instance().motor_state(port).duty, 0) << "port " << int(port);
        EXPECT_EQ(sim::SimBoard::instance().motor_state(port).mode, Motors::COAST) << "port " << int(port);
    }
    const auto iterations = controller.speed_loop_iterations();
    korvane_test::use_virtual_clock().sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(controller.speed_loop_iterations(), iterations) << "the speed loop still drives a port";
    EXPECT_EQ(sim::SimBoard::instance().motor_state(LEFT_WHEEL).duty, 0);
    EXPECT_EQ(sim::SimBoard::instance().motor_state(RIGHT_WHEEL).duty, 0);
}

// One calibration line: "ticks; target; power;".
struct CalibrationLine {
    double ticks;
    double target;
    double power;
};

std::vector<CalibrationLine> calibration_lines(const korvane_test::LogCapture& capture) {
    static const std::regex line_format(R"(^(-?\d+\.\d{4}); (-?\d+\.\d{4}); (-?\d+\.\d{4});$)");
    std::vector<CalibrationLine> result;
    for (const auto& line : capture.lines()) {
        std::smatch match;
        if (std::regex_match(line, match, line_format)) {
            result.push_back({std::stod(match[1]), std::stod(match[2]), std::stod(match[3])});
        }
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Wheel-tick calibration

TEST(CalibrateWheelTicks, ZeroTurnsOnlyWritesPowerZeroToTheRightWheel) {
    korvane_test::LogCapture capture;
    auto& controller = ClosedLoopMotorController::getInstance();
    controller.set_power(RIGHT_WHEEL, 40.0);
    ASSERT_GT(sim::SimBoard::instance().motor_state(RIGHT_WHEEL).duty, 0);

    controller.calibrate_wheel_ticks(0, TICKS_PER_TURN);

    EXPECT_EQ(sim::SimBoard::instance().motor_state(RIGHT_WHEEL).duty, 0);
    EXPECT_EQ(sim::SimBoard::instance().motor_state(RIGHT_WHEEL).mode, Motors::COAST);
    EXPECT_EQ(controller.control_mode(RIGHT_WHEEL), ClosedLoopMotorController::POWER);
    EXPECT_TRUE(calibration_lines(capture).empty()) << "the loop ran for a target already met";
}

struct CalibrationCase {
    const char* name;
    double turns;
    double ticks_per_turn;
    int target;          // whole ticks the run should end at
    double first_power;  // percent written in the first pass, from a count of 0
};

std::ostream& operator<<(std::ostream& out, const CalibrationCase& row) {
    return out << row.name;
}

class CalibrateWheelTicksRun : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(CalibrateWheelTicksRun, EndsAtTheTargetCountWithTheWheelStopped) {
    const auto& row = GetParam();
    korvane_test::LogCapture capture;
    auto& controller = ClosedLoopMotorController::getInstance();

    controller.calibrate_wheel_ticks(row.turns, row.ticks_per_turn);

    const auto lines = calibration_lines(capture);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().ticks, 0.0);
    EXPECT_EQ(lines.front().target, row.target);
    EXPECT_NEAR(lines.front().power, row.first_power, 1e-4);

    // The power follows the remaining error: full below -10000 / above 10000 ticks, then
    // proportional, and never under 7.5 % in magnitude while the target is not met.
    for (const auto& line : lines) {
        const double remaining = line.target - line.ticks;
        double expected = 25.0 * std::max(-1.0, std::min(1.0, remaining * 1e-4));
        if (expected > 0 && expected < 7.5) {
            expected = 7.5;
        } else if (expected < 0 && expected > -7.5) {
            expected = -7.5;
        }
        ASSERT_NEAR(line.power, expected, 1e-4) << "at " << line.ticks << " ticks";
    }
    EXPECT_EQ(std::fabs(lines.back().power), 7.5) << "the last passes are the slow ones";

    EXPECT_EQ(controller.control_mode(RIGHT_WHEEL), ClosedLoopMotorController::POWER);
    EXPECT_EQ(sim::SimBoard::instance().motor_state(RIGHT_WHEEL).duty, 0);
    const int count = Encoders::getInstance().get_positions()[RIGHT_WHEEL];
    EXPECT_LE(std::abs(count - row.target), 2) << "count after the stop: " << count;
}

INSTANTIATE_TEST_SUITE_P(Targets, CalibrateWheelTicksRun,
                         ::testing::Values(
                             // 5540 ticks away: already proportional at the start, 25 % x 0.554.
                             CalibrationCase{"TwoTurns", 2, TICKS_PER_TURN, 5540, 13.85},
                             // 4155.45 ticks is rounded to a whole tick, or the run could never end.
                             CalibrationCase{"FractionalTarget", 1.5, 2770.3, 4155, 10.3875},
                             // A third of a turn: 923.33 ticks, close enough for the slowest power from the start.
                             CalibrationCase{"ThirdOfATurn", 1.0 / 3.0, TICKS_PER_TURN, 923, 7.5},
                             // Backwards: the power is negative and the count falls to the target.
                             CalibrationCase{"HalfTurnBackwards", -0.5, TICKS_PER_TURN, -1385, -7.5}),
                         [](const ::testing::TestParamInfo<CalibrationCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(CalibrateWheelTicks, AHeldWheelEndsTheRunWithAnErrorAndPowerZero) {
    korvane_test::LogCapture capture;
    sim::SimBoard::instance().stall_wheel(RIGHT_WHEEL, true);
    auto& controller = ClosedLoopMotorController::getInstance();

    controller.calibrate_wheel_ticks(1, TICKS_PER_TURN);

    EXPECT_EQ(capture.count("stuck at"), 1);
    EXPECT_FALSE(calibration_lines(capture).empty());
    EXPECT_EQ(sim::SimBoard::instance().motor_state(RIGHT_WHEEL).duty, 0);
    EXPECT_EQ(controller.control_mode(RIGHT_WHEEL), ClosedLoopMotorController::POWER);
}

class CalibrateWheelTicksUnreachable : public ::testing::TestWithParam<double> {};

TEST_P(CalibrateWheelTicksUnreachable, RefusesTheTargetWithoutTurningTheWheel) {
    korvane_test::LogCapture capture;
    auto& controller = ClosedLoopMotorController::getInstance();
    controller.set_power(RIGHT_WHEEL, 30.0);

    controller.calibrate_wheel_ticks(GetParam(), TICKS_PER_TURN);

    EXPECT_EQ(capture.count("cannot be reached"), 1);
    EXPECT_TRUE(calibration_lines(capture).empty());
    EXPECT_EQ(sim::SimBoard::instance().motor_state(RIGHT_WHEEL).duty, 0);
}

INSTANTIATE_TEST_SUITE_P(Turns, CalibrateWheelTicksUnreachable,
                         ::testing::Values(std::nan(""), INFINITY, -INFINITY,
                                           // 3e9 ticks: past the 32-bit count of the board
                                           3e9 / TICKS_PER_TURN));

// ---------------------------------------------------------------------------------------------
// Step responses

// korvane_tune sizes its progress from these; each must count the lines its run writes.
TEST(StepResponseRoutines, CountTheSamplesTheirRunsWrite) {
    const auto& step = ClosedLoopMotorController::step_response_routine();
    const auto& tuned = ClosedLoopMotorController::tuned_step_response_routine();
    EXPECT_STREQ(step.logger_name, "generate_step_response_data");
    EXPECT_STREQ(tuned.logger_name, "generate_tuned_step_response_data");
    EXPECT_EQ(step.sample_count(), 2000u);
    EXPECT_EQ(tuned.sample_count(), 4500u);
}

TEST(StepResponse, SamplesBothTargetsAndDrivesTheRightWheelNegated) {
    auto sink = catch_samples("generate_step_response_data");
    auto& controller = ClosedLoopMotorController::getInstance();

    auto& clock = korvane_test::use_virtual_clock();
    std::thread run = clock.start_thread([&] { controller.generate_step_response_data(); });
    // Time stands still until this thread sleeps, so the routine is seen taking the wheels at
    // its start.
    EXPECT_TRUE(korvane_test::wait_until(
        [&] { return controller.control_mode(LEFT_WHEEL) == ClosedLoopMotorController::SPEED; },
        std::chrono::seconds(10)));
    // Half a second into the settling second: both wheels are held, port 0 negated.
    clock.sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(controller.control_mode(LEFT_WHEEL), ClosedLoopMotorController::SPEED);
    EXPECT_EQ(controller.control_mode(RIGHT_WHEEL), ClosedLoopMotorController::SPEED);
    EXPECT_EQ(controller.speed_target(LEFT_WHEEL), 30.0);
    EXPECT_EQ(controller.speed_target(RIGHT_WHEEL), -30.0);
    EXPECT_EQ(sim::SimBoard::instance().motor_state(LEFT_WHEEL).mode, Motors::FORWARD);
    EXPECT_EQ(sim::SimBoard::instance().motor_state(RIGHT_WHEEL).mode, Motors::BACKWARD);
    {
        sim::VirtualClock::LetTimeRun until_the_run_ends(clock);
        run.join();
    }

    const auto samples = parse_samples(sink->snapshot());
    ASSERT_EQ(samples.size(), 2000u);
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i].target, i < 1000 ? 30.0 : 40.0) << "sample " << i;
        if (i > 0) {
            ASSERT_GT(samples[i].time_s, samples[i - 1].time_s) << "sample " << i;
        }
    }
    // Every sample waits at least 3 ms; the time base starts when sampling does.
    EXPECT_GE(samples.front().time_s, 0.003);
    EXPECT_LT(samples.front().time_s, 0.5);
    EXPECT_GE(samples.back().time_s, 2000 * 0.003);
    // A P-only loop stays below its target but a larger target drives the wheel faster.
    const double stage_1 = mean_measured(samples, 900, 1000);
    const double stage_2 = mean_measured(samples, 1900, 2000);
    EXPECT_GT(stage_1, 0.0);
    EXPECT_GT(stage_2, stage_1);
    expect_drive_wheels_stopped(controller);
}

TEST(StepResponse, ASecondRunInOneProcessWorksAndBothEndStopped) {
    auto& controller = ClosedLoopMotorController::getInstance();
    // The first run makes its own console logger.
    ASSERT_NO_THROW(controller.generate_step_response_data());
    auto logger = spdlog::get("generate_step_response_data");
    ASSERT_NE(logger, nullptr);
    expect_drive_wheels_stopped(controller);

    // The second finds it registered and writes to it again.
    auto sink = std::make_shared<FormattedLines>();
    logger->sinks().push_back(sink);
    ASSERT_NO_THROW(controller.generate_step_response_data());
    EXPECT_EQ(parse_samples(sink->snapshot()).size(), 2000u);
    expect_drive_wheels_stopped(controller);
}

// A program that is ending has stopped and held the motors; a run started after that (its
// thread had not reached the routine yet) must not take the wheels back.
TEST(StepResponse, AfterStopAndHoldTurnsNoWheel) {
    auto sink = catch_samples("generate_step_response_data");
    auto& controller = ClosedLoopMotorController::getInstance();
    controller.stop_and_hold();
    controller.generate_step_response_data();
    EXPECT_TRUE(sink->snapshot().empty());
    for (uint8_t port : {LEFT_WHEEL, RIGHT_WHEEL}) {
        EXPECT_NE(controller.control_mode(port), ClosedLoopMotorController::SPEED) << "port " << int(port);
        EXPECT_EQ(sim::SimBoard::instance().motor_state(port).duty, 0) << "port " << int(port);
        EXPECT_EQ(sim::SimBoard::instance().motor_state(port).count, 0) << "port " << int(port);
    }
}

TEST(TunedStepResponse, ThreeStagesEndingWithASlowRiseFromPi) {
    auto sink = catch_samples("generate_tuned_step_response_data");
    auto& controller = ClosedLoopMotorController::getInstance();

    controller.generate_tuned_step_response_data();

    const auto samples = parse_samples(sink->snapshot());
    ASSERT_EQ(samples.size(), 4500u);
    for (size_t i = 0; i < 1500; ++i) {
        ASSERT_NEAR(samples[i].target, 2 * PI, 5e-5) << "sample " << i;
        ASSERT_NEAR(samples[1500 + i].target, 4 * PI, 5e-5) << "sample " << 1500 + i;
        // Each line shows the target before its increment of 0.01.
        ASSERT_NEAR(samples[3000 + i].target, PI + 0.01 * static_cast<double>(i), 5e-5) << "sample " << 3000 + i;
    }
    // The tuned loop holds its targets: the end of each constant stage is close to it.
    EXPECT_NEAR(mean_measured(samples, 1400, 1500), 2 * PI, 0.1 * 2 * PI);
    EXPECT_NEAR(mean_measured(samples, 2900, 3000), 4 * PI, 0.1 * 4 * PI);
    expect_drive_wheels_stopped(controller);
}
