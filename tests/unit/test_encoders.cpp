#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BoardRegisters.h"
#include "BusTransactions.h"
#include "Encoders.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "RobotGeometry.h"
#include "SimBoard.h"
#include "SimulatedTime.h"
#include "Waiting.h"
#include "communication/MessageProcessor.h"
#include "platform/clock.h"

using korvane_test::make_request;
using Clock = platform::Clock;

using korvane_test::read_reply;
using korvane_test::Transaction;
using korvane_test::transactions;

namespace {

constexpr uint8_t POSITIONS = board::MOTOR_1_POS_B3;
constexpr uint8_t VELOCITIES = board::MOTOR_1_VEL_H;
constexpr auto ENCODER_WINDOW = std::chrono::microseconds(2000);
using robotGeometry::PI;
constexpr double STEP = PI / 4;  // largest change of a reported velocity per refresh

/// The answer to the velocity read with one port's register pair set and the others 0.
std::array<uint8_t, 20> velocity_reply(int port, uint8_t high, uint8_t low) {
    std::vector<uint8_t> bytes(8, 0);
    bytes[2 * port] = high;
    bytes[2 * port + 1] = low;
    return read_reply(VELOCITIES, bytes);
}

/// The answer to the position read with one port's four bytes set and the others 0.
std::array<uint8_t, 20> position_reply(int port, const std::array<uint8_t, 4>& count) {
    std::vector<uint8_t> bytes(16, 0);
    std::copy(count.begin(), count.end(), bytes.begin() + 4 * port);
    return read_reply(POSITIONS, bytes);
}

/// Sleeps past the 2 ms window, so the next call of any operation refreshes.
void let_caches_expire() {
    platform::clock().sleep_for(std::chrono::milliseconds(3));
}

double rad_s(double ticks_s) {
    return ticks_s / 2770.0 * 2 * PI;
}

Encoders& encoders() {
    return Encoders::getInstance();
}

class EncodersTest : public ::testing::Test {
protected:
    // The simulated wheels write their own counts and speeds; tests that need given bytes
    // supply the board's answers instead.
    void SetUp() override { board().clear_frames(); }
    void TearDown() override { board().supply_next_replies({}); }
    static sim::SimBoard& board() { return sim::SimBoard::instance(); }

    /// The next `refreshes` answers carry this velocity pair for `port`.
    static void supply_velocity(int port, uint8_t high, uint8_t low, int refreshes) {
        board().supply_next_replies(std::vector<std::array<uint8_t, 20>>(refreshes, velocity_reply(port, high, low)));
    }
};

// --- Positions ---

struct PositionCase {
    int port;
    std::array<uint8_t, 4> bytes;
    int32_t ticks;
};

void PrintTo(const PositionCase& row, std::ostream* out) {
    *out << "port " << row.port << ", " << row.ticks << " ticks";
}

class EncoderPositionTest : public EncodersTest, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(EncoderPositionTest, DecodesSignedBigEndian) {
    const auto param = GetParam();
    board().supply_next_replies({position_reply(param.port, param.bytes)});

    const auto positions = encoders().get_positions();
    const auto bus = transactions();
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_TRUE(bus[0].is_read_of(POSITIONS, 16));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(positions[i], i == param.port ? param.ticks : 0) << "port " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, EncoderPositionTest,
    ::testing::Values(PositionCase{0, {0xFF, 0xFF, 0xFF, 0x9C}, -100}, PositionCase{0, {0x00, 0x01, 0x00, 0x00}, 65536},
                      PositionCase{1, {0x00, 0x00, 0x00, 0x01}, 1},
                      PositionCase{2, {0x80, 0x00, 0x00, 0x00}, std::numeric_limits<int32_t>::min()},
                      PositionCase{3, {0x7F, 0xFF, 0xFF, 0xFF}, std::numeric_limits<int32_t>::max()},
                      PositionCase{3, {0xFF, 0xFF, 0xFF, 0xFF}, -1}),
    [](const ::testing::TestParamInfo<PositionCase>& info) {
        const auto ticks = info.param.ticks;
        return "Port" + std::to_string(info.param.port) + (ticks < 0 ? "Minus" : "") +
               std::to_string(ticks < 0 ? -static_cast<int64_t>(ticks) : ticks);
    });

TEST_F(EncodersTest, PositionsComeInMotorOrder) {
    board().supply_next_replies({read_reply(POSITIONS, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFC})});
    EXPECT_EQ(encoders().get_positions(), (std::array<int, 4>{1, 2, 3, -4}));
}

