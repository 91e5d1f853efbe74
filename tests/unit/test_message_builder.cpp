/*
 * Checks the protobuf responses that MessageBuilder creates, both by content and by encoded size.
 * Fixed responses are compared byte for byte with the constants in wire, while data responses are
 * serialized, parsed into a fresh message and compared field by field, so the checks cover what a
 * receiver would decode. Size tables pin how varints and text lengths change the encoding, up to
 * the limits a frame sets. Each built message goes through owned() so that it is freed.
 */
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Korvane.pb.h"
#include "Odometry.h"
#include "WireVectors.h"
#include "communication/MessageBuilder.h"

namespace {

// Takes over a raw pointer returned by a MessageBuilder function and deletes the message when the
// test leaves scope, also when an ASSERT returns early. Pass only a message that no other message
// owns, or it is deleted twice.
template <typename T>
std::unique_ptr<T> owned(T* message) {
    return std::unique_ptr<T>(message);
}

// The 31 bytes are 27 for the header, made of a 23-character type name and two nested tag and
// length pairs, and 4 for a status holding only the true flag.
TEST(MessageBuilder, DefaultSuccessfulGenericResponseHasTheFixedEncoding) {
    const auto response = owned(MessageBuilder::default_successful_generic_response());
    const std::string bytes = response->SerializeAsString();
    EXPECT_EQ(bytes.size(), 31u);
    EXPECT_EQ(bytes, wire::GENERIC_RESPONSE_SUCCESS);
    EXPECT_EQ(response->ByteSizeLong(), 31u);
}

// An empty string is a default value and is not encoded, so passing "" adds no bytes.
TEST(MessageBuilder, SuccessWithEmptyTextEqualsTheDefault) {
    const auto response = owned(MessageBuilder::generic_response(true, ""));
    EXPECT_EQ(response->SerializeAsString(), wire::GENERIC_RESPONSE_SUCCESS);
}

// A false flag is left out of the encoding: 27 header bytes, 2 for the status tag and length, 2
// for the text's tag and length and 27 characters make 58.
TEST(MessageBuilder, UnknownTypeFailureHasTheFixedEncodingWithoutSuccessfulField) {
    const auto response = owned(MessageBuilder::generic_response(false, "Header.message_type unknown"));
    const std::string bytes = response->SerializeAsString();
    EXPECT_EQ(bytes.size(), 58u);
    EXPECT_EQ(bytes, wire::GENERIC_RESPONSE_UNKNOWN_TYPE);
}

TEST(MessageBuilder, FailureCarriesItsTextAndTheGenericHeader) {
    const auto response = owned(MessageBuilder::generic_response(false, "motor on fire"));
    EXPECT_EQ(response->header().message_type(), "Korvane.GenericResponse");
    // Needed before the reads below, because status() on an unset field returns a default instance
    // whose flag is false as well.
    ASSERT_TRUE(response->has_status());
    EXPECT_FALSE(response->status().successful());
    EXPECT_EQ(response->status().error_message(), "motor on fire");

    // The false flag is absent from the bytes, so the parsed copy must get it back from the
    // field's default.
    Korvane::GenericResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(response->SerializeAsString()));
    EXPECT_EQ(parsed.status().error_message(), "motor on fire");
    EXPECT_FALSE(parsed.status().successful());
}

TEST(MessageBuilder, HeaderAndStatusHoldTheirArguments) {
    const auto header = owned(MessageBuilder::header("Korvane.Anything"));
    EXPECT_EQ(header->message_type(), "Korvane.Anything");

    const auto status = owned(MessageBuilder::status(true, "kept"));
    EXPECT_TRUE(status->successful());
    EXPECT_EQ(status->error_message(), "kept");

    const auto ok = owned(MessageBuilder::default_successful_status());
    EXPECT_TRUE(ok->successful());
    EXPECT_TRUE(ok->error_message().empty());
    EXPECT_EQ(ok->SerializeAsString(), wire::STATUS_SUCCESSFUL);
}

// A failure's size grows with its text; these rows pin where it crosses the old 128-byte
// send buffer and where it reaches the largest body one length byte can announce.
struct FailureSizeCase {
    const char* name;
    // Counted in bytes; the text is built from a one-byte character, so characters and bytes
    // agree.
    size_t text_length;
    size_t expected_size;
};

