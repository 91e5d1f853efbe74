// The byte strings that both schema revisions are held to, checked against the daemon's own
// message classes and builders.
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "Korvane.pb.h"
#include "WireVectors.h"
#include "communication/MessageBuilder.h"

using google::protobuf::Message;

// Checks the sending direction: what the builder makes from known readings must equal the stored
// bytes exactly, not just in meaning.
TEST(WireVectors, IrResponseIsWhatTheBuilderSends) {
    std::unique_ptr<Korvane::IRSensorsReadAllResponse> response(
        MessageBuilder::ir_sensors_read_all_response({100, 200, 300, 400, 500}));
    EXPECT_EQ(response->SerializeAsString(), wire::IR_SENSORS_READ_ALL_RESPONSE_100_TO_500);
    // The length adds up as 36 bytes of header (a 32-character type name plus two 2-byte
    // prefixes), 4 of status and 11 of packed readings, where 100 takes one byte and the other
    // four take two each.
    EXPECT_EQ(wire::IR_SENSORS_READ_ALL_RESPONSE_100_TO_500.size(), 51u);
}

TEST(WireVectors, IrResponseBytesDecodeToTheFiveReadings) {
    Korvane::IRSensorsReadAllResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire::IR_SENSORS_READ_ALL_RESPONSE_100_TO_500));
    EXPECT_EQ(parsed.header().message_type(), Korvane::IRSensorsReadAllResponse::descriptor()->full_name());
    EXPECT_TRUE(parsed.status().successful());
    // Stops the test on a wrong count, because data(i) below must not be called past the end.
    ASSERT_EQ(parsed.data_size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(parsed.data(i), 100u * (i + 1)) << "reading " << i;
    }
    // Parsing keeps fields the schema doesn't know instead of failing, so a count of zero is what
    // shows that the response's own field numbers match.
    EXPECT_EQ(parsed.GetReflection()->GetUnknownFields(parsed).field_count(), 0);
}

// One row of the shared table. The bytes are held by address and the messages as functions, so
// strings are read and messages built only when a test runs.
struct SharedCase {
    const char* what;
    const std::string* bytes;
    std::function<std::unique_ptr<Message>()> build;
    std::function<std::unique_ptr<Message>()> make_empty;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SharedCase.
void PrintTo(const SharedCase& row, std::ostream* out) {
    *out << row.what;
}

// Message is abstract, so each row names the concrete type to parse into; the result is handled
// through the base class.
template <typename T>
std::unique_ptr<Message> empty() {
    return std::make_unique<T>();
}

class SharedMessages : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedMessages, BuildersProduceTheSharedBytes) {
    EXPECT_EQ(GetParam().build()->SerializeAsString(), *GetParam().bytes);
}

// The reverse direction: decoding must give the builder's message, and encoding that again must
// lose or add nothing.
TEST_P(SharedMessages, SharedBytesParseIntoTheSameMessage) {
    auto parsed = GetParam().make_empty();
    ASSERT_TRUE(parsed->ParseFromString(*GetParam().bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *GetParam().build()))
        << parsed->DebugString();
    EXPECT_EQ(parsed->SerializeAsString(), *GetParam().bytes);
}

// Each row runs through both tests above. Its name becomes part of the test name, so it must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Wire, SharedMessages,
    ::testing::Values(
        SharedCase{"Header", &wire::GENERIC_RESPONSE_HEADER,
                   [] {
                       return std::unique_ptr<Message>(
                           MessageBuilder::header(Korvane::GenericResponse::descriptor()->full_name()));
                   },
                   empty<Korvane::Header>},
        SharedCase{"StatusSuccessful", &wire::STATUS_SUCCESSFUL,
                   [] { return std::unique_ptr<Message>(MessageBuilder::default_successful_status()); },
                   empty<Korvane::Status>},
        SharedCase{
            "StatusFailed", &wire::STATUS_UNKNOWN_TYPE,
            [] { return std::unique_ptr<Message>(MessageBuilder::status(false, "Header.message_type unknown")); },
            empty<Korvane::Status>},
        SharedCase{"GenericResponseSuccess", &wire::GENERIC_RESPONSE_SUCCESS,
                   [] { return std::unique_ptr<Message>(MessageBuilder::default_successful_generic_response()); },
                   empty<Korvane::GenericResponse>},
        SharedCase{"GenericResponseFailure", &wire::GENERIC_RESPONSE_UNKNOWN_TYPE,
                   [] {
                       return std::unique_ptr<Message>(
                           MessageBuilder::generic_response(false, "Header.message_type unknown"));
                   },
                   empty<Korvane::GenericResponse>},
        SharedCase{"GenericRequest", &wire::GENERIC_REQUEST_HEALTH_UPDATE,
                   [] {
                       auto request = std::make_unique<Korvane::GenericRequest>();
                       // The header names the request being made, not the GenericRequest class
                       // that carries it.
                       request->mutable_header()->set_message_type(
                           Korvane::HealthUpdateRequest::descriptor()->full_name());
                       return std::unique_ptr<Message>(std::move(request));
                   },
                   empty<Korvane::GenericRequest>}),
    [](const ::testing::TestParamInfo<SharedCase>& info) { return std::string(info.param.what); });