TEST_F(EncodersTest, TwoPositionReadsWithinTheWindowAreOneBusRead) {
    korvane_test::within_one_window([&] {
        let_caches_expire();
        board().clear_frames();
        board().supply_next_replies({position_reply(0, {0, 0, 0, 5}), position_reply(0, {0, 0, 0, 6})});
        const auto first = encoders().get_positions();
        const auto second = encoders().get_positions();
        const auto done = platform::clock().now();
        const auto bus = transactions();
        if (bus.empty() || done - bus[0].time > ENCODER_WINDOW) {
            return false;
        }
        EXPECT_EQ(bus.size(), 1u);
        EXPECT_EQ(first[0], 5);
        EXPECT_EQ(second[0], 5) << "served from the cache";
        return true;
    });
}

// Each operation keeps its own cache: a fresh value in one never saves another its read.
TEST_F(EncodersTest, TheThreeCachesAreIndependent) {
    korvane_test::within_one_window([&] {
        let_caches_expire();
        board().clear_frames();
        // 100 ticks/s, under one rate-limit step.
        board().supply_next_replies(
            {velocity_reply(1, 0x00, 0x64), velocity_reply(1, 0x00, 0x64), position_reply(1, {0, 0, 0, 9})});
        const auto ticks = encoders().get_velocities_ticks_s();
        const auto velocities = encoders().get_velocities_rad_s();
        encoders().get_positions();
        // Each again, all within the window: no further bus traffic.
        encoders().get_velocities_ticks_s();
        encoders().get_velocities_rad_s();
        encoders().get_positions();
        const auto done = platform::clock().now();
        const auto bus = transactions();
        if (bus.size() < 3 || done - bus[0].time > ENCODER_WINDOW) {
            return false;
        }
        EXPECT_EQ(bus.size(), 3u);
        if (bus.size() != 3) {
            return true;
        }
        EXPECT_TRUE(bus[0].is_read_of(VELOCITIES, 8));
        EXPECT_TRUE(bus[1].is_read_of(VELOCITIES, 8)) << "rad/s reused the ticks/s read";
        EXPECT_TRUE(bus[2].is_read_of(POSITIONS, 16));
        EXPECT_EQ(ticks[1], 100.0);
        EXPECT_NEAR(velocities[1], rad_s(100), 1e-12);
        return true;
    });
}

// --- Velocities ---

TEST_F(EncodersTest, OneTurnPerSecondIsReachedInPiQuarterStepsOnTheEighthRefresh) {
    supply_velocity(2, 0x0A, 0xD2, 11);  // 2770 ticks/s
    for (int refresh = 1; refresh <= 10; ++refresh) {
        const auto velocities = encoders().get_velocities_rad_s();
        const double expected = std::min(refresh * STEP, 2 * PI);
        EXPECT_NEAR(velocities[2], expected, 1e-12) << "refresh " << refresh;
        EXPECT_EQ(velocities[0], 0.0);
        let_caches_expire();
    }
    EXPECT_NEAR(encoders().get_velocities_rad_s()[2], 2 * PI, 1e-12);
    const auto bus = transactions();
    EXPECT_EQ(bus.size(), 11u);
    for (const auto& transaction : bus) {
        EXPECT_TRUE(transaction.is_read_of(VELOCITIES, 8));
    }
}

struct VelocityCase {
    const char* name;
    uint8_t high;
    uint8_t low;
    double ticks_s;
    double first_refresh_rad_s;  // from 0, after the rate limit
};

void PrintTo(const VelocityCase& row, std::ostream* out) {
    *out << row.name;
}

class EncoderVelocityTest : public EncodersTest, public ::testing::WithParamInterface<VelocityCase> {};

