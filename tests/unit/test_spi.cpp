/*
 * Checks the SPI driver's register protocol against a simulated board, down to the bytes of its
 * frames, and what the driver does when an exchange goes wrong. A test prepares registers or arms
 * a failure on the board, calls the driver, then compares the recorded frames, the delivered data
 * and the captured log. Driver and board are singletons shared within a process, so preparation
 * must come before the call, and the frame record must be cleared before a transaction is counted.
 * Failures that end the process run in death-test children, where the exit status and standard
 * error are examined instead.
 */
#include <linux/spi/spidev.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardReplies.h"
#include "DaemonHarness.h"
#include "SimBoard.h"
#include "spi.h"

using korvane_test::LogCapture;
using sim::SimBoard;
using sim::SpiFrame;

namespace {

using korvane_harness::Frame;
// The checksum the daemon must expect.
using korvane_harness::frame;
using korvane_harness::reply_checksum;

// The fixed opening of the checksum message. The numbers after it vary, so tests that expect no
// such line count this part.
const char* const CHECKSUM_ERROR = "Received invalid checksum";
const char* const ECHO_ERROR = "SPI error during read/write of register";

// Builds `length` bytes that step by 37 modulo 256, so a shifted, swapped or repeated byte shows
// up in a comparison. Seed 5 gives 5, 42, 79 and so on. Since 37 is odd, no value recurs within
// 256 entries.
std::vector<uint8_t> pattern(int length, uint8_t seed) {
    std::vector<uint8_t> values;
    for (int i = 0; i < length; ++i) {
        values.push_back(static_cast<uint8_t>(seed + 37 * i));
    }
    return values;
}

// Base of the tests that need a working driver. The death tests that make opening or set-up fail
// stay off it, because SetUp already creates the driver.
class SpiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Creating the driver before clearing the record keeps any exchange made while it is set
        // up out of the frames a test counts.
        Spi::getInstance();
        board().clear_frames();
    }

    static SimBoard& board() { return SimBoard::instance(); }
    static Spi& spi() { return Spi::getInstance(); }

    // Every transaction is two exchanges with the same request; returns the pair.
    static std::vector<SpiFrame> one_transaction() {
        // Takes everything recorded since the last clear, so it fits only where exactly one driver
        // call lies in between. The size check here does not stop the test, which is why callers
        // assert the size again before they index the second frame.
        const auto frames = board().frames();
        EXPECT_EQ(frames.size(), 2u) << "a transaction is exactly two exchanges";
        return frames;
    }
};

// ---- write frames ---------------------------------------------------------------------------

struct WriteCase {
    // Becomes part of the test's name, so it must be unique within its table and consist of
    // letters, digits or underscores, as googletest requires.
    const char* name;
    uint8_t reg;
    uint8_t length;
    // Sent most significant byte first, cut to the lowest `length` bytes.
    int32_t value;
    // The complete frame as the board must receive it: command, first register, count, values,
    // then zeros to the end.
    Frame expected_request;
};

// Googletest finds this overload through the row's namespace and prints the row's name in failures
// instead of its raw bytes.
void PrintTo(const WriteCase& row, std::ostream* out) {
    *out << row.name;
}

class SpiWrite : public SpiTest, public ::testing::WithParamInterface<WriteCase> {};

// Covers both ends of a write: the bytes on the wire, and the registers the board holds
// afterwards.
TEST_P(SpiWrite, SendsTheSameFrameTwiceAndTheBoardTakesTheValue) {
    const auto& c = GetParam();
    LogCapture log;
    spi().write(c.reg, c.length, c.value);

    const auto frames = one_transaction();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].received, c.expected_request);
    EXPECT_EQ(frames[1].received, c.expected_request);
    // The board echoes the register in the answer to the repeated request.
    EXPECT_EQ(frames[1].sent[1], c.reg);
    for (int i = 0; i < c.length; ++i) {
        // Values in a request start at byte 3, behind command, register and count, and go to
        // consecutive registers. In the first row, register 30 must hold 0x12 and register 31 must
        // hold 0x34.
        EXPECT_EQ(board().register_value(static_cast<uint8_t>(c.reg + i)), c.expected_request[3 + i])
            << "register " << c.reg + i;
    }
    EXPECT_EQ(log.count(ECHO_ERROR), 0);
}

