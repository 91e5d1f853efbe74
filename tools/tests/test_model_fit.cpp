// fit-model on the simulated board: each robot description's motors and velocity register
// come back from what the routine reads through the daemon's classes.
#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "ModelFit.h"
#include "MotorModel.h"
#include "RobotDescription.h"
#include "RobotDescriptionFile.h"
#include "SimBoard.h"
#include "SimulatedTime.h"

namespace {

// The routine only waits for the wheels, so it runs on simulated time.
const auto* const simulated_time = ::testing::AddGlobalTestEnvironment(new korvane_test::SimulatedTime);

// Ports on the simulated board. The failure test looks for the literal text "port 3" in the error,
// so a new LEFT_WHEEL value needs that string changed too.
constexpr int RIGHT_WHEEL = 0;
constexpr int LEFT_WHEEL = 3;

// `name` becomes part of the generated test name, so it may hold only letters, digits and
// underscores and has to differ between robots.
struct Robot {
    const char* name;
    std::string file;  // empty: the default robot
};

// GoogleTest finds this operator when it prints a test's parameter, so a failure names the robot
// instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, const Robot& robot) {
    return out << robot.name;
}

sim::RobotDescription description_of(const Robot& robot) {
    return robot.file.empty() ? sim::RobotDescription{} : sim::read_robot_description(robot.file);
}

// Puts the board on `description`'s robot, stands it on its box and runs the fit.
bool fit_on(const sim::RobotDescription& description, std::chrono::microseconds read_period, FittedModel& model,
            std::string& error, std::ostream& progress) {
    // The board is a single shared instance, so the robot and the lifted wheels have to be in
    // place before fit_model starts to drive and read it. The outcome comes back as the return
    // value, with `model`, `error` and `progress` filled for the caller.
    korvane_test::use_virtual_clock();
    sim::SimBoard::instance().use_robot(description);
    sim::SimBoard::instance().lift_drive_wheels(true);
    return fit_model(model, progress, error, read_period);
}

// The tolerance scales with the true value: for a truth of 20, anything from 18 to 22 passes. A
// truth of zero leaves no tolerance at all. `fabs` keeps the bound positive for a negative truth,
// as a negative bound could never be met.
void expect_within_tenth(const char* what, double fitted, double truth) {
    EXPECT_NEAR(fitted, truth, 0.1 * std::fabs(truth)) << what;
}

void expect_motor(const char* side, const FittedMotor& fitted, const sim::MotorParameters& truth) {
    // Both wheels go through the same checks, so the trace adds the side to each failure message.
    SCOPED_TRACE(side);
    expect_within_tenth("free speed", fitted.free_speed_rad_s, truth.free_speed_rad_s);
    expect_within_tenth("time constant", fitted.time_constant_s, truth.time_constant_s);
    expect_within_tenth("start duty", fitted.start_duty, truth.start_duty);
    expect_within_tenth("coast deceleration", fitted.coast_deceleration_rad_s2, truth.coast_deceleration_rad_s2);
    // Below free speed by the duty's share, less what the gearbox takes.
    const double no_load = truth.free_speed_rad_s / (1.0 - truth.start_duty);
    // `no_load` is scaled so that full duty, less the start duty, gives the free speed again. With
    // a free speed of 19 and a start duty of 0.05 it is 19 / 0.95 = 20, and the speed expected at
    // 30 % is (0.3 - 0.05) * 20 = 5 rad/s.
    expect_within_tenth("speed at 30 %", fitted.speed_at_30_rad_s, (0.3 - truth.start_duty) * no_load);
}

// One table row for the report: fitted / true.
void print_row(const std::string& robot, const FittedModel& model, const sim::RobotDescription& truth) {
    const auto motor = [](const char* side, const FittedMotor& fitted, const sim::MotorParameters& real) {
        std::ostringstream row;
        row << side << " free " << fitted.free_speed_rad_s << "/" << real.free_speed_rad_s << " rad/s, tau "
            << fitted.time_constant_s * 1000 << "/" << real.time_constant_s * 1000 << " ms, start " << fitted.start_duty
            << "/" << real.start_duty << ", coast " << fitted.coast_deceleration_rad_s2 << "/"
            << real.coast_deceleration_rad_s2 << " rad/s^2";
        return row.str();
    };
    // Printed before the motor checks run, so the fitted and true numbers are in the log even when
    // one of those checks fails.
    std::cout << "FIT " << robot << ": " << motor("right", model.right, truth.right_motor) << "; "
              << motor("left", model.left, truth.left_motor) << "; window " << model.window_samples << " x "
              << model.sample_period_s * 1000 << " ms / " << truth.velocity_window_samples() << " x "
              << truth.velocity_register.sample_period_s * 1000 << " ms\n";
}

}  // namespace

