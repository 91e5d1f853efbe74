// The earlier schema revision: its own IR response, and the four messages it shares with the
// current revision, which must keep the very bytes the current revision's tests check.
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "Korvane.pb.h"
#include "WireVectors.h"

using google::protobuf::Message;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

namespace {

// Builds a serialized Header by hand: tag 0x0a (field 1, length-delimited), one length byte, then
// the name. "Korvane.ReadSensorsResponse" has 27 characters, so its header starts 0x0a 0x1b and
// takes 29 bytes. The single length byte holds only for names of up to 127 characters; a longer
// one would need a two-byte varint.
std::string header_bytes_of(const std::string& type_name) {
    return wire::bytes({0x0a, static_cast<unsigned char>(type_name.size())}) + type_name;
}

Korvane::ReadSensorsResponse read_sensors_response(uint32_t ir_1, uint32_t ir_2, uint32_t ir_3, uint32_t ir_4,
                                                   uint32_t ir_5) {
    Korvane::ReadSensorsResponse response;
    response.mutable_header()->set_message_type(Korvane::ReadSensorsResponse::descriptor()->full_name());
    response.mutable_status()->set_successful(true);
    response.set_ir_1(ir_1);
    response.set_ir_2(ir_2);
    response.set_ir_3(ir_3);
    response.set_ir_4(ir_4);
    response.set_ir_5(ir_5);
    return response;
}

}  // namespace

// Looks the names up twice, by index in the file and by full name in the generated pool, which
// spans the schemas linked into the binary. The null lookup at the end therefore also shows that
// the current revision's IR response is not linked in beside this one.
TEST(LegacySchema, RegistersTheSixMessagesOfTheEarlierRevisionOnly) {
    const auto* file = Korvane::ReadSensorsResponse::descriptor()->file();
    EXPECT_EQ(file->name(), "Korvane.proto");
    EXPECT_EQ(file->package(), "Korvane");
    ASSERT_EQ(file->message_type_count(), 6);
    // Listed in the order of declaration in the .proto file, because message_type(i) counts in
    // that order.
    const char* names[] = {
        "Header", "Status", "GenericRequest", "GenericResponse", "ReadSensorsRequest", "ReadSensorsResponse"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(file->message_type(i)->name(), names[i]);
        EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string("Korvane.") +
                                                                                            names[i]),
                  nullptr)
            << names[i];
    }
    EXPECT_EQ(
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("Korvane.IRSensorsReadAllResponse"),
        nullptr);
}

TEST(LegacySchema, ReadSensorsResponseFieldsAreNumberedThreeToSeven) {
    const auto* descriptor = Korvane::ReadSensorsResponse::descriptor();
    ASSERT_EQ(descriptor->field_count(), 7);
    for (int i = 1; i <= 5; ++i) {
        const auto* field = descriptor->FindFieldByName("ir_" + std::to_string(i));
        ASSERT_NE(field, nullptr) << i;
        // ir_1 is field 3 and ir_5 is field 7; numbers 1 and 2 belong to header and status, which
        // make up the count of seven.
        EXPECT_EQ(field->number(), i + 2);
        EXPECT_EQ(field->type(), google::protobuf::FieldDescriptor::TYPE_UINT32);
        EXPECT_FALSE(field->is_repeated());
    }
}

struct ReadingsCase {
    // Becomes the suffix of the test's name, so it must be unique in its suite and hold no spaces
    // or punctuation.
    const char* what;
    uint32_t ir[5];
    std::string readings_bytes;  // what follows header and status on the wire
};

class ReadSensorsResponseEncoding : public ::testing::TestWithParam<ReadingsCase> {};