// The rows cover cutting and sign: 0x0103 written as one byte sends 3, and -2 written as four
// bytes sends its two's complement, FF FF FF FE.
INSTANTIATE_TEST_SUITE_P(Frames, SpiWrite,
                         ::testing::Values(
                             // Command 1, register 30, two bytes 0x12 0x34, then fifteen zeros.
                             WriteCase{"MotorDuty", board::MOTOR_1_PWM_H, 2, 0x1234, frame({1, 30, 2, 0x12, 0x34})},
                             WriteCase{"FullDuty", board::MOTOR_4_PWM_H, 2, 65535, frame({1, 36, 2, 0xFF, 0xFF})},
                             WriteCase{"OneByteKeepsTheLowByte", board::PWM_2_CTRL, 1, 0x0103, frame({1, 27, 1, 0x03})},
                             WriteCase{"FourBytesNegative", board::SERVO_1_PWM_H, 4, -2,
                                       frame({1, 38, 4, 0xFF, 0xFF, 0xFF, 0xFE})},
                             WriteCase{"EmitterOn", board::IR_3_LED, 1, 1, frame({1, 66, 1, 1})}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three header bytes and 17 values make 20, the whole frame, so this is the longest write that
// fits.
TEST_F(SpiTest, LargestWriteFillsTheWholeFrame) {
    const auto values = pattern(17, 5);
    spi().write_array(board::DISPLAY_LINE_1_C0, 17, values.data());

    const auto frames = one_transaction();
    ASSERT_EQ(frames.size(), 2u);
    Frame expected{};
    expected[0] = 1;
    expected[1] = board::DISPLAY_LINE_1_C0;
    expected[2] = 17;
    std::copy(values.begin(), values.end(), expected.begin() + 3);
    EXPECT_EQ(frames[0].received, expected);
    EXPECT_EQ(frames[1].received, expected);
}

// None of the 17 values of the first write is zero, so a byte left over from it would be visible
// in any of the 15 trailing positions that the short second write must send as zero.
TEST_F(SpiTest, NothingOfAnEarlierLongerFrameIsLeftInTheNextRequest) {
    const auto values = pattern(17, 9);
    spi().write_array(board::DISPLAY_LINE_2_C0, 17, values.data());
    // Drops the first write's two exchanges, since one_transaction() accepts exactly two frames.
    board().clear_frames();

    spi().write(board::MOTOR_1_PWM_H, 2, 0x1234);
    const auto frames = one_transaction();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].received, frame({1, 30, 2, 0x12, 0x34}));
}

// ---- read frames ----------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    uint8_t reg;
    uint8_t length;
    // Decides where the expected values come from: a preset row is also compared with what the
    // test stored, the others only with what the board's reply carried.
    bool preset;  // registers that only tests write; the board's own ones are left to it
};

void PrintTo(const ReadCase& row, std::ostream* out) {
    *out << row.name;
}

class SpiRead : public SpiTest, public ::testing::WithParamInterface<ReadCase> {};