// A robot, and how far apart the routine reads the registers: as fast as it asks, and as a
// slower bus would let it, further apart than the board's samples.
class ModelFit : public ::testing::TestWithParam<std::tuple<Robot, std::chrono::microseconds>> {};

TEST_P(ModelFit, FindsTheDescribedMotorsAndVelocityWindow) {
    const Robot& robot = std::get<0>(GetParam());
    const sim::RobotDescription truth = description_of(robot);
    FittedModel model;
    std::string error;
    std::ostringstream progress;
    // An assertion rather than an expectation: everything below reads `model`, which means nothing
    // if the fit failed. The progress text goes into the failure message to show how far the
    // routine got.
    ASSERT_TRUE(fit_on(truth, std::get<1>(GetParam()), model, error, progress)) << error << "\n" << progress.str();
    // `robot.name` is a plain character pointer, so one operand has to be a std::string before `+`
    // can join them.
    print_row(robot.name + std::string(" every ") + std::to_string(std::get<1>(GetParam()).count()) + " us", model,
              truth);

    expect_motor("right", model.right, truth.right_motor);
    expect_motor("left", model.left, truth.left_motor);
    // The window is a whole number of samples and has to match exactly, and the period to within
    // floating-point rounding. The tenth allowed for the motors does not apply here, even when
    // reads are 1000 us apart.
    EXPECT_EQ(model.window_samples, truth.velocity_window_samples());
    EXPECT_DOUBLE_EQ(model.sample_period_s, truth.velocity_register.sample_period_s);

    // Every way out leaves the wheels unpowered.
    for (int port : {RIGHT_WHEEL, LEFT_WHEEL}) {
        // Duty and mode are checked separately, because a duty of zero does not by itself say that
        // the motor is coasting.
        const sim::MotorState state = sim::SimBoard::instance().motor_state(port);
        EXPECT_EQ(state.duty, 0) << "port " << port;
        EXPECT_EQ(state.mode, sim::motor_mode::COAST) << "port " << port;
    }

    // The file it writes is a description the simulator loads, with the numbers fitted.
    const std::string text = fitted_description(model, "2026-12-21 01:00:00 UTC");
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the text begins with this header.
    EXPECT_EQ(text.rfind("# Fitted by korvane_tune fit-model at 2026-12-21 01:00:00 UTC", 0), 0u) << text;
    const sim::RobotDescription loaded = sim::parse_robot_description(text, "fitted.yaml");
    // These compare with the fitted model, not the truth, so they test writing and reading back
    // apart from the fit's own error. One part in a thousand lets a fitted 20 rad/s come back as
    // 19.98 to 20.02.
    EXPECT_NEAR(loaded.right_motor.free_speed_rad_s, model.right.free_speed_rad_s, 1e-3 * model.right.free_speed_rad_s);
    EXPECT_NEAR(loaded.left_motor.time_constant_s, model.left.time_constant_s, 1e-3 * model.left.time_constant_s);
    EXPECT_NEAR(loaded.left_motor.start_duty, model.left.start_duty, 1e-3 * model.left.start_duty);
    EXPECT_NEAR(loaded.right_motor.coast_deceleration_rad_s2, model.right.coast_deceleration_rad_s2,
                1e-3 * model.right.coast_deceleration_rad_s2);
    EXPECT_EQ(loaded.velocity_window_samples(), model.window_samples);
    EXPECT_EQ(loaded.velocity_sample_steps(), truth.velocity_sample_steps());
    // What it does not measure keeps the loader's defaults.
    EXPECT_EQ(loaded.body.mass_kg, sim::RobotDescription{}.body.mass_kg);
    // Compared with a freshly built description rather than a literal, so changing a default does
    // not break the test.
    EXPECT_EQ(loaded.right_motor.rotor_inertia_kg_m2, sim::RobotDescription{}.right_motor.rotor_inertia_kg_m2);
}

// Five robots times two read periods give ten tests. The directory macros must expand to string
// literals, since they are joined to the file names by literal concatenation.
INSTANTIATE_TEST_SUITE_P(
    Robots, ModelFit,
    ::testing::Combine(::testing::Values(Robot{"Default", ""},
                                         Robot{"Fast30msMotor", KORVANE_ROBOTS_DIR "/fast_30ms_motor.yaml"},
                                         Robot{"Fast70Motor", KORVANE_ROBOTS_DIR "/fast_70_motor.yaml"},
                                         Robot{"HeavyBody", KORVANE_ROBOTS_DIR "/heavy_body.yaml"},
                                         Robot{"StickyMotors", KORVANE_TEST_ROBOTS_DIR "/sticky_motors.yaml"}),
                       ::testing::Values(std::chrono::microseconds(250), std::chrono::microseconds(1000))),
    [](const ::testing::TestParamInfo<std::tuple<Robot, std::chrono::microseconds>>& info) {
        // Gives names such as Fast30msMotor_Every250us. GoogleTest requires them to be unique and
        // without spaces or punctuation.
        return std::string(std::get<0>(info.param).name) + "_Every" + std::to_string(std::get<1>(info.param).count()) +
               "us";
    });