void PrintTo(const FailureSizeCase& row, std::ostream* out) {
    *out << row.name;
}

class FailureResponseSize : public ::testing::TestWithParam<FailureSizeCase> {};

// Compares the computed size and the size of the real output with the same number, so a sender may
// size its buffer from ByteSizeLong.
TEST_P(FailureResponseSize, MatchesTheEncodedLength) {
    const auto& c = GetParam();
    const auto response = owned(MessageBuilder::generic_response(false, std::string(c.text_length, 'e')));
    EXPECT_EQ(response->ByteSizeLong(), c.expected_size);
    EXPECT_EQ(response->SerializeAsString().size(), c.expected_size);
}

// With 97 characters the size is 27 + 2 + 2 + 97 = 128. With 222 the text field takes 1 + 2 + 222
// = 225 bytes, the status needs a two-byte length as well, and 27 + 3 + 225 = 255.
INSTANTIATE_TEST_SUITE_P(Cases, FailureResponseSize,
                         ::testing::Values(FailureSizeCase{"NoText", 0, 31 - 2},
                                           FailureSizeCase{"LongestWithin128", 97, 128},
                                           FailureSizeCase{"FirstBeyond128", 98, 129},
                                           // From 128 characters on the text's length takes two varint bytes.
                                           FailureSizeCase{"LargestForOneFrame", 222, 255},
                                           FailureSizeCase{"FirstTooLargeForOneFrame", 223, 256}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- data responses -------------------------------------------------------------------------

struct PositionsCase {
    const char* name;
    std::array<int, 4> positions;
    size_t expected_size;
};

void PrintTo(const PositionsCase& row, std::ostream* out) {
    *out << row.name;
}

class PositionsResponse : public ::testing::TestWithParam<PositionsCase> {};

// The expected values are read from the parsed copy, so both the order and the encoding of
// negative numbers are covered.
TEST_P(PositionsResponse, CopiesThePositionsInOrderUnderItsOwnHeader) {
    const auto& c = GetParam();
    const auto response = owned(MessageBuilder::encoder_read_positions_response(c.positions));
    const std::string bytes = response->SerializeAsString();
    EXPECT_EQ(bytes.size(), c.expected_size);

    Korvane::EncoderReadPositionsResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.header().message_type(), "Korvane.EncoderReadPositionsResponse");
    EXPECT_TRUE(parsed.status().successful());
    EXPECT_TRUE(parsed.status().error_message().empty());
    // Must stop the test on a mismatch, since the loop would otherwise index past the end of the
    // repeated field.
    ASSERT_EQ(parsed.positions_size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(parsed.positions(i), c.positions[i]) << "port " << i;
    }
}

// Header and status take 44 bytes and the packed list 2 more for its tag and length. Four small
// values bring that to 50, zeros included, as list elements are never skipped. Four negative ones
// bring it to 86, and Mixed needs 1 + 10 + 1 + 2 bytes for its values, giving 60.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PositionsResponse,
    ::testing::Values(PositionsCase{"AllZero", {0, 0, 0, 0}, 50},
                      // A negative int32 is a ten-byte varint.
                      PositionsCase{"AllNegative", {-1, -2770, -100000, std::numeric_limits<int>::min()}, 86},
                      PositionsCase{"Mixed", {1, -1, 127, 128}, 50 + 9 + 1},
                      PositionsCase{"Order", {10, 20, 30, 40}, 50}),
    [](const auto& info) { return std::string(info.param.name); });

struct VelocitiesCase {
    const char* name;
    std::array<double, 4> velocities;
};

void PrintTo(const VelocitiesCase& row, std::ostream* out) {
    *out << row.name;
}

class VelocitiesResponse : public ::testing::TestWithParam<VelocitiesCase> {};