TEST_P(EncoderVelocityTest, FirstRefreshFromRest) {
    const auto param = GetParam();
    supply_velocity(3, param.high, param.low, 2);
    const auto velocities = encoders().get_velocities_rad_s();
    const auto ticks = encoders().get_velocities_ticks_s();
    EXPECT_NEAR(velocities[3], param.first_refresh_rad_s, 1e-12);
    // The raw value is whole and never rate-limited.
    EXPECT_EQ(ticks[3], param.ticks_s);
    EXPECT_EQ(ticks[0], 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, EncoderVelocityTest,
    ::testing::Values(VelocityCase{"SlowReverseInOneRefresh", 0xFF, 0x38, -200, rad_s(-200)},  // about -0.4537
                      VelocityCase{"OneTurnPerSecondIsLimited", 0x0A, 0xD2, 2770, STEP},
                      VelocityCase{"FullForwardIsLimited", 0x7F, 0xFF, 32767, STEP},
                      VelocityCase{"FullReverseIsLimited", 0x80, 0x00, -32768, -STEP},
                      VelocityCase{"JustUnderTheStep", 0x01, 0x5A, 346, rad_s(346)},  // 0.7848 rad/s
                      VelocityCase{"Rest", 0x00, 0x00, 0, 0.0}),
    [](const ::testing::TestParamInfo<VelocityCase>& info) { return std::string(info.param.name); });

TEST_F(EncodersTest, SlowReverseIsAboutMinusPointFourFiveFour) {
    supply_velocity(0, 0xFF, 0x38, 1);
    EXPECT_NEAR(encoders().get_velocities_rad_s()[0], -0.4537, 5e-5);
}

// A single corrupted reading moves the report by one step at most, and the next good reading
// brings it back.
TEST_F(EncodersTest, ASpikeMovesTheReportByOneStepOnly) {
    board().supply_next_replies(
        {velocity_reply(1, 0xFF, 0x38), velocity_reply(1, 0x7F, 0xFF), velocity_reply(1, 0xFF, 0x38)});
    const double steady = encoders().get_velocities_rad_s()[1];
    let_caches_expire();
    EXPECT_NEAR(encoders().get_velocities_rad_s()[1], steady + STEP, 1e-12);
    let_caches_expire();
    EXPECT_NEAR(encoders().get_velocities_rad_s()[1], steady, 1e-12);
}

TEST_F(EncodersTest, RateLimitFollowsEachPortSeparately) {
    // 2770, -2770, 100 and 0 ticks/s.
    const auto reply = read_reply(VELOCITIES, {0x0A, 0xD2, 0xF5, 0x2E, 0x00, 0x64, 0x00, 0x00});
    board().supply_next_replies({reply, reply});
    const auto first = encoders().get_velocities_rad_s();
    EXPECT_NEAR(first[0], STEP, 1e-12);
    EXPECT_NEAR(first[1], -STEP, 1e-12);
    EXPECT_NEAR(first[2], rad_s(100), 1e-12);
    EXPECT_EQ(first[3], 0.0);
    let_caches_expire();
    const auto second = encoders().get_velocities_rad_s();
    EXPECT_NEAR(second[0], 2 * STEP, 1e-12);
    EXPECT_NEAR(second[1], -2 * STEP, 1e-12);
    EXPECT_NEAR(second[2], rad_s(100), 1e-12);
}

// Several callers refresh in turn: each refresh moves the report by one step from the value
// the previous refresh left, never two refreshes from the same old value.
TEST_F(EncodersTest, ConcurrentCallersNeverApplyTheLimitTwiceToOneValue) {
    supply_velocity(0, 0x7F, 0xFF, 200);  // far above what the refreshes of this test reach
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            while (!stop) {
                encoders().get_velocities_rad_s();
            }
        });
    }
    platform::clock().sleep_for(std::chrono::milliseconds(60));
    stop = true;
    for (auto& caller : callers) {
        caller.join();
    }

    const auto bus = transactions();
    ASSERT_GE(bus.size(), 2u);
    for (size_t i = 1; i < bus.size(); ++i) {
        EXPECT_GT(bus[i].time - bus[i - 1].time, ENCODER_WINDOW) << "refreshes " << i - 1 << " and " << i;
    }
    const double reported = encoders().get_velocities_rad_s()[0];
    const auto refreshes = transactions().size();
    EXPECT_NEAR(reported, refreshes * STEP, 1e-9) << refreshes << " refreshes";
}

// --- A port entering speed control ---

struct RestartCase {
    const char* name;
    int16_t first_ticks_s;
    int16_t second_ticks_s;
    double restarted_rad_s;
};

void PrintTo(const RestartCase& row, std::ostream* out) {
    *out << row.name;
}

class EncoderRestartTest : public EncodersTest, public ::testing::WithParamInterface<RestartCase> {
protected:
    /// The velocity read's answer: port 0 at one turn per second, port 2 at `port_2_ticks_s`.
    static std::array<uint8_t, 20> reply(int16_t port_2_ticks_s) {
        const auto ticks = static_cast<uint16_t>(port_2_ticks_s);
        return read_reply(
            VELOCITIES, {0x0A, 0xD2, 0, 0, static_cast<uint8_t>(ticks >> 8), static_cast<uint8_t>(ticks & 0xFF), 0, 0});
    }
};