// Compares the delivered bytes with the reply recorded on the board's side, so the check also
// works for registers whose contents the test does not choose.
TEST_P(SpiRead, RequestsTheRunAndCopiesTheReplyValues) {
    const auto& c = GetParam();
    // The seed depends on the register, so rows for different registers expect different bytes.
    // Register 38 starts at 38 * 3 + 1 = 115. The cast keeps the low eight bits for higher
    // registers.
    const auto values = pattern(c.length, static_cast<uint8_t>(c.reg * 3 + 1));
    if (c.preset) {
        board().set_registers(c.reg, values);
    }
    LogCapture log;
    // Four guard bytes follow the requested run. The 0xEE filling makes a copy that runs too far
    // visible, and also one that never took place.
    std::vector<uint8_t> data(c.length + 4, 0xEE);
    spi().read_array(c.reg, c.length, data.data());

    const auto frames = one_transaction();
    ASSERT_EQ(frames.size(), 2u);
    // A read is command 0 with the first register and the count; the bytes after them must be
    // zero.
    const Frame expected_request = frame({0, c.reg, c.length});
    EXPECT_EQ(frames[0].received, expected_request);
    EXPECT_EQ(frames[1].received, expected_request);

    // The answer comes in the second exchange: values from byte 2, checksum at length+3.
    const Frame& reply = frames[1].sent;
    EXPECT_EQ(reply[1], c.reg);
    // Reply values start one byte earlier than request values, at byte 2, and one further byte
    // separates them from the checksum. For four registers the values are bytes 2 to 5 and the
    // checksum is byte 7.
    EXPECT_EQ(reply[c.length + 3], reply_checksum(reply, c.length));
    for (int i = 0; i < c.length; ++i) {
        EXPECT_EQ(data[i], reply[2 + i]) << "value " << i;
        if (c.preset) {
            EXPECT_EQ(data[i], values[i]) << "value " << i;
        }
    }
    // Nothing is copied past the length.
    for (size_t i = c.length; i < data.size(); ++i) {
        EXPECT_EQ(data[i], 0xEE) << "byte " << i << " lies past the length";
    }
    EXPECT_EQ(log.count(CHECKSUM_ERROR), 0);
    EXPECT_EQ(log.count(ECHO_ERROR), 0);
}