// Checks each direction against the hand-built bytes, not against the other direction, so an error
// shared by serializer and parser cannot cancel out.
TEST_P(ReadSensorsResponseEncoding, WritesOnlyNonZeroReadingsAndReadsThemBack) {
    const auto& c = GetParam();
    const auto response = read_sensors_response(c.ir[0], c.ir[1], c.ir[2], c.ir[3], c.ir[4]);
    const std::string header = header_bytes_of("Korvane.ReadSensorsResponse");
    // The header goes first as field 1, here 0x0a 0x1d for its 29 bytes, then the status as field
    // 2 with tag 0x12 and its length of 2. The comparison relies on the serializer writing fields
    // by ascending number.
    const std::string expected = wire::bytes({0x0a, static_cast<unsigned char>(header.size())}) + header +
                                 wire::bytes({0x12, 0x02}) + wire::STATUS_SUCCESSFUL + c.readings_bytes;
    EXPECT_EQ(response.SerializeAsString(), expected);

    Korvane::ReadSensorsResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(expected));
    EXPECT_EQ(parsed.ir_1(), c.ir[0]);
    EXPECT_EQ(parsed.ir_2(), c.ir[1]);
    EXPECT_EQ(parsed.ir_3(), c.ir[2]);
    EXPECT_EQ(parsed.ir_4(), c.ir[3]);
    EXPECT_EQ(parsed.ir_5(), c.ir[4]);
    // An unknown field here would mean that a tag in the bytes does not match this schema in
    // number or wire type.
    EXPECT_EQ(parsed.GetReflection()->GetUnknownFields(parsed).field_count(), 0);
}

// A varint carries seven bits per byte, lowest group first, with the top bit set on every byte but
// the last: 300 is 0xac 0x02, that is 44 + 2 * 128. A tag is the field number times 8 plus the
// wire type, 0 for a varint, so ir_2 (field 4) gets 0x20.
INSTANTIATE_TEST_SUITE_P(
    Readings, ReadSensorsResponseEncoding,
    ::testing::Values(
        // ir_1 = 0 is the proto3 default: field 3 (tag 0x18) is left out entirely.
        ReadingsCase{"FirstReadingZero",
                     {0, 200, 300, 400, 500},
                     wire::bytes({0x20, 0xc8, 0x01, 0x28, 0xac, 0x02, 0x30, 0x90, 0x03, 0x38, 0xf4, 0x03})},
        // Every reading present: one varint per field, numbers 3 to 7.
        ReadingsCase{"AllReadings",
                     {100, 200, 300, 400, 500},
                     wire::bytes({0x18, 0x64, 0x20, 0xc8, 0x01, 0x28, 0xac, 0x02, 0x30, 0x90, 0x03, 0x38, 0xf4, 0x03})},
        // Only the last one: the zeros before it take no bytes.
        ReadingsCase{"OnlyLastReading", {0, 0, 0, 0, 1}, wire::bytes({0x38, 0x01})},
        // All zero: nothing but header and status.
        ReadingsCase{"AllZero", {0, 0, 0, 0, 0}, ""},
        // A full 16-bit reading takes a three-byte varint.
        ReadingsCase{"LargeReading", {65535, 0, 0, 0, 0}, wire::bytes({0x18, 0xff, 0xff, 0x03})}),
    [](const ::testing::TestParamInfo<ReadingsCase>& info) { return std::string(info.param.what); });

// Feeds the current revision's list response to this revision's class. Parsing succeeds because
// header and status have the same numbers in both, and a field whose wire type does not match its
// declaration is set aside instead of failing the parse.
TEST(LegacySchema, CurrentIrResponseParsesWithItsListKeptAsUnknownField) {
    const std::string& current = wire::IR_SENSORS_READ_ALL_RESPONSE_100_TO_500;

    Korvane::ReadSensorsResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(current));
    EXPECT_EQ(parsed.header().message_type(), "Korvane.IRSensorsReadAllResponse");
    EXPECT_TRUE(parsed.status().successful());
    // Field 3 arrives length-delimited, not as the varint ir_1 is, so it is not ir_1.
    EXPECT_EQ(parsed.ir_1(), 0u);
    EXPECT_EQ(parsed.ir_2(), 0u);
    EXPECT_EQ(parsed.ir_5(), 0u);

    const UnknownFieldSet& unknown = parsed.GetReflection()->GetUnknownFields(parsed);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 3);
    ASSERT_EQ(unknown.field(0).type(), UnknownField::TYPE_LENGTH_DELIMITED);
    // The packed list is five varints without tags: one byte for 100 and two each for 200 to 500,
    // nine bytes in all.
    EXPECT_EQ(unknown.field(0).length_delimited(), wire::bytes({0x64, 0xc8, 0x01, 0xac, 0x02, 0x90, 0x03, 0xf4, 0x03}));

    // The unknown list travels on unchanged when the message is passed along.
    EXPECT_EQ(parsed.SerializeAsString(), current);
}