// Port 2 was last read at one turn per second, long ago. The restart takes what the register
// says now, not a quarter pi from the old value; of two readings the one nearer zero, so one
// corrupted reply cannot start the port at a speed it does not have.
TEST_P(EncoderRestartTest, StartsFromTheRegisterNotFromTheLastRefresh) {
    const auto param = GetParam();
    supply_velocity(2, 0x0A, 0xD2, 8);
    for (int refresh = 0; refresh < 8; ++refresh) {
        let_caches_expire();
        encoders().get_velocities_rad_s();
    }
    const auto stale = encoders().get_velocities_rad_s();
    ASSERT_NEAR(stale[2], 2 * PI, 1e-12);
    ASSERT_EQ(stale[0], 0.0);
    platform::clock().sleep_for(std::chrono::seconds(1));

    korvane_test::within_one_window([&] {
        board().clear_frames();
        board().supply_next_replies({reply(param.first_ticks_s), reply(param.second_ticks_s)});
        const auto restarted_at = platform::clock().now();
        encoders().restart_velocity(2);
        const auto after = encoders().get_velocities_rad_s();
        if (platform::clock().now() - restarted_at > ENCODER_WINDOW) {
            return false;
        }
        const auto bus = transactions();
        EXPECT_EQ(bus.size(), 2u) << "the value after the restart is served from the cache";
        for (const auto& transaction : bus) {
            EXPECT_TRUE(transaction.is_read_of(VELOCITIES, 8));
        }
        EXPECT_NEAR(after[2], param.restarted_rad_s, 1e-12);
        EXPECT_NEAR(after[0], STEP, 1e-12) << "another port follows by the ordinary step";
        return true;
    });
}

INSTANTIATE_TEST_SUITE_P(Readings, EncoderRestartTest,
                         ::testing::Values(RestartCase{"AtRest", 0, 0, 0.0},
                                           RestartCase{"SlowReverse", -200, -200, rad_s(-200)},
                                           RestartCase{"FullForward", 32767, 32767, rad_s(32767)},
                                           RestartCase{"SpikeInTheFirstReading", 32767, 0, 0.0},
                                           RestartCase{"SpikeInTheSecondReading", -200, -32768, rad_s(-200)},
                                           RestartCase{"NearerZeroOfTwo", 300, 200, rad_s(200)},
                                           RestartCase{"SignsDisagree", 200, -200, 0.0}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                             return std::string(info.param.name);
                         });

// After the restart the port is followed as before: a step at most per refresh.
TEST_F(EncodersTest, AfterARestartThePortIsRateLimitedAgain) {
    board().supply_next_replies({velocity_reply(1, 0x00, 0x00), velocity_reply(1, 0x00, 0x00),
                                 velocity_reply(1, 0x0A, 0xD2), velocity_reply(1, 0x0A, 0xD2)});
    let_caches_expire();
    encoders().restart_velocity(1);
    let_caches_expire();
    EXPECT_NEAR(encoders().get_velocities_rad_s()[1], STEP, 1e-12);
    let_caches_expire();
    EXPECT_NEAR(encoders().get_velocities_rad_s()[1], 2 * STEP, 1e-12);
}

// --- The two encoder commands of the dispatcher ---

TEST_F(EncodersTest, ReadPositionsRequestAnswersTheFourCounts) {
    board().supply_next_replies({read_reply(POSITIONS, {0xFF, 0xFF, 0xFF, 0x9C, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7})});
    std::unique_ptr<google::protobuf::Message> response(
        MessageProcessor::process_message(make_request<Korvane::EncoderReadPositionsRequest>().SerializeAsString()));
    const auto* positions = dynamic_cast<const Korvane::EncoderReadPositionsResponse*>(response.get());
    ASSERT_NE(positions, nullptr) << response->GetTypeName();
    EXPECT_EQ(positions->header().message_type(), "Korvane.EncoderReadPositionsResponse");
    EXPECT_TRUE(positions->status().successful());
    EXPECT_EQ(std::vector<int32_t>(positions->positions().begin(), positions->positions().end()),
              (std::vector<int32_t>{-100, 65536, 0, 7}));
}

TEST_F(EncodersTest, ReadVelocitiesRequestSharesTheRateLimitedValues) {
    supply_velocity(3, 0x0A, 0xD2, 2);
    encoders().get_velocities_rad_s();  // one refresh by another caller: pi/4
    std::unique_ptr<google::protobuf::Message> response(
        MessageProcessor::process_message(make_request<Korvane::EncoderReadVelocitiesRequest>().SerializeAsString()));
    const auto* velocities = dynamic_cast<const Korvane::EncoderReadVelocitiesResponse*>(response.get());
    ASSERT_NE(velocities, nullptr) << response->GetTypeName();
    EXPECT_TRUE(velocities->status().successful());
    ASSERT_EQ(velocities->velocities_size(), 4);
    // Either the same cached pi/4 or, if the window had passed, the next step: never the
    // unlimited 2 pi and never a restart from 0.
    const auto refreshes = transactions().size();
    EXPECT_NEAR(velocities->velocities(3), refreshes * STEP, 1e-12);
    EXPECT_EQ(velocities->velocities(0), 0.0);
}

}  // namespace
