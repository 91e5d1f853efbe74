/*
 * Pins the numeric helpers of mathUtils: big-endian byte conversions in both directions, angle
 * wrapping and two limiters. Most helpers have a table of named rows, run one test per row by a
 * parameterized fixture, with the expected value worked out in the row. Separate tests cover what
 * a row cannot express, such as writing a value and reading it back, or a NaN result that equals
 * nothing. The rows share no state, so they can run in any order.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RobotGeometry.h"
#include "mathUtils.h"

namespace {

using robotGeometry::PI;
// NaN compares unequal even to itself, so tests that expect it back ask std::isnan instead of
// using EXPECT_EQ.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// ---- int_from_bytes -------------------------------------------------------------------------

struct IntFromBytesCase {
    // Ends up in the test's name through the lambda at the end of the table, so it must be unique
    // there and made of letters, digits and underscores only.
    const char* name;
    std::vector<uint8_t> bytes;
    // May be smaller than bytes.size() but must not exceed it, because the reader gets only a bare
    // pointer and this count.
    int length;
    int32_t expected;
};

// GoogleTest finds this overload through the row's namespace and uses it to print the parameter.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const IntFromBytesCase& row, std::ostream* out) {
    *out << row.name;
}

class IntFromBytes : public ::testing::TestWithParam<IntFromBytesCase> {};

// The bytes {0x80, 0x00} with length 2 give 0x80 * 256 = 32768, whereas {0xFF, 0xFF, 0xFF, 0xFE}
// with length 4 fills the whole int32 and gives -2.
TEST_P(IntFromBytes, ReadsBigEndianWithoutSignExtension) {
    const auto& c = GetParam();
    EXPECT_EQ(mathUtils::int_from_bytes(c.bytes.data(), c.length), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntFromBytes,
    ::testing::Values(
        // The top bit of byte 0 is the sign bit only when all four bytes are read.
        IntFromBytesCase{"FourBytesTopBitIsSign", {0x80, 0x00, 0x00, 0x00}, 4, std::numeric_limits<int32_t>::min()},
        // With fewer bytes nothing is sign-extended.
        IntFromBytesCase{"TwoBytesTopBitIsNotSign", {0x80, 0x00}, 2, 32768},
        IntFromBytesCase{"TwoBytesAllOnes", {0xFF, 0xFF}, 2, 65535},
        IntFromBytesCase{"ThreeBytesAllOnes", {0xFF, 0xFF, 0xFF}, 3, 0xFFFFFF},
        IntFromBytesCase{"OneByte", {0xAB}, 1, 171},
        IntFromBytesCase{"FourBytesOrder", {0x12, 0x34, 0x56, 0x78}, 4, 0x12345678},
        IntFromBytesCase{"FourBytesMinusTwo", {0xFF, 0xFF, 0xFF, 0xFE}, 4, -2},
        // Bytes past `length` are not looked at.
        IntFromBytesCase{"LengthLimitsTheBytesRead", {0x12, 0x34, 0x56, 0x78}, 2, 0x1234},
        IntFromBytesCase{"ZeroBytes", {0x00, 0x00, 0x00, 0x00}, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- from_bytes<T> --------------------------------------------------------------------------

struct FromBytesCase {
    const char* name;
    // Hides the type T behind one signature, so that rows for int16_t, uint16_t and int32_t fit in
    // the same table.
    std::function<int64_t(const uint8_t*, int)> decode;
    std::vector<uint8_t> bytes;
    int length;
    // Wide enough to hold the results of all three types without change, from the smallest int32
    // up to the unsigned 65336.
    int64_t expected;
};

void PrintTo(const FromBytesCase& row, std::ostream* out) {
    *out << row.name;
}

// The cast to int64_t happens after from_bytes has produced a T, so it keeps the value T gave:
// 0xFF38 arrives as -200 through int16_t and as 65336 through uint16_t.
template <typename T>
std::function<int64_t(const uint8_t*, int)> decoder() {
    return [](const uint8_t* data, int length) { return static_cast<int64_t>(mathUtils::from_bytes<T>(data, length)); };
}

class FromBytes : public ::testing::TestWithParam<FromBytesCase> {};

TEST_P(FromBytes, ReadsTheBigEndianBitPatternAsT) {
    const auto& c = GetParam();
    EXPECT_EQ(c.decode(c.bytes.data(), c.length), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromBytes,
    ::testing::Values(
        // Velocity registers are 16-bit signed.
        FromBytesCase{"Int16Negative", decoder<int16_t>(), {0xFF, 0x38}, 2, -200},
        FromBytesCase{"Int16Largest", decoder<int16_t>(), {0x7F, 0xFF}, 2, 32767},
        FromBytesCase{"Int16Smallest", decoder<int16_t>(), {0x80, 0x00}, 2, -32768},
        // IR readings are 16-bit unsigned: the same bytes are a large positive value.
        FromBytesCase{"Uint16SameBytes", decoder<uint16_t>(), {0xFF, 0x38}, 2, 65336},
        FromBytesCase{"Uint16AllOnes", decoder<uint16_t>(), {0xFF, 0xFF}, 2, 65535},
        // Encoder counts are 32-bit signed.
        FromBytesCase{"Int32MinusTwo", decoder<int32_t>(), {0xFF, 0xFF, 0xFF, 0xFE}, 4, -2},
        FromBytesCase{
            "Int32Smallest", decoder<int32_t>(), {0x80, 0x00, 0x00, 0x00}, 4, std::numeric_limits<int32_t>::min()},
        FromBytesCase{"Int32Order", decoder<int32_t>(), {0x01, 0x02, 0x03, 0x04}, 4, 0x01020304},
        // A single byte fills only the low bits, so no sign appears even for a signed T.
        FromBytesCase{"Int16OneByteNotSignExtended", decoder<int16_t>(), {0xFF}, 1, 255}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- bytes_from_int -------------------------------------------------------------------------

struct BytesFromIntCase {
    const char* name;
    int32_t value;
    int length;
    std::vector<uint8_t> expected;
};

void PrintTo(const BytesFromIntCase& row, std::ostream* out) {
    *out << row.name;
}

class BytesFromInt : public ::testing::TestWithParam<BytesFromIntCase> {};

// The buffer is longer than the largest length in the table, 4, so a write that runs past the
// requested length lands in marker bytes and is seen instead of damaging other memory.
TEST_P(BytesFromInt, WritesTheLowBytesMostSignificantFirstAndNothingElse) {
    const auto& c = GetParam();
    // Must differ from the bytes the rows expect, or a stray write of that same value would go
    // unnoticed.
    constexpr uint8_t UNTOUCHED = 0xA5;
    std::vector<uint8_t> buffer(8, UNTOUCHED);
    mathUtils::bytes_from_int(c.value, c.length, buffer.data());

    // Copies just the first `length` bytes so the vectors compare in size and content: 0x12345678
    // with length 3 must leave 0x34, 0x56, 0x78 here.
    std::vector<uint8_t> written(buffer.begin(), buffer.begin() + c.length);
    EXPECT_EQ(written, c.expected);
    for (size_t i = static_cast<size_t>(c.length); i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], UNTOUCHED) << "byte " << i << " lies past the length";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BytesFromInt,
    ::testing::Values(BytesFromIntCase{"TwoBytes", 0x1234, 2, {0x12, 0x34}},
                      BytesFromIntCase{"MinusOneTwoBytes", -1, 2, {0xFF, 0xFF}},
                      // Only the low byte is kept when one byte is asked for.
                      BytesFromIntCase{"OneByteKeepsTheLowByte", 0x1234, 1, {0x34}},
                      BytesFromIntCase{"MinusTwoFourBytes", -2, 4, {0xFF, 0xFF, 0xFF, 0xFE}},
                      BytesFromIntCase{"SmallestInt", std::numeric_limits<int32_t>::min(), 4, {0x80, 0x00, 0x00, 0x00}},
                      BytesFromIntCase{"ThreeBytesDropTheTop", 0x12345678, 3, {0x34, 0x56, 0x78}},
                      BytesFromIntCase{"FullDuty", 65535, 2, {0xFF, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

// At full width the sign bit is part of what is written, so the typed and the untyped reader must
// both return the original, the smallest int32 included.
TEST(BytesRoundTrip, FourBytesGiveTheValueBackAsInt32) {
    for (int32_t value : {0, 1, -1, -2, 2770, -2770, 0x7FFFFFFF, std::numeric_limits<int32_t>::min()}) {
        uint8_t buffer[4] = {};
        mathUtils::bytes_from_int(value, 4, buffer);
        EXPECT_EQ(mathUtils::from_bytes<int32_t>(buffer, 4), value);
        EXPECT_EQ(mathUtils::int_from_bytes(buffer, 4), value);
    }
}

// Only the typed reader is checked here. -200 is written as 0xFF 0x38, which int_from_bytes would
// read as 65336 because it does not extend the sign. The values stay within int16_t, as two bytes
// cannot carry more.
TEST(BytesRoundTrip, TwoBytesGiveTheValueBackAsInt16) {
    for (int32_t value : {0, 1, -1, -200, 32767, -32768}) {
        uint8_t buffer[2] = {};
        mathUtils::bytes_from_int(value, 2, buffer);
        EXPECT_EQ(mathUtils::from_bytes<int16_t>(buffer, 2), value);
    }
}

// ---- wrap_angle_to_pi -----------------------------------------------------------------------

struct WrapCase {
    const char* name;
    double angle;
    double expected;
    double tolerance;  // 0: the exact double
};

void PrintTo(const WrapCase& row, std::ostream* out) {
    *out << row.name;
}

class WrapAngleToPi : public ::testing::TestWithParam<WrapCase> {};

// The range checks run for each row, so a result that lies within the tolerance of pi but just
// beyond it still fails. The sign at the ends matters too: for 3 * pi the row expects +pi, and
// -pi, though the same direction, would be rejected.
TEST_P(WrapAngleToPi, GivesTheEquivalentAngleInTheClosedRange) {
    const auto& c = GetParam();
    const double wrapped = mathUtils::wrap_angle_to_pi(c.angle);
    // A zero tolerance selects exact equality, used where the input is already an end of the range
    // or zero and must come back as the same double.
    if (c.tolerance == 0.0) {
        EXPECT_EQ(wrapped, c.expected);
    } else {
        EXPECT_NEAR(wrapped, c.expected, c.tolerance);
    }
    EXPECT_LE(wrapped, PI);
    EXPECT_GE(wrapped, -PI);
}

// Expected values subtract whole turns: 4 - 2 * pi is about -2.283, and 1000 - 159 * 2 * pi is
// about 0.974. The rows at 1000 radians get a wider tolerance because doubles of that size lie
// about 1.1e-13 apart.
INSTANTIATE_TEST_SUITE_P(Cases, WrapAngleToPi,
                         ::testing::Values(
                             // Both ends of the range occur: pi stays +pi and -pi stays -pi.
                             WrapCase{"PiStaysPositive", PI, PI, 0.0}, WrapCase{"MinusPiStaysNegative", -PI, -PI, 0.0},
                             WrapCase{"Zero", 0.0, 0.0, 0.0}, WrapCase{"InsideIsUnchanged", 1.0, 1.0, 1e-15},
                             WrapCase{"FourRadians", 4.0, 4.0 - 2 * PI, 1e-12},
                             WrapCase{"MinusSeven", -7.0, -7.0 + 2 * PI, 1e-12},
                             WrapCase{"ThreeHalfTurns", 3 * PI, PI, 1e-12},
                             // Many turns in one step.
                             WrapCase{"ThousandRadians", 1000.0, 1000.0 - 159 * 2 * PI, 1e-9},
                             WrapCase{"MinusThousandRadians", -1000.0, -1000.0 + 159 * 2 * PI, 1e-9}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WrapAngleToPiEdges, TwoPiGivesATinyNegativeNumberNotZero) {
    // sin(2*pi) is not exactly 0 in doubles; the result is its tiny negative value.
    const double wrapped = mathUtils::wrap_angle_to_pi(2 * PI);
    // Together with the next check this rules out an exact zero, which reducing the angle with
    // fmod by 2 * PI would give. The tolerance of 1e-18 is far smaller than the expected value
    // itself.
    EXPECT_LT(wrapped, 0.0);
    EXPECT_NEAR(wrapped, -2.45e-16, 0.01e-16);
}

// Kept out of the table because the range checks there are false for NaN.
TEST(WrapAngleToPiEdges, NaNStaysNaN) {
    EXPECT_TRUE(std::isnan(mathUtils::wrap_angle_to_pi(NaN)));
}

// ---- limit_min ------------------------------------------------------------------------------

struct LimitMinCase {
    const char* name;
    double val;
    double min;
    double expected;
};

void PrintTo(const LimitMinCase& row, std::ostream* out) {
    *out << row.name;
}

class LimitMin : public ::testing::TestWithParam<LimitMinCase> {};

// A magnitude below min is raised to min with its sign kept, so -0.01 with min 0.075 becomes
// -0.075, while 0.5 passes through. Equality is exact, since the result is either the input or
// plus or minus min.
TEST_P(LimitMin, KeepsTheValueAwayFromZero) {
    const auto& c = GetParam();
    EXPECT_EQ(mathUtils::limit_min(c.val, c.min), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LimitMin,
                         ::testing::Values(
                             // Zero is pushed to the positive side, a negative zero as well.
                             LimitMinCase{"ZeroGoesPositive", 0.0, 0.075, 0.075},
                             LimitMinCase{"NegativeZeroGoesPositive", -0.0, 0.075, 0.075},
                             LimitMinCase{"SmallNegativeKeepsSign", -0.01, 0.075, -0.075},
                             LimitMinCase{"SmallPositive", 0.01, 0.075, 0.075},
                             // The bounds themselves are left alone.
                             LimitMinCase{"AtMinusMin", -0.075, 0.075, -0.075},
                             LimitMinCase{"AtMin", 0.075, 0.075, 0.075}, LimitMinCase{"LargePositive", 0.5, 0.075, 0.5},
                             LimitMinCase{"LargeNegative", -0.5, 0.075, -0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A comparison with NaN is false, so this pins that the value falls through to the caller instead
// of being replaced by a bound.
TEST(LimitMinEdges, NaNIsReturnedUnchanged) {
    EXPECT_TRUE(std::isnan(mathUtils::limit_min(NaN, 0.075)));
}

// ---- limit_max ------------------------------------------------------------------------------

struct LimitMaxCase {
    const char* name;
    double val;
    // Allowed to be larger than max; two rows do this to pin the order in which the bounds are
    // applied.
    double min;
    double max;
    double expected;
};

void PrintTo(const LimitMaxCase& row, std::ostream* out) {
    *out << row.name;
}

class LimitMax : public ::testing::TestWithParam<LimitMaxCase> {};

// The upper bound comes first, then the lower. With min 2 and max 1, the value 5 becomes 1 and
// then 2. NaN turns into max in the first step and survives the second; with the steps swapped it
// would come out as min.
TEST_P(LimitMax, ClampsIntoTheBand) {
    const auto& c = GetParam();
    EXPECT_EQ(mathUtils::limit_max(c.val, c.min, c.max), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LimitMax,
                         ::testing::Values(LimitMaxCase{"AboveGoesToMax", 5.0, -1.0, 1.0, 1.0},
                                           LimitMaxCase{"BelowGoesToMin", -5.0, -1.0, 1.0, -1.0},
                                           LimitMaxCase{"InsideIsUnchanged", 0.3, -1.0, 1.0, 0.3},
                                           LimitMaxCase{"AtMax", 1.0, -1.0, 1.0, 1.0},
                                           LimitMaxCase{"AtMin", -1.0, -1.0, 1.0, -1.0},
                                           // fmin ignores the NaN, so the upper bound comes out.
                                           LimitMaxCase{"NaNGivesMax", NaN, -1.0, 1.0, 1.0},
                                           // The lower bound is applied last, so it wins over a smaller upper bound.
                                           LimitMaxCase{"MinAboveMaxGivesMin", 0.5, 2.0, 1.0, 2.0},
                                           LimitMaxCase{"MinAboveMaxGivesMinFromAbove", 5.0, 2.0, 1.0, 2.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