// The lengths run from a single register to 16, where 16 + 3 puts the checksum at byte 19.
INSTANTIATE_TEST_SUITE_P(Frames, SpiRead,
                         ::testing::Values(ReadCase{"Version", board::IDENTIFICATION_MODEL_ID, 4, false},
                                           // The largest read: the checksum byte is the last byte of the frame.
                                           ReadCase{"AllEncoderPositions", board::MOTOR_1_POS_B3, 16, false},
                                           ReadCase{"AllVelocities", board::MOTOR_1_VEL_H, 8, false},
                                           ReadCase{"AllIrReadings", board::IR_1_H, 10, false},
                                           ReadCase{"OneServoByte", board::SERVO_1_PWM_H, 1, true},
                                           ReadCase{"ServoRun", board::SERVO_2_PWM_H, 6, true},
                                           ReadCase{"WholeDisplayLine", board::DISPLAY_LINE_3_C0, 16, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpiTest, TheSixteenRegisterReadTakesItsChecksumFromByteNineteen) {
    // A wrong byte 19 must be noticed; reading the checksum anywhere else would miss it.
    board().corrupt_next_checksums(1);
    LogCapture log;
    uint8_t data[16] = {};
    spi().read_array(board::MOTOR_1_POS_B3, 16, data);

    const auto frames = one_transaction();
    ASSERT_EQ(frames.size(), 2u);
    const Frame& reply = frames[1].sent;
    // The message is built from the recorded reply, so the test does not depend on how the board
    // alters the byte. Matching the full list of lines also rules out an additional echo error.
    const std::string expected = "Received invalid checksum " + std::to_string(reply[19]) + ". Should be " +
                                 std::to_string(reply_checksum(reply, 16));
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(expected));
}

// ---- checksum -------------------------------------------------------------------------------

struct WrapCase {
    const char* name;
    uint8_t reg;
    std::vector<uint8_t> values;
    // Worked out by hand in the table: the sum of reply bytes 0 to length + 2, modulo 256.
    uint8_t expected_checksum;
};

void PrintTo(const WrapCase& row, std::ostream* out) {
    *out << row.name;
}

class SpiChecksumWrap : public SpiTest, public ::testing::WithParamInterface<WrapCase> {};

// The driver must reduce its sum to eight bits before comparing, otherwise replies whose bytes add
// up to 256 or more would be reported as damaged.
TEST_P(SpiChecksumWrap, SumsModulo256AndAcceptsTheBoardsByte) {
    const auto& c = GetParam();
    const auto length = static_cast<uint8_t>(c.values.size());
    board().set_registers(c.reg, c.values);
    LogCapture log;
    std::vector<uint8_t> data(length);
    spi().read_array(c.reg, length, data.data());

    const auto frames = one_transaction();
    ASSERT_EQ(frames.size(), 2u);
    // Holding the simulated board to the hand-computed value first means the quiet log below
    // cannot come from board and driver making the same mistake.
    EXPECT_EQ(frames[1].sent[length + 3], c.expected_checksum);
    EXPECT_EQ(data, c.values);
    EXPECT_EQ(log.count(CHECKSUM_ERROR), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpiChecksumWrap,
                         ::testing::Values(
                             // Reply bytes 0 .. 6 are 0, 38, 255, 207, 0, 0, 0: they sum to 500, checksum 244.
                             WrapCase{"FourRegistersSumTo500", board::SERVO_1_PWM_H, {255, 207, 0, 0}, 244},
                             // 69 + 16 * 255 = 4149 = 16 * 256 + 53.
                             WrapCase{"SixteenFullRegisters", board::DISPLAY_LINE_1_C0, std::vector<uint8_t>(16, 0xFF),
                                      53},
                             // 101 + 155 = 256 wraps to exactly 0.
                             WrapCase{"WrapsToZero", board::DISPLAY_LINE_3_C0, {155}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bad checksum is reported but does not hold back data: the caller gets the values and learns of
// the problem only through the log.
TEST_F(SpiTest, ChecksumMismatchIsLoggedOnceAndTheCallerStillGetsTheBytes) {
    const std::vector<uint8_t> values{0x11, 0x22, 0x33};
    board().set_registers(board::SERVO_3_PWM_H, values);
    board().corrupt_next_checksums(1);
    LogCapture log;

    uint8_t data[3] = {};
    spi().read_array(board::SERVO_3_PWM_H, 3, data);

    const auto frames = one_transaction();
    ASSERT_EQ(frames.size(), 2u);
    // With three values the checksum sits at byte 6.
    const Frame& reply = frames[1].sent;
    // The received byte first, the computed value second, both as decimal numbers.
    const std::string expected = "Received invalid checksum " + std::to_string(reply[6]) + ". Should be " +
                                 std::to_string(reply_checksum(reply, 3));
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(expected));
    EXPECT_EQ(std::vector<uint8_t>(data, data + 3), values);

    // Not retried, and the next transaction is clean again.
    board().clear_frames();
    spi().read_array(board::SERVO_3_PWM_H, 3, data);
    EXPECT_EQ(board().frames().size(), 2u);
    // The capture spans both reads, so a count that is still one shows that the second read added
    // no complaint.
    EXPECT_EQ(log.count(CHECKSUM_ERROR), 1);
}

// ---- register echo --------------------------------------------------------------------------

TEST_F(SpiTest, EchoMismatchOnAReadIsLoggedAndTheReadStillChecksAndCopies) {
    const std::vector<uint8_t> values{0x40, 0x41};
    board().set_registers(board::SERVO_1_PWM_H, values);
    // Armed for a single reply, and set before the read that is meant to receive it.
    board().corrupt_next_echoes(1);
    LogCapture log;

    uint8_t data[2] = {};
    spi().read_array(board::SERVO_1_PWM_H, 2, data);

    const auto frames = one_transaction();
    ASSERT_EQ(frames.size(), 2u);
    // With byte 0 and the byte after the values zero, the board's sum is 38 + 64 + 65 = 167, taken
    // with the proper echo. The driver adds up the altered echo it received, so its result differs
    // by the same amount as the echo.
    const Frame& reply = frames[1].sent;
    // Makes sure the echo really was altered; otherwise the messages expected below would have no
    // cause.
    ASSERT_NE(reply[1], board::SERVO_1_PWM_H);
    EXPECT_EQ(
        log.count("SPI error during read/write of register 38. Got reg " + std::to_string(reply[1]) + " instead!"), 1);
    // The board's checksum covers the echo it meant to send, so the checksum test, which the
    // read still performs, fails as well.
    EXPECT_EQ(log.count("Received invalid checksum " + std::to_string(reply[5]) + ". Should be " +
                        std::to_string(reply_checksum(reply, 2))),
              1);
    // One line for the echo and one for the checksum, and nothing else.
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 2), values);
}

// A write with a wrong echo logs exactly one line, so unlike a read it reports no checksum error
// as well. The echo arrives with the answer, by which time the board has taken the value.
TEST_F(SpiTest, EchoMismatchOnAWriteIsLoggedAndTheWriteStillHappened) {
    board().corrupt_next_echoes(1);
    LogCapture log;
    spi().write(board::MOTOR_2_PWM_H, 2, 0x0A0B);

    const auto frames = one_transaction();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_THAT(log.lines(), ::testing::ElementsAre("SPI error during read/write of register 32. Got reg " +
                                                    std::to_string(frames[1].sent[1]) + " instead!"));
    // The high byte of 0x0A0B goes to the register named in the call and the low byte to the one
    // after it.
    EXPECT_EQ(board().register_value(board::MOTOR_2_PWM_H), 0x0A);
    EXPECT_EQ(board().register_value(board::MOTOR_2_PWM_L), 0x0B);
}

// ---- a board that answers zeros -------------------------------------------------------------

struct ZeroReplyCase {
    const char* name;
    uint8_t reg;
    uint8_t length;
    // False only for register 0, whose correct echo is itself zero.
    bool echo_error;
};

void PrintTo(const ZeroReplyCase& row, std::ostream* out) {
    *out << row.name;
}

class SpiZeroReply : public SpiTest, public ::testing::WithParamInterface<ZeroReplyCase> {};

// A reply of zeros sums to zero and carries checksum zero, so the checksum cannot expose a silent
// board. The register echo is the one sign of it, and for register 0 even that matches, so the log
// stays empty.
TEST_P(SpiZeroReply, PassesTheChecksumAndFailsTheEchoUnlessRegisterZero) {
    const auto& c = GetParam();
    // Stores nonzero values first, so the zeros delivered later must come from the reset and not
    // from the registers.
    board().set_registers(c.reg, pattern(c.length, 0x51));
    // Held in reset, the board answers all zeros.
    board().set_reset_line(false);
    LogCapture log;

    // Filled with 0xEE so that zeros in the result prove the reply was copied despite the echo
    // error.
    std::vector<uint8_t> data(c.length, 0xEE);
    spi().read_array(c.reg, c.length, data.data());

    const auto frames = one_transaction();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].sent, Frame{});
    EXPECT_EQ(data, std::vector<uint8_t>(c.length, 0));
    EXPECT_EQ(log.count(CHECKSUM_ERROR), 0);
    if (c.echo_error) {
        EXPECT_THAT(log.lines(), ::testing::ElementsAre("SPI error during read/write of register " +
                                                        std::to_string(c.reg) + ". Got reg 0 instead!"));
    } else {
        EXPECT_TRUE(log.lines().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SpiZeroReply,
                         ::testing::Values(ZeroReplyCase{"RegisterZero", 0, 4, false},
                                           ZeroReplyCase{"Version", board::IDENTIFICATION_MODEL_ID, 4, true},
                                           ZeroReplyCase{"Servo", board::SERVO_5_PWM_H, 2, true},
                                           ZeroReplyCase{"HighRegister", board::DISPLAY_LINE_4_C0, 16, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- integer reads and the version ----------------------------------------------------------

struct IntegerReadCase {
    const char* name;
    std::vector<uint8_t> registers;
    // One to three bytes leave the top of the 32-bit result clear, so the value is never negative.
    // Four bytes fill it, and the first byte then carries the sign.
    int32_t expected;
};

void PrintTo(const IntegerReadCase& row, std::ostream* out) {
    *out << row.name;
}

class SpiIntegerRead : public SpiTest, public ::testing::WithParamInterface<IntegerReadCase> {};

// The first register is the most significant byte: 0xFF, 0x38 gives 255 * 256 + 56 = 65336. Code
// that needs a signed 16-bit quantity has to convert this result itself.
TEST_P(SpiIntegerRead, ReturnsTheRegistersAsOneBigEndianInteger) {
    const auto& c = GetParam();
    board().set_registers(board::SERVO_7_PWM_H, c.registers);
    EXPECT_EQ(spi().read(board::SERVO_7_PWM_H, static_cast<uint8_t>(c.registers.size())), c.expected);
    const auto frames = one_transaction();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].received, frame({0, board::SERVO_7_PWM_H, static_cast<uint8_t>(c.registers.size())}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SpiIntegerRead,
                         ::testing::Values(IntegerReadCase{"OneByte", {0xC8}, 200},
                                           IntegerReadCase{"TwoBytesNotSignExtended", {0xFF, 0x38}, 65336},
                                           IntegerReadCase{"ThreeBytes", {0x01, 0x02, 0x03}, 0x010203},
                                           IntegerReadCase{"FourBytesNegative", {0xFF, 0xFF, 0xFF, 0xFE}, -2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second read, after the registers change, shows that the version is fetched from the board on
// each call and not remembered. Its four different values also settle the byte order.
TEST_F(SpiTest, ReadVersionReturnsTheIdentificationBytesInOrder) {
    EXPECT_EQ(spi().read_version(), SimBoard::VERSION);

    board().set_registers(board::IDENTIFICATION_MODEL_ID, {7, 1, 2, 3});
    // The first read_version() has already recorded two exchanges, which would break the count
    // below.
    board().clear_frames();
    EXPECT_EQ(spi().read_version(), (std::array<uint8_t, 4>{7, 1, 2, 3}));
    const auto frames = one_transaction();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].received, frame({0, 1, 4}));
}

// Five threads share the one driver, each using its own registers. A reply delivered to the wrong
// thread shows as a wrong value, and a broken pair shows in the order of the recorded frames.
TEST_F(SpiTest, TransactionsFromSeveralThreadsNeverInterleave) {
    board().set_registers(board::SERVO_1_PWM_H, {1, 2, 3, 4});
    board().set_registers(board::SERVO_5_PWM_H, {10, 11, 12, 13});
    board().set_registers(board::SERVO_3_PWM_H, {20, 21, 22, 23});
    LogCapture log;
    // Being constexpr, it can be used in the lambdas below without a capture.
    constexpr int PER_THREAD = 2000;
    auto reader = [](uint8_t reg, int32_t expected) {
        for (int i = 0; i < PER_THREAD; ++i) {
            const int32_t value = Spi::getInstance().read(reg, 4);
            if (value != expected) {
                // Reports without ending the whole test, then leaves the loop so that one broken
                // run does not produce thousands of messages. The thread's remaining transactions
                // are then absent from the frame count as well.
                ADD_FAILURE() << "read of register " << int(reg) << " returned " << value << " in round " << i;
                return;
            }
        }
    };
    // Every public operation holds the lock itself, not only when called through another.
    auto array_reader = [] {
        for (int i = 0; i < PER_THREAD; ++i) {
            uint8_t data[4] = {};
            Spi::getInstance().read_array(board::SERVO_3_PWM_H, 4, data);
            // The first and last bytes are enough to recognise a foreign reply, since the runs
            // read by the other threads hold different values.
            if (data[0] != 20 || data[3] != 23) {
                ADD_FAILURE() << "read_array returned a foreign reply in round " << i;
                return;
            }
        }
    };
    auto writer = [] {
        for (int i = 0; i < PER_THREAD; ++i) {
            // The value changes every round, so exchanges from two different rounds cannot pass
            // for a pair.
            Spi::getInstance().write(board::MOTOR_3_PWM_H, 2, i);
        }
    };
    auto array_writer = [] {
        for (int i = 0; i < PER_THREAD; ++i) {
            // Splits the counter high byte first, the order in which write() sends an integer:
            // round 300 becomes 1, 44.
            const uint8_t data[2] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            Spi::getInstance().write_array(board::MOTOR_4_PWM_H, 2, data);
        }
    };
    std::vector<std::thread> threads;
    // The registers 1, 2, 3, 4 read as one big-endian integer.
    threads.emplace_back(reader, board::SERVO_1_PWM_H, 0x01020304);
    threads.emplace_back(writer);
    threads.emplace_back(reader, board::SERVO_5_PWM_H, 0x0A0B0C0D);
    threads.emplace_back(array_reader);
    threads.emplace_back(array_writer);
    // Every thread must have finished before the frames and the log are examined, or the totals
    // would still be changing.
    for (auto& thread : threads) {
        thread.join();
    }

    // Each request's two exchanges stay next to each other.
    const auto frames = board().frames();
    // Five threads with 2000 transactions of two exchanges each give 20000 frames.
    ASSERT_EQ(frames.size(), 5u * PER_THREAD * 2);
    // Walks the record in steps of two. Requests from different threads differ in the register
    // byte, so an exchange that slipped between the two halves of a transaction leaves an unequal
    // pair.
    for (size_t i = 0; i + 1 < frames.size(); i += 2) {
        ASSERT_EQ(frames[i].received, frames[i + 1].received) << "exchange " << i;
    }
    EXPECT_EQ(log.count(ECHO_ERROR), 0);
    EXPECT_EQ(log.count(CHECKSUM_ERROR), 0);
}

// ---- fatal device errors --------------------------------------------------------------------

// The daemon logs to standard output; a death test watches standard error.
void log_to_stderr() {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

// The statement runs in a child process, so the armed failure does not reach the parent's board.
// It needs a child in which the driver does not exist yet, because the device is opened when
// getInstance() first creates it.
TEST(SpiDeviceDeathTest, OpenFailureLogsAndExitsWithStatusOne) {
    EXPECT_EXIT(
        {
            log_to_stderr();
            SimBoard::instance().fail_open(true);
            Spi::getInstance();
        },
        ::testing::ExitedWithCode(1), "Could not open SPI device");
}

struct IoctlCase {
    const char* name;
    // The ioctl code that is to fail; other codes are left working, so the message shows which
    // step ended the process.
    unsigned long request;
    // How many calls with this code succeed before one fails: 0 hits the first exchange of a
    // transaction, 1 the second.
    int after_calls;
    const char* message;
};

void PrintTo(const IoctlCase& row, std::ostream* out) {
    *out << row.name;
}

// Derives from the plain googletest base, because SpiTest would create the driver, and carry out
// its set-up, before the child could arm the failure.
class SpiIoctlDeathTest : public ::testing::TestWithParam<IoctlCase> {};

TEST_P(SpiIoctlDeathTest, FailureLogsItsMessageAndExitsWithStatusOne) {
    const auto& c = GetParam();
    // The failure is armed before the driver is first used, so set-up and transfer are both within
    // its reach. The expected pattern also wants the word "error" ahead of the message, which ties
    // the line to its log level.
    EXPECT_EXIT(
        {
            log_to_stderr();
            SimBoard::instance().fail_ioctl(c.request, c.after_calls);
            Spi::getInstance().read_version();
        },
        ::testing::ExitedWithCode(1), std::string("error.*") + c.message);
}

// SPI_IOC_MESSAGE(1) encodes the number of transfers in the ioctl code, so the last two rows match
// exchanges submitted one transfer at a time.
INSTANTIATE_TEST_SUITE_P(
    SetUpAndTransfer, SpiIoctlDeathTest,
    ::testing::Values(
        IoctlCase{"WriteMode", SPI_IOC_WR_MODE, 0, "Could not set SPI_IOC_WR_MODE"},
        IoctlCase{"ReadMode", SPI_IOC_RD_MODE, 0, "Could not set SPI_IOC_RD_MODE"},
        IoctlCase{"WriteBitsPerWord", SPI_IOC_WR_BITS_PER_WORD, 0, "Could not set SPI_IOC_WR_BITS_PER_WORD"},
        IoctlCase{"ReadBitsPerWord", SPI_IOC_RD_BITS_PER_WORD, 0, "Could not set SPI_IOC_RD_BITS_PER_WORD"},
        IoctlCase{"WriteMaxSpeed", SPI_IOC_WR_MAX_SPEED_HZ, 0, "Could not set SPI_IOC_WR_MAX_SPEED_HZ"},
        IoctlCase{"ReadMaxSpeed", SPI_IOC_RD_MAX_SPEED_HZ, 0, "Could not set SPI_IOC_RD_MAX_SPEED_HZ"},
        // Either exchange of a transaction may fail.
        IoctlCase{"FirstExchange", SPI_IOC_MESSAGE(1), 0, "Problem transmitting spi data"},
        IoctlCase{"SecondExchange", SPI_IOC_MESSAGE(1), 1, "Problem transmitting spi data"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpiDeviceDeathTest, ExchangeFailureAfterSomeGoodTransactionsStillEndsTheProcess) {
    // Proves that the device works before anything is armed, so the exit below comes from a
    // failure in mid-operation and not from set-up.
    Spi::getInstance().read_version();
    EXPECT_EXIT(
        {
            log_to_stderr();
            SimBoard::instance().fail_ioctl(SPI_IOC_MESSAGE(1), 3);
            for (int i = 0; i < 3; ++i) {
                // Three rounds make six exchanges, more than the three that may still succeed, so
                // the process has to end inside this loop. If it survived, EXPECT_EXIT would
                // report that the statement did not exit.
                Spi::getInstance().read_version();
            }
        },
        ::testing::ExitedWithCode(1), "Problem transmitting spi data");
}

}  // namespace

// ---- what the checksum covers ---------------------------------------------------------------

// The board's own bytes (byte 0, and byte length+2 after the values) enter the checksum too;
// the simulated board leaves them zero, so these replies are supplied whole.
struct CoverageCase {
    const char* name;
    uint8_t first_byte;
    uint8_t byte_after_values;
    int bytes_summed_from;  // where the board's sum starts
    int bytes_summed_to;    // one past where it ends
    // Whether the driver's own sum, taken over bytes 0 to 6, agrees with the one the row puts in
    // the reply.
    bool accepted;
};

void PrintTo(const CoverageCase& row, std::ostream* out) {
    *out << row.name;
}

class SpiChecksumCoverage : public SpiTest, public ::testing::WithParamInterface<CoverageCase> {};

// Builds the reply by hand, with a checksum over a range chosen by the row, to pin down exactly
// which bytes the driver adds up.
TEST_P(SpiChecksumCoverage, SumsBytesZeroToLengthPlusTwo) {
    const auto& c = GetParam();
    constexpr uint8_t length = 4;
    Frame reply{};
    reply[0] = c.first_byte;
    // The echo is correct in every row, so the rows differ only in the checksum.
    reply[1] = board::IDENTIFICATION_MODEL_ID;
    const std::vector<uint8_t> values{9, 8, 7, 6};
    for (size_t i = 0; i < values.size(); ++i) {
        reply[2 + i] = values[i];
    }
    // With four values this is byte 6, the last one summed; the checksum follows at byte 7.
    reply[length + 2] = c.byte_after_values;
    unsigned sum = 0;
    for (int i = c.bytes_summed_from; i < c.bytes_summed_to; ++i) {
        sum += reply[i];
    }
    reply[length + 3] = static_cast<uint8_t>(sum % 256);
    board().supply_next_replies({reply});

    LogCapture log;
    std::vector<uint8_t> data(length);
    spi().read_array(board::IDENTIFICATION_MODEL_ID, length, data.data());

    EXPECT_EQ(data, values) << "the values are delivered in every case";
    EXPECT_EQ(log.count(CHECKSUM_ERROR), c.accepted ? 0 : 1);
}

// The driver's sum is 90 + 1 + 30 + 51 = 172 in every row. Leaving out byte 0 gives 82 and leaving
// out byte 6 gives 121, so both bytes must be nonzero for the rows to tell the ranges apart.
INSTANTIATE_TEST_SUITE_P(Replies, SpiChecksumCoverage,
                         ::testing::Values(
                             // bytes 0 .. 6 of a four-register read, as the daemon requires
                             CoverageCase{"WholeRange", 0x5A, 0x33, 0, 7, true},
                             // a board that left out its first byte, or the byte after the values, is caught
                             CoverageCase{"WithoutByteZero", 0x5A, 0x33, 1, 7, false},
                             CoverageCase{"WithoutTheByteAfterTheValues", 0x5A, 0x33, 0, 6, false}),
                         [](const ::testing::TestParamInfo<CoverageCase>& info) {
                             return std::string(info.param.name);
                         });