// Needs no board: the model is filled by hand, turned into text and parsed again, so only the
// merging of base keys with fitted ones is tested.
TEST(FittedDescription, KeepsTheBasesOtherKeysAndTheMeasuredOnesOverThem) {
    FittedModel model;
    // The values go in by position, in the order FittedMotor declares its fields: the first is the
    // free speed and the fourth the coast deceleration. All are doubles, so reordering the fields
    // would still compile and put numbers in the wrong place.
    model.right = {19.5, 0.0052, 0.041, 690.0, 5.3, 11.5};
    model.left = {20.5, 0.0051, 0.042, 710.0, 5.4, 11.6};
    model.window_samples = 8;
    model.sample_period_s = 0.0025;
    // The base's free speed of 45.0 clashes with the fitted 19.5 and has to lose. The other three
    // keys have no fitted counterpart and have to come through unchanged.
    const std::string text = fitted_description(model, "2026-12-21 01:00:00 UTC", "base.yaml",
                                                {{"right_motor", "free_speed_rad_s", 45.0},
                                                 {"right_motor", "rotor_inertia_kg_m2", 2.5e-4},
                                                 {"body", "mass_kg", 2.5},
                                                 {"left_wheel", "diameter_m", 0.0713}});
    EXPECT_NE(text.find("The other keys are copied from base.yaml."), std::string::npos) << text;
    const sim::RobotDescription loaded = sim::parse_robot_description(text, "fitted.yaml");
    EXPECT_EQ(loaded.right_motor.free_speed_rad_s, 19.5);
    EXPECT_EQ(loaded.right_motor.rotor_inertia_kg_m2, 2.5e-4);
    EXPECT_EQ(loaded.left_motor.coast_deceleration_rad_s2, 710.0);
    EXPECT_EQ(loaded.body.mass_kg, 2.5);
    EXPECT_EQ(loaded.left_wheel.diameter_m, 0.0713);
    EXPECT_EQ(loaded.velocity_window_samples(), 8);
    // The sample period comes back as a count of simulator steps: 0.0025 s is 5 steps, or 0.5 ms
    // each.
    EXPECT_EQ(loaded.velocity_sample_steps(), 5);
}

TEST(ModelFitFailure, AWheelThatDoesNotTurnFailsTheFitAndLeavesBothUnpowered) {
    korvane_test::use_virtual_clock();
    sim::SimBoard::instance().lift_drive_wheels(true);
    // Only the left wheel is held, so the error has to name that port, while the check at the end
    // covers the right wheel as well.
    sim::SimBoard::instance().stall_wheel(LEFT_WHEEL, true);
    FittedModel model;
    std::string error;
    std::ostringstream progress;
    EXPECT_FALSE(fit_model(model, progress, error));
    EXPECT_NE(error.find("port 3"), std::string::npos) << error;
    for (int port : {RIGHT_WHEEL, LEFT_WHEEL}) {
        const sim::MotorState state = sim::SimBoard::instance().motor_state(port);
        EXPECT_EQ(state.duty, 0) << "port " << port;
        EXPECT_EQ(state.mode, sim::motor_mode::COAST) << "port " << port;
    }
}

TEST(ModelFitFailure, ReadingsTooFarApartForTheCoastRunItThreeTimesThenFail) {
    korvane_test::use_virtual_clock();
    sim::SimBoard::instance().lift_drive_wheels(true);
    FittedModel model;
    std::string error;
    std::ostringstream progress;
    // The default wheel coasts to rest in some 30 ms: five readings of it.
    EXPECT_FALSE(fit_model(model, progress, error, std::chrono::milliseconds(6))) << progress.str();
    // A false return could come from some other failure, so the message is checked to tie it to
    // the coast.
    EXPECT_NE(error.find("too few readings of the coast"), std::string::npos) << error;
    const std::string shown = progress.str();
    size_t coasts = 0;
    // Counts attempts by the phrase in the progress text, moving one character past each match so
    // the search advances. Rewording that message in the routine would bring the count to zero.
    for (size_t at = shown.find("coast from full speed"); at != std::string::npos;
         at = shown.find("coast from full speed", at + 1)) {
        ++coasts;
    }
    // Three is the total for the whole run, so the routine has to give up after the third coast
    // and not begin another set.
    EXPECT_EQ(coasts, 3u) << shown;
    for (int port : {RIGHT_WHEEL, LEFT_WHEEL}) {
        EXPECT_EQ(sim::SimBoard::instance().motor_state(port).duty, 0) << "port " << port;
    }
}
