/*
 * Calls Motors::set_power and Motors::set_pwm against the simulated board and checks the frames
 * sent, the registers left behind and the errors logged. A valid command is expected as exactly
 * two writes in order, the 16-bit duty and then the mode. Percentages beyond full scale must be
 * logged and clamped, while a bad port must be logged with nothing written. The fixture fills the
 * motor registers with other values and then empties the frame record, so the frames compared come
 * from the test body.
 */
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BusTransactions.h"
#include "DaemonHarness.h"
#include "Motors.h"
#include "SimBoard.h"

using korvane_test::LogCapture;

using korvane_test::frame;
using korvane_test::Transaction;
using korvane_test::transactions;

namespace {

constexpr const char* PERCENT_ERROR = "Invalid motor percent specified. Should be -100 <= percent <= 100";

/// The duty write, then the mode write, of one port: nothing else.
std::vector<std::array<uint8_t, 20>> expected_writes(uint8_t port, uint16_t duty, uint8_t mode) {
    // The duty takes two registers from 30 + 2 * port, high byte first, and the mode one register
    // at 26 + port. Port 3 with duty 32767 (0x7FFF) gives 0x7F, 0xFF at 36 and the mode at 29.
    return {frame({1, static_cast<uint8_t>(30 + 2 * port), 2, static_cast<uint8_t>(duty >> 8),
                   static_cast<uint8_t>(duty & 0xFF)}),
            frame({1, static_cast<uint8_t>(26 + port), 1, mode})};
}

// Keeps the order of the bus and drops the replies, so comparisons cover what was sent.
std::vector<std::array<uint8_t, 20>> requests() {
    std::vector<std::array<uint8_t, 20>> result;
    for (const auto& transaction : transactions()) {
        result.push_back(transaction.request);
    }
    return result;
}

class MotorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Start each case from a port that holds something else, so every register must change.
        board().set_registers(26, {3, 3, 3, 3, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA});
        // Has to come last, so that the record starts empty for the test body.
        board().clear_frames();
    }
    static sim::SimBoard& board() { return sim::SimBoard::instance(); }
};

struct PowerCase {
    const char* name;
    uint8_t port;
    double percent;
    // The share of 65535 with its fraction dropped: 1 percent is 655.35 and goes out as 655.
    uint16_t duty;
    Motors::Mode mode;
    bool reported;  // the percent error line is logged
};

void PrintTo(const PowerCase& row, std::ostream* out) {
    *out << row.name;
}

class MotorsPowerTest : public MotorsTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(MotorsPowerTest, WritesDutyThenMode) {
    const auto param = GetParam();
    LogCapture capture;
    Motors::set_power(param.port, param.percent);

    // Comparing the full list fails on swapped, missing or extra frames alike.
    EXPECT_EQ(requests(), expected_writes(param.port, param.duty, param.mode));
    EXPECT_EQ(capture.count(PERCENT_ERROR), param.reported ? 1 : 0);
    // The frames show what was sent; this shows that the board took it up.
    const auto state = board().motor_state(param.port);
    EXPECT_EQ(state.duty, param.duty);
    EXPECT_EQ(state.mode, param.mode);
}

