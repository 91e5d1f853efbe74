// What makes the simulated robot's odometry err as a real one's does: the gearbox's play and
// the encoder's miscounts in the counts, a track and wheels that are not the daemon's, the
// caster's drag, the battery's sag.
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "EncoderModel.h"
#include "ModelTestSupport.h"
#include "RobotModel.h"

namespace {

using namespace model_test;
using robotGeometry::PI;
using sim::EncoderModel;
using sim::RobotDescription;
using sim::RobotModel;
using sim::motor_mode::BACKWARD;
using sim::motor_mode::COAST;
using sim::motor_mode::FORWARD;

constexpr int LEFT = RobotModel::LEFT_WHEEL_PORT;
constexpr int RIGHT = RobotModel::RIGHT_WHEEL_PORT;
constexpr double METRES_PER_TICK = PI * 0.071 / 2770.0;

/// Turns the encoder by `ticks` in slices of `slice` (as the model's steps do); the count.
int64_t turn_in_slices(EncoderModel& encoder, double ticks, double slice) {
    int64_t count = 0;
    const int slices = static_cast<int>(std::lround(std::fabs(ticks) / slice));
    for (int i = 0; i < slices; ++i) {
        count += encoder.turn(ticks > 0 ? slice : -slice);
    }
    return count;
}

// ---- Backlash ----

class Backlash : public ::testing::TestWithParam<double> {};

TEST_P(Backlash, EachReversalLosesThePlay) {
    const double play = GetParam();
    EncoderModel encoder(play, 0.0, 1);
    // From the middle of the play, the first motion loses half of it...
    const int64_t forward = turn_in_slices(encoder, 200.0, 0.37);
    EXPECT_NEAR(static_cast<double>(forward), 200.0 - play / 2.0, 1.0);
    // ...and every reversal all of it.
    const int64_t back = turn_in_slices(encoder, -200.0, 0.37);
    EXPECT_NEAR(static_cast<double>(back), -(200.0 - play), 1.0);
    const int64_t forward_again = turn_in_slices(encoder, 200.0, 0.37);
    EXPECT_NEAR(static_cast<double>(forward_again), 200.0 - play, 1.0);
    // Rocking within the play moves nothing.
    EXPECT_EQ(turn_in_slices(encoder, -play * 0.9, 0.01) + turn_in_slices(encoder, play * 0.9, 0.01), 0);
}

INSTANTIATE_TEST_SUITE_P(PlayInTicks, Backlash, ::testing::Values(0.0, 2.0, 8.0, 30.0));

TEST(Backlash, TheDriveWheelsCountRegisterLagsTheWheelAfterItReverses) {
    RobotDescription description = with_exact_encoders(RobotDescription{});
    description.left_motor.backlash_ticks = 8.0;
    ModelRig rig(description);
    rig.model.lift_drive_wheels(true);
    const auto count_less_wheel = [&] {
        const sim::MotorState state = rig.model.motor_state(LEFT, rig.registers);
        return state.count - state.wheel_count;
    };
    rig.set_motor(LEFT, FORWARD, 30.0);
    rig.run(300ms, 4ms);
    rig.set_motor(LEFT, COAST, 0.0);
    rig.run(500ms, 4ms);
    ASSERT_EQ(rig.speed(LEFT), 0.0);
    ASSERT_GT(rig.count_register(LEFT), 500);
    EXPECT_NEAR(count_less_wheel(), -4, 1);
    rig.set_motor(LEFT, BACKWARD, 30.0);
    rig.run(300ms, 4ms);
    rig.set_motor(LEFT, COAST, 0.0);
    rig.run(500ms, 4ms);
    // The count came back 8 ticks less than the wheel did.
    EXPECT_NEAR(count_less_wheel(), 4, 1);
}

// ---- Miscounts ----

struct MiscountCase {
    const char* name;
    double rate;
};

std::ostream& operator<<(std::ostream& out, const MiscountCase& row) {
    return out << row.name;
}

class Miscounts : public ::testing::TestWithParam<MiscountCase> {};

TEST_P(Miscounts, HitTheirRateAndCancelOut) {
    const double rate = GetParam().rate;
    constexpr double EDGES = 2e6;
    EncoderModel encoder(0.0, rate, 42);
    // Slices that add up exactly, so that every edge is counted.
    const int64_t count = turn_in_slices(encoder, EDGES, 0.5);
    const double expected_events = rate * EDGES;
    const double events = static_cast<double>(encoder.miscounts());
    // Binomial: within five deviations of the rate.
    EXPECT_NEAR(events, expected_events, 5.0 * std::sqrt(expected_events) + 1.0);
    // Lost and doubled edges as likely: the balance wanders like a random walk, no drift.
    EXPECT_LE(std::fabs(static_cast<double>(encoder.miscount_balance())), 5.0 * std::sqrt(events) + 1.0);
    EXPECT_EQ(count, static_cast<int64_t>(EDGES) + encoder.miscount_balance());
}

INSTANTIATE_TEST_SUITE_P(Rates, Miscounts,
                         ::testing::Values(MiscountCase{"none", 0.0}, MiscountCase{"one_in_10000", 1e-4},
                                           MiscountCase{"one_in_1000", 1e-3}, MiscountCase{"one_in_100", 1e-2}),
                         [](const ::testing::TestParamInfo<MiscountCase>& info) { return info.param.name; });

std::vector<int64_t> counts_along(uint64_t seed, double slice) {
    EncoderModel encoder(0.0, 1e-3, seed);
    std::vector<int64_t> counts;
    int64_t count = 0;
    for (int i = 0; i < 200; ++i) {
        count += turn_in_slices(encoder, 1000.0, slice);
        counts.push_back(count);
    }
    return counts;
}

TEST(Miscounts, AreTheSameForTheSameSeedHoweverTheTurnIsSliced) {
    EXPECT_EQ(counts_along(7, 0.25), counts_along(7, 0.25));
    EXPECT_EQ(counts_along(7, 0.25), counts_along(7, 2.5));
    EXPECT_NE(counts_along(7, 0.25), counts_along(8, 0.25));
}

TEST(Miscounts, TheDefaultRobotCountsTheSameRunTheSameWay) {
    const auto run = [] {
        ModelRig rig;
        rig.drive_forward(60.0);
        rig.run(2s, 4ms);
        const sim::MotorState state = rig.model.motor_state(LEFT, rig.registers);
        return std::vector<int32_t>{state.count, state.wheel_count, rig.count_register(RIGHT)};
    };
    const auto first = run();
    EXPECT_EQ(first, run());
    EXPECT_NE(first[0], first[1]) << "the default robot's count should not be the wheel's own";
}

// ---- Track width ----

class TrackWidth : public ::testing::TestWithParam<double> {};

TEST_P(TrackWidth, ATrackWiderThanCountedMakesTheTurnShortByAsMuch) {
    const double wider = GetParam();  // share by which the true track is wider than 0.14 m
    RobotDescription description = RobotDescription::with_identical_wheels();
    description.body.track_width_m = 0.14 * (1.0 + wider);
    ModelRig rig(description);
    rig.set_motor(LEFT, BACKWARD, 30.0);
    rig.set_motor(RIGHT, BACKWARD, 30.0);
    rig.run(300ms, 4ms);
    const double left_m = rig.count_register(LEFT) * METRES_PER_TICK;
    const double right_m = -rig.count_register(RIGHT) * METRES_PER_TICK;
    const double counted_rad = (right_m - left_m) / 0.14;
    ASSERT_GT(counted_rad, 0.5);
    EXPECT_NEAR(rig.model.true_pose().heading_rad / counted_rad, 1.0 / (1.0 + wider), 0.002);
}

INSTANTIATE_TEST_SUITE_P(WiderByShare, TrackWidth, ::testing::Values(-0.02, 0.0, 0.01, 0.03));

// ---- Caster drag ----

struct CasterCase {
    const char* name;
    double drag;
    double offset_m;
    double min_share;  // of the turn without drag
    double max_share;
};

std::ostream& operator<<(std::ostream& out, const CasterCase& row) {
    return out << row.name;
}

double open_loop_turn_rad(double drag, double offset_m) {
    RobotDescription description = RobotDescription::with_identical_wheels();
    description.caster.drag = drag;
    description.caster.offset_m = offset_m;
    ModelRig rig(description);
    rig.set_motor(LEFT, BACKWARD, 40.0);
    rig.set_motor(RIGHT, BACKWARD, 40.0);
    rig.run(400ms, 4ms);
    rig.set_motor(LEFT, COAST, 0.0);
    rig.set_motor(RIGHT, COAST, 0.0);
    rig.run(1s, 4ms);
    return rig.model.true_pose().heading_rad;
}

class CasterDrag : public ::testing::TestWithParam<CasterCase> {};

TEST_P(CasterDrag, ShortensATurnOnTheSpot) {
    const CasterCase& row = GetParam();
    const double free_turn = open_loop_turn_rad(0.0, 0.06);
    ASSERT_GT(free_turn, 0.5);
    const double share = open_loop_turn_rad(row.drag, row.offset_m) / free_turn;
    EXPECT_GE(share, row.min_share);
    EXPECT_LE(share, row.max_share);
}

INSTANTIATE_TEST_SUITE_P(Casters, CasterDrag,
                         ::testing::Values(
                             // At the axle's middle the caster does not move as the body turns on the spot.
                             CasterCase{"at_the_axle", 0.3, 0.0, 0.999999, 1.000001},
                             // The default: a percent or two short (1.4 % measured).
                             CasterCase{"default", RobotDescription{}.caster.drag, RobotDescription{}.caster.offset_m,
                                        0.97, 0.995},
                             CasterCase{"dragging_hard", 0.3, 0.06, 0.85, 0.95},
                             // Further out, the same drag has more leverage.
                             CasterCase{"dragging_hard_further_back", 0.3, 0.09, 0.8, 0.91}),
                         [](const ::testing::TestParamInfo<CasterCase>& info) { return std::string(info.param.name); });

TEST(CasterDrag, MoreLeverageShortensTheTurnMore) {
    EXPECT_LT(open_loop_turn_rad(0.3, 0.09), open_loop_turn_rad(0.3, 0.06));
}

// ---- Battery sag ----

struct SagCase {
    const char* name;
    double sag_per_hour;
    int hours;
    double top_speed_rad_s;
};

std::ostream& operator<<(std::ostream& out, const SagCase& row) {
    return out << row.name;
}

class BatterySag : public ::testing::TestWithParam<SagCase> {};

TEST_P(BatterySag, LowersTheTopSpeedAsTheSupplyFalls) {
    const SagCase& row = GetParam();
    RobotDescription description;
    description.battery.sag_per_hour = row.sag_per_hour;
    ModelRig rig(description);
    rig.run(std::chrono::hours(row.hours));
    // Port 1 at full duty: its free speed (20 rad/s at a full battery) less what the supply lost.
    rig.set_motor(1, FORWARD, 100.0);
    rig.run(1s, 4ms);
    EXPECT_NEAR(rig.speed(1), row.top_speed_rad_s, 0.01);
}

TEST(BatterySag, SlowsAMotorThatRunsOnThroughALongGap) {
    RobotDescription description;
    description.battery.sag_per_hour = 0.5;
    ModelRig rig(description);
    rig.set_motor(1, FORWARD, 100.0);
    rig.run(1s, 4ms);
    EXPECT_NEAR(rig.speed(1), 20.0, 0.01);
    // Six minutes in one look at the board: the supply fell to 0.95 meanwhile, and the wheel
    // slowed with it, from 20 to 18.96 rad/s, evenly.
    const int32_t before = rig.count_register(1);
    rig.run(std::chrono::minutes(6));
    EXPECT_NEAR(rig.speed(1), 20.0 / 0.96 * 0.91, 0.01);
    const double mean_speed = (20.0 + 20.0 / 0.96 * 0.91) / 2.0;
    EXPECT_NEAR(rig.count_register(1) - before, mean_speed * 360.0 * TICKS_PER_RAD,
                0.001 * mean_speed * 360.0 * TICKS_PER_RAD);
}

// No load: the speed is the supply's share of the no-load speed, 20 / 0.96 rad/s, less the
// gearbox's friction, 4 % of it.
INSTANTIATE_TEST_SUITE_P(Batteries, BatterySag,
                         ::testing::Values(SagCase{"none", 0.0, 2, 20.0},
                                           SagCase{"five_percent_an_hour_after_one", 0.05, 1, 20.0 / 0.96 * 0.91},
                                           SagCase{"ten_percent_an_hour_after_two", 0.1, 2, 20.0 / 0.96 * 0.76},
                                           SagCase{"flat", 0.5, 3, 0.0}),
                         [](const ::testing::TestParamInfo<SagCase>& info) { return std::string(info.param.name); });

}  // namespace