// The size does not depend on the values because a double always takes 8 bytes: 45 for header and
// status, 2 for the list's tag and length, and 32 for the data.
TEST_P(VelocitiesResponse, IsAlways79BytesAndCopiesInOrder) {
    const auto& c = GetParam();
    const auto response = owned(MessageBuilder::encoder_read_velocities_response(c.velocities));
    const std::string bytes = response->SerializeAsString();
    EXPECT_EQ(bytes.size(), 79u);

    Korvane::EncoderReadVelocitiesResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.header().message_type(), "Korvane.EncoderReadVelocitiesResponse");
    EXPECT_TRUE(parsed.status().successful());
    ASSERT_EQ(parsed.velocities_size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(parsed.velocities(i), c.velocities[i]) << "port " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Values, VelocitiesResponse,
                         ::testing::Values(VelocitiesCase{"AllZero", {0.0, 0.0, 0.0, 0.0}},
                                           VelocitiesCase{"Mixed", {-12.5, 3.25, 0.001, -0.0}},
                                           VelocitiesCase{"Extremes",
                                                          {1e300, -1e300, std::numeric_limits<double>::min(), 7.0}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct IrCase {
    const char* name;
    // Readings are unsigned 16-bit, so a varint needs at most three bytes for one of them.
    std::array<unsigned short, 5> data;
    size_t expected_size;
};

void PrintTo(const IrCase& row, std::ostream* out) {
    *out << row.name;
}

class IrResponse : public ::testing::TestWithParam<IrCase> {};

TEST_P(IrResponse, WidensEachReadingAndCopiesInOrder) {
    const auto& c = GetParam();
    const auto response = owned(MessageBuilder::ir_sensors_read_all_response(c.data));
    const std::string bytes = response->SerializeAsString();
    EXPECT_EQ(bytes.size(), c.expected_size);

    Korvane::IRSensorsReadAllResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.header().message_type(), "Korvane.IRSensorsReadAllResponse");
    EXPECT_TRUE(parsed.status().successful());
    ASSERT_EQ(parsed.data_size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(parsed.data(i), c.data[i]) << "sensor " << i;
    }
}

// A reading takes one byte below 128, two below 16384 and three from there on. Around the values
// lie 42 fixed bytes, so Mixed comes to 42 + 1 + 2 + 3 + 1 + 3 = 52.
INSTANTIATE_TEST_SUITE_P(Sizes, IrResponse,
                         ::testing::Values(IrCase{"AllBelow128", {0, 1, 50, 100, 127}, 47},
                                           IrCase{"AllAtLeast16384", {16384, 20000, 30000, 40000, 65535}, 57},
                                           IrCase{"TwoByteVarints", {128, 200, 1000, 16383, 300}, 52},
                                           IrCase{"Mixed", {0, 128, 16384, 127, 65535}, 47 + 1 + 2 + 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The three numbers differ, so swapped fields would show, and each is exact in binary, so plain
// equality holds.
TEST(MessageBuilder, OdometryResponseCarriesThePoseUnderItsOwnHeader) {
    const Odometry pose(1.25, -0.5, 0.75);
    const auto response = owned(MessageBuilder::odometry_read_response(pose));

    Korvane::OdometryReadResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(response->SerializeAsString()));
    EXPECT_EQ(parsed.header().message_type(), "Korvane.OdometryReadResponse");
    EXPECT_TRUE(parsed.status().successful());
    EXPECT_EQ(parsed.x_position(), 1.25);
    EXPECT_EQ(parsed.y_position(), -0.5);
    EXPECT_EQ(parsed.orientation(), 0.75);
}

// Any negative position costs the full ten bytes and 65535 the full three, so these inputs give
// the largest encodings, 86 and 57 bytes. Velocities need no worst case, as their size is fixed.
TEST(MessageBuilder, EveryDataResponseFitsOneFrame) {
    const std::array<int, 4> worst_positions{-1, -1, -1, -1};
    const std::array<unsigned short, 5> worst_ir{65535, 65535, 65535, 65535, 65535};
    EXPECT_LE(owned(MessageBuilder::encoder_read_positions_response(worst_positions))->ByteSizeLong(), 128u);
    EXPECT_LE(owned(MessageBuilder::ir_sensors_read_all_response(worst_ir))->ByteSizeLong(), 128u);
    EXPECT_LE(owned(MessageBuilder::encoder_read_velocities_response({1, 2, 3, 4}))->ByteSizeLong(), 128u);
}

}  // namespace