// NaN compares false with every bound, so its row expects no error line and no direction.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// The tiny rows show that the mode follows the sign of the percentage, not the duty: 0.001 percent
// is 0.65 and truncates to duty 0, yet stays FORWARD. Without the clamp, 150 percent would be
// 98302, which 16 bits hold as 32766, about half power.
INSTANTIATE_TEST_SUITE_P(
    Rows, MotorsPowerTest,
    ::testing::Values(PowerCase{"FullForward", 0, 100.0, 0xFFFF, Motors::FORWARD, false},
                      PowerCase{"HalfBackward", 3, -50.0, 32767, Motors::BACKWARD, false},  // from 32767.5
                      PowerCase{"ZeroCoasts", 1, 0.0, 0, Motors::COAST, false},
                      PowerCase{"NegativeZeroCoasts", 1, -0.0, 0, Motors::COAST, false},
                      PowerCase{"TenthOfAPercent", 2, 0.1, 65, Motors::FORWARD, false},  // from 65.535
                      PowerCase{"OnePercent", 2, 1.0, 655, Motors::FORWARD, false},
                      PowerCase{"TinyForwardKeepsItsDirection", 1, 0.001, 0, Motors::FORWARD, false},
                      PowerCase{"TinyBackwardKeepsItsDirection", 1, -0.001, 0, Motors::BACKWARD, false},
                      PowerCase{"FullBackwardIsValid", 0, -100.0, 0xFFFF, Motors::BACKWARD, false},
                      PowerCase{"NaNCoasts", 0, NaN, 0, Motors::COAST, false},
                      // Beyond full scale: reported, then driven at full scale in the asked direction rather
                      // than with a duty that has wrapped around 16 bits.
                      PowerCase{"AboveFullForwardIsClamped", 0, 150.0, 0xFFFF, Motors::FORWARD, true},
                      PowerCase{"JustAboveFullIsClamped", 2, 100.0001, 0xFFFF, Motors::FORWARD, true},
                      PowerCase{"AboveFullBackwardIsClamped", 3, -150.0, 0xFFFF, Motors::BACKWARD, true},
                      PowerCase{"FarAboveFullIsClamped", 1, 1e12, 0xFFFF, Motors::FORWARD, true},
                      PowerCase{"InfinityIsClamped", 1, -INF, 0xFFFF, Motors::BACKWARD, true}),
    [](const ::testing::TestParamInfo<PowerCase>& info) { return std::string(info.param.name); });

TEST_F(MotorsTest, WholeFramesOfAFullPowerCommand) {
    Motors::set_power(0, 100.0);
    const auto bus = transactions();
    ASSERT_EQ(bus.size(), 2u);
    // Spelled out in plain numbers, so a slip in the arithmetic of expected_writes cannot hide
    // here.
    EXPECT_EQ(bus[0].request, frame({1, 30, 2, 0xFF, 0xFF}));
    EXPECT_EQ(bus[1].request, frame({1, 26, 1, 1}));
    // The board echoed both registers.
    EXPECT_EQ(bus[0].reply[1], 30);
    EXPECT_EQ(bus[1].reply[1], 26);
}

TEST_F(MotorsTest, SetPwmPassesAnyModeThrough) {
    // The raw duty splits into 0x12 and 0x34 for registers 34 and 35.
    Motors::set_pwm(2, 0x1234, Motors::BREAK);
    Motors::set_pwm(1, 7, Motors::SERVO);
    auto expected = expected_writes(2, 0x1234, Motors::BREAK);
    const auto second = expected_writes(1, 7, Motors::SERVO);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(requests(), expected);
}

class MotorsBadPortTest : public MotorsTest, public ::testing::WithParamInterface<uint8_t> {};

// Registers past motor 4's belong to the servos and the IR sensors: nothing may be written.
TEST_P(MotorsBadPortTest, IsReportedAndWritesNothing) {
    const uint8_t port = GetParam();
    LogCapture capture;
    // By the register formula, a mode write for port 4 would land on 26 + 4 = 30, the duty of port
    // 0.
    Motors::set_pwm(port, 1000, Motors::FORWARD);
    Motors::set_power(port, 50.0);
    EXPECT_TRUE(requests().empty());
    // One line from each of the two calls, so set_power must not report the same port twice.
    // std::to_string promotes the uint8_t to int and gives digits, not a character.
    EXPECT_EQ(capture.count("Invalid motor port " + std::to_string(port) + " specified"), 2);
}

INSTANTIATE_TEST_SUITE_P(Ports, MotorsBadPortTest, ::testing::Values(4, 5, 17, 255));

}  // namespace