// The four messages both revisions share, built with this revision's classes the way the
// daemon builds them, against the bytes the current revision's tests also check.
struct SharedCase {
    const char* what;
    const std::string* bytes;
    // A factory rather than a message, because test parameters are copied and a unique_ptr cannot
    // be.
    std::function<std::unique_ptr<Message>()> build;
    // Supplies an empty message of the same concrete type, since parsing needs an object to fill
    // and the test itself knows only Message.
    std::function<std::unique_ptr<Message>()> make_empty;
};

// Returns a Header on the heap that the caller must take over, through set_allocated_header or in
// a unique_ptr; otherwise it leaks.
Korvane::Header* header_of(const google::protobuf::Descriptor* type) {
    auto* header = new Korvane::Header();
    header->set_message_type(type->full_name());
    return header;
}

// The set_allocated calls hand header and status to the response, which deletes them with itself,
// so neither pointer may be freed here.
std::unique_ptr<Message> generic_response(bool successful, const std::string& error_message) {
    auto response = std::make_unique<Korvane::GenericResponse>();
    response->set_allocated_header(header_of(Korvane::GenericResponse::descriptor()));
    auto* status = new Korvane::Status();
    status->set_successful(successful);
    status->set_error_message(error_message);
    response->set_allocated_status(status);
    return response;
}

// With success and an empty text only the flag is encoded; with a failure only the text is, as
// false and the empty string are proto3 defaults.
std::unique_ptr<Message> status(bool successful, const std::string& error_message) {
    auto message = std::make_unique<Korvane::Status>();
    message->set_successful(successful);
    message->set_error_message(error_message);
    return message;
}

template <typename T>
std::unique_ptr<Message> empty() {
    return std::make_unique<T>();
}

class SharedMessages : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedMessages, EncodeToTheSharedBytes) {
    EXPECT_EQ(GetParam().build()->SerializeAsString(), *GetParam().bytes);
}

// Equals needs two messages of one type, so make_empty and build must agree on it in each case.
TEST_P(SharedMessages, SharedBytesParseIntoTheSameMessage) {
    auto parsed = GetParam().make_empty();
    ASSERT_TRUE(parsed->ParseFromString(*GetParam().bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *GetParam().build()))
        << parsed->DebugString();
    EXPECT_EQ(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 0);
    EXPECT_EQ(parsed->SerializeAsString(), *GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, SharedMessages,
    ::testing::Values(SharedCase{"Header", &wire::GENERIC_RESPONSE_HEADER,
                                 [] {
                                     return std::unique_ptr<Message>(header_of(Korvane::GenericResponse::descriptor()));
                                 },
                                 empty<Korvane::Header>},
                      SharedCase{"StatusSuccessful", &wire::STATUS_SUCCESSFUL, [] { return status(true, ""); },
                                 empty<Korvane::Status>},
                      SharedCase{"StatusFailed", &wire::STATUS_UNKNOWN_TYPE,
                                 [] { return status(false, "Header.message_type unknown"); }, empty<Korvane::Status>},
                      SharedCase{"GenericResponseSuccess", &wire::GENERIC_RESPONSE_SUCCESS,
                                 [] { return generic_response(true, ""); }, empty<Korvane::GenericResponse>},
                      SharedCase{"GenericResponseFailure", &wire::GENERIC_RESPONSE_UNKNOWN_TYPE,
                                 [] { return generic_response(false, "Header.message_type unknown"); },
                                 empty<Korvane::GenericResponse>},
                      SharedCase{"GenericRequest", &wire::GENERIC_REQUEST_HEALTH_UPDATE,
                                 [] {
                                     auto request = std::make_unique<Korvane::GenericRequest>();
                                     // The earlier revision has no HealthUpdateRequest, so the name is spelt out.
                                     request->mutable_header()->set_message_type("Korvane.HealthUpdateRequest");
                                     return std::unique_ptr<Message>(std::move(request));
                                 },
                                 empty<Korvane::GenericRequest>}),
    [](const ::testing::TestParamInfo<SharedCase>& info) { return std::string(info.param.what); });

// A receiver can read the type name through GenericRequest before it knows the actual class. This
// holds as long as both messages keep the header under the same field number.
TEST(LegacySchema, ReadSensorsRequestIsAGenericRequestOnTheWire) {
    Korvane::ReadSensorsRequest request;
    request.mutable_header()->set_message_type(Korvane::ReadSensorsRequest::descriptor()->full_name());

    Korvane::GenericRequest generic;
    ASSERT_TRUE(generic.ParseFromString(request.SerializeAsString()));
    EXPECT_EQ(generic.header().message_type(), "Korvane.ReadSensorsRequest");
}
