/*
 * Feeds serialized requests to MessageProcessor::process_message and checks the reply bytes, the
 * log lines and the motor state left behind. Three outcomes are told apart: the unknown-type
 * failure, a success in the response type that the served-request table gives, and a failure
 * carrying the text of an exception thrown by the command. Two further checks hold the table, the
 * dispatch rows and the protobuf schema to each other. The motor controller and the simulated
 * board are singletons shared by the whole process, so a case that expects mode NONE needs a port
 * that nothing has commanded before it.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClosedLoopMotorController.h"
#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "ServedRequests.h"
#include "SimBoard.h"
#include "WireVectors.h"
#include "communication/MessageProcessor.h"
#include "spi.h"

using korvane_test::LogCapture;
using korvane_test::make_request;

namespace {

const char* const UNKNOWN_LINE_END = "unknown!";
const char* const EXCEPTION_LINE_START = "Error when processing message with header";

// process_message returns a raw pointer that the caller owns; wrapping it here frees the reply
// when the test ends. A null reply is passed on, so the parameterised tests check for it before
// use.
std::unique_ptr<google::protobuf::Message> dispatch(const std::string& bytes) {
    return std::unique_ptr<google::protobuf::Message>(MessageProcessor::process_message(bytes));
}

// Sets the header's type name and nothing else, so the outcome rests on the name alone.
std::string request_named(const std::string& type_name) {
    Korvane::GenericRequest request;
    request.mutable_header()->set_message_type(type_name);
    return request.SerializeAsString();
}

// The text std::array::at gives for an index, as the motor controller's bounds test raises it.
std::string out_of_range_text(uint8_t port) {
    try {
        // Indexes 0 to 3 pass and 4 is the first to throw. The wording of what() is up to the
        // standard library, so it is taken from a real throw instead of being spelled out.
        std::array<int, 4>{}.at(port);
    } catch (const std::out_of_range& error) {
        return error.what();
    }
    // Reached only for an index in range; CommandThrows asserts that it did not get this empty
    // text.
    return "";
}

class MessageProcessorTest : public ::testing::Test {
protected:
    // Commands start threads of their own; the capture has to exist before them.
    LogCapture log;
};

// ---- unrecognised types ---------------------------------------------------------------------

struct UnknownCase {
    const char* name;
    std::string bytes;
    // The name as the log shows it, after escaping, so it differs from the name in the bytes for
    // the NUL and newline rows.
    std::string logged_name;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// dumping the bytes of the struct.
void PrintTo(const UnknownCase& row, std::ostream* out) {
    *out << row.name;
}

// WithParamInterface adds GetParam without bringing in a second ::testing::Test base, which
// TestWithParam would do next to the fixture.
class UnknownType : public MessageProcessorTest, public ::testing::WithParamInterface<UnknownCase> {};

TEST_P(UnknownType, IsAnsweredWithTheUnknownTypeFailureAndOneLogLine) {
    const auto& c = GetParam();
    const auto response = dispatch(c.bytes);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->GetDescriptor()->full_name(), "Korvane.GenericResponse");
    EXPECT_EQ(response->SerializeAsString(), wire::GENERIC_RESPONSE_UNKNOWN_TYPE);
    EXPECT_EQ(log.count("Message " + c.logged_name + " unknown!"), 1);
    // Counted without the name, so a second unknown-type line with some other name would fail the
    // case too.
    EXPECT_EQ(log.count(UNKNOWN_LINE_END), 1);
    // An unknown type has to be turned down by the lookup, not by way of the exception path.
    EXPECT_EQ(log.count(EXCEPTION_LINE_START), 0);
}

// The bytes 0x0a 0x00 are a header that is present but empty. Four 0xff bytes are a field tag that
// never ends, so parsing fails, and the row expects the same answer as for an empty name. The NUL
// row passes the length 21 (20 characters and the NUL), because a string built from the bare
// literal would stop before the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnknownType,
    ::testing::Values(
        // No header at all: the empty name leaves two spaces in the line.
        UnknownCase{"EmptyRequest", "", ""}, UnknownCase{"HeaderWithoutType", wire::bytes({0x0a, 0x00}), ""},
        UnknownCase{"NotAMessage", wire::bytes({0xff, 0xff, 0xff, 0xff}), ""},
        UnknownCase{"NoPackagePrefix", request_named("DriveRequest"), "DriveRequest"},
        UnknownCase{"PackageLowerCase", request_named("korvane.DriveRequest"), "korvane.DriveRequest"},
        UnknownCase{"TypeLowerCase", request_named("Korvane.driverequest"), "Korvane.driverequest"},
        UnknownCase{"TrailingSpace", request_named("Korvane.DriveRequest "), "Korvane.DriveRequest "},
        // The client's bytes are escaped, so that no client can forge or cut a log line.
        UnknownCase{"TrailingNul", request_named(std::string("Korvane.DriveRequest\0", 21)),
                    "Korvane.DriveRequest\\x00"},
        UnknownCase{"ForgedLine", request_named("x\nReceived SIGTERM"), "x\\nReceived SIGTERM"},
        UnknownCase{"PackageOnly", request_named("Korvane."), "Korvane."},
        UnknownCase{"GenericRequest", request_named("Korvane.GenericRequest"), "Korvane.GenericRequest"},
        UnknownCase{"AResponseType", request_named("Korvane.GenericResponse"), "Korvane.GenericResponse"},
        // The element of a power request is not a request of its own.
        UnknownCase{"ElementMessage", request_named("Korvane.MotorSetPowerRequest"), "Korvane.MotorSetPowerRequest"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- recognised types -----------------------------------------------------------------------

struct KnownCase {
    const char* name;
    std::string bytes;

    /// The served type the row's header names; its response comes from the table.
    std::string request_type() const {
        // Any request can be read as a GenericRequest as long as its header keeps the same field
        // number; the fields of the concrete type are unknown to GenericRequest and do not disturb
        // the parse.
        Korvane::GenericRequest generic;
        generic.ParseFromString(bytes);
        return generic.header().message_type();
    }
};

void PrintTo(const KnownCase& row, std::ostream* out) {
    *out << row.name;
}

class KnownType : public MessageProcessorTest, public ::testing::WithParamInterface<KnownCase> {};

template <typename Message>
std::string serialized(const Message& message) {
    return message.SerializeAsString();
}

// Builds a request with one element; CommandThrows appends more to the returned message. The port
// stays 32 bits wide so that values such as 260 can go on the wire.
Korvane::MotorsSetPowerRequest power_request(uint32_t port, double power) {
    auto request = make_request<Korvane::MotorsSetPowerRequest>();
    auto* element = request.add_requests();
    element->set_port(port);
    element->set_power(power);
    return request;
}

// The header-swap tests depend on this element and the power element using the same field numbers
// and wire types for the port and the value.
Korvane::MotorsSetSpeedRequest speed_request(uint32_t port, double speed) {
    auto request = make_request<Korvane::MotorsSetSpeedRequest>();
    auto* element = request.add_requests();
    element->set_port(port);
    element->set_speed(speed);
    return request;
}

Korvane::DriveDistanceRequest drive_distance_request(double distance_m, double speed_m_s) {
    auto request = make_request<Korvane::DriveDistanceRequest>();
    request.set_distance_m(distance_m);
    request.set_velocity_m_s(speed_m_s);
    return request;
}

Korvane::TurnDegreesRequest turn_request(double angle_degrees, double speed_rad_s) {
    auto request = make_request<Korvane::TurnDegreesRequest>();
    request.set_angle_degrees(angle_degrees);
    request.set_velocity_rad_s(speed_rad_s);
    return request;
}

TEST_P(KnownType, IsAnsweredSuccessfullyWithItsResponseType) {
    const auto& c = GetParam();
    // The expected response type is looked up by the name in the request's own header, so a row
    // cannot state a wrong pairing.
    const auto* served = served_requests::find(c.request_type());
    ASSERT_NE(served, nullptr) << c.request_type() << " is not in the table of served requests";
    const std::string response_type = served->response->full_name();
    const auto response = dispatch(c.bytes);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->GetDescriptor()->full_name(), response_type);

    // Every response starts with a header naming its own type and a status.
    Korvane::GenericResponse common;
    // The concrete reply parses as a GenericResponse because the header and status sit at the same
    // field numbers in both; the payload is left among the unknown fields.
    ASSERT_TRUE(common.ParseFromString(response->SerializeAsString()));
    EXPECT_EQ(common.header().message_type(), response_type);
    EXPECT_TRUE(common.status().successful());
    EXPECT_EQ(common.status().error_message(), "");
    EXPECT_EQ(log.count(UNKNOWN_LINE_END), 0);
    EXPECT_EQ(log.count(EXCEPTION_LINE_START), 0);
}

// Built on the first call and shared by the parameterised suite and the table check. A newly
// served type needs a row here, or EveryServedTypeHasADispatchRow fails.
const std::vector<KnownCase>& known_cases() {
    static const std::vector<KnownCase> rows{
        KnownCase{"EncoderPositions", serialized(make_request<Korvane::EncoderReadPositionsRequest>())},
        KnownCase{"EncoderVelocities", serialized(make_request<Korvane::EncoderReadVelocitiesRequest>())},
        KnownCase{"IrEnable", serialized(make_request<Korvane::IRSensorsEnableRequest>())},
        KnownCase{"IrDisable", serialized(make_request<Korvane::IRSensorsDisableRequest>())},
        KnownCase{"IrReadAll", serialized(make_request<Korvane::IRSensorsReadAllRequest>())},
        KnownCase{"MotorsSetPower", serialized(power_request(3, 0.0))},
        KnownCase{"MotorsSetSpeed", serialized(speed_request(3, 0.0))},
        // Motions already at their target: only the stop sequence runs.
        KnownCase{"DriveDistanceOfNothing", serialized(drive_distance_request(0.0, 0.2))},
        KnownCase{"TurnOfNothing", serialized(turn_request(0.0, 1.0))},
        KnownCase{"DriveStandingStill", serialized(make_request<Korvane::DriveRequest>())},
        KnownCase{"HealthUpdate", serialized(make_request<Korvane::HealthUpdateRequest>())},
        // Odometry is served: the pose comes back, not the unknown-type failure.
        KnownCase{"OdometryRead", serialized(make_request<Korvane::OdometryReadRequest>())},
    };
    return rows;
}

// Comparing whole sets catches both a served type without a row and a row whose type is not
// served. Duplicates collapse, so one type may have several rows.
TEST(ServedRequestTable, EveryServedTypeHasADispatchRow) {
    std::set<std::string> rows;
    for (const auto& row : known_cases()) {
        rows.insert(row.request_type());
    }
    std::set<std::string> served;
    for (const auto& type : served_requests::types()) {
        served.insert(type.request->full_name());
    }
    EXPECT_EQ(rows, served);
}

TEST(ServedRequestTable, EveryRequestOfTheSchemaIsServedOrListedAsNotServed) {
    // Walks the top-level messages of the schema file that declares Header; messages nested inside
    // others are not visited.
    const auto* file = Korvane::Header::descriptor()->file();
    const std::string suffix = "Request";
    for (int i = 0; i < file->message_type_count(); ++i) {
        const std::string name = file->message_type(i)->full_name();
        // The length test has to come first: the sizes are unsigned, so for a shorter name the
        // subtraction would wrap round and compare would throw std::out_of_range.
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const auto& not_served = served_requests::not_served();
        const bool listed = std::find(not_served.begin(), not_served.end(), name) != not_served.end();
        // Comparing two booleans with NE acts as an exclusive or: served and listed gives true
        // against true and fails, and neither gives false against false and fails as well.
        EXPECT_NE(served_requests::find(name) != nullptr, listed)
            << name << " must be either served or listed as not served, not both or neither";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KnownType, ::testing::ValuesIn(known_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The KnownType row checks parsed fields; this compares the whole reply, so an extra or
// differently encoded field would fail here.
TEST_F(MessageProcessorTest, HealthUpdateGetsExactlyTheDefaultSuccess) {
    const auto response = dispatch(wire::GENERIC_REQUEST_HEALTH_UPDATE);
    EXPECT_EQ(response->SerializeAsString(), wire::GENERIC_RESPONSE_SUCCESS);
}

// ---- the header decides ---------------------------------------------------------------------

TEST_F(MessageProcessorTest, PowerHeaderOverASpeedBodyIsParsedAsAPowerRequest) {
    // Only the header changes afterwards; the element stays encoded as a speed.
    auto request = speed_request(1, 30.0);
    request.mutable_header()->set_message_type(Korvane::MotorsSetPowerRequest::descriptor()->full_name());
    // Drops the frames recorded so far, so that an earlier write to the same register cannot
    // satisfy the search below.
    sim::SimBoard::instance().clear_frames();

    const auto response = dispatch(request.SerializeAsString());
    EXPECT_EQ(response->SerializeAsString(), wire::GENERIC_RESPONSE_SUCCESS);

    // The speed body's element reads as port 1 at power 30: written to the board at once.
    auto& controller = ClosedLoopMotorController::getInstance();
    EXPECT_EQ(controller.control_mode(1), ClosedLoopMotorController::POWER);
    // A speed target still at zero shows that the value 30 did not reach the speed path as well.
    EXPECT_EQ(controller.speed_target(1), 0.0);
    bool duty_written = false;
    for (const auto& frame : sim::SimBoard::instance().frames()) {
        // The register names count motors from 1 while ports count from 0, so port 1 is MOTOR_2.
        duty_written = duty_written || (frame.is_write() && frame.reg() == board::MOTOR_2_PWM_H);
    }
    EXPECT_TRUE(duty_written);
}

TEST_F(MessageProcessorTest, SpeedHeaderOverAPowerBodyIsParsedAsASpeedRequest) {
    auto request = power_request(2, 5.0);
    request.mutable_header()->set_message_type(Korvane::MotorsSetSpeedRequest::descriptor()->full_name());

    const auto response = dispatch(request.SerializeAsString());
    EXPECT_EQ(response->SerializeAsString(), wire::GENERIC_RESPONSE_SUCCESS);
    auto& controller = ClosedLoopMotorController::getInstance();
    EXPECT_EQ(controller.control_mode(2), ClosedLoopMotorController::SPEED);
    // Exact equality is right here: a double crosses the wire bit for bit, and the target is
    // expected to be kept unscaled.
    EXPECT_EQ(controller.speed_target(2), 5.0);
}

TEST_F(MessageProcessorTest, FieldsTheNamedTypeLacksAreIgnored) {
    // A drive body under a speed header: the drive's doubles are no speed elements.
    auto request = make_request<Korvane::DriveRequest>();
    request.set_linear_velocity_m_s(0.5);
    request.set_angular_velocity_rad_s(1.0);
    request.mutable_header()->set_message_type(Korvane::MotorsSetSpeedRequest::descriptor()->full_name());

    // Protobuf sets aside fields whose number or wire type does not fit the named type. The
    // request therefore parses with an empty element list, which counts as success and commands no
    // port.
    const auto response = dispatch(request.SerializeAsString());
    EXPECT_EQ(response->SerializeAsString(), wire::GENERIC_RESPONSE_SUCCESS);
    auto& controller = ClosedLoopMotorController::getInstance();
    for (uint8_t port = 0; port < 4; ++port) {
        EXPECT_EQ(controller.control_mode(port), ClosedLoopMotorController::NONE) << "port " << int(port);
    }
}

// ---- commands that throw --------------------------------------------------------------------

struct ThrowCase {
    const char* name;
    bool speed;  // a speed request rather than a power request
    // The port as sent, before it is narrowed to 8 bits.
    uint32_t wire_port;
};

void PrintTo(const ThrowCase& row, std::ostream* out) {
    *out << row.name;
}

class CommandThrows : public MessageProcessorTest, public ::testing::WithParamInterface<ThrowCase> {};

// Each request holds a good element for port 0, the bad one, then a good one for port 1. Port 0
// must keep its command, since nothing is rolled back, and port 1 must stay untouched, since the
// throw ends the loop.
TEST_P(CommandThrows, IsAnsweredWithTheExceptionTextAndEarlierElementsStayApplied) {
    const auto& c = GetParam();
    std::string bytes;
    std::string type_name;
    if (c.speed) {
        auto request = speed_request(0, 1.0);
        auto* bad = request.add_requests();
        bad->set_port(c.wire_port);
        bad->set_speed(2.0);
        auto* after = request.add_requests();
        after->set_port(1);
        after->set_speed(3.0);
        bytes = request.SerializeAsString();
        type_name = Korvane::MotorsSetSpeedRequest::descriptor()->full_name();
    } else {
        auto request = power_request(0, 10.0);
        auto* bad = request.add_requests();
        bad->set_port(c.wire_port);
        bad->set_power(20.0);
        auto* after = request.add_requests();
        after->set_port(1);
        after->set_power(30.0);
        bytes = request.SerializeAsString();
        type_name = Korvane::MotorsSetPowerRequest::descriptor()->full_name();
    }
    // Uses the same narrowing as the command: 260 becomes 260 - 256 = 4 and gives the text for
    // index 4, while 255 stays 255.
    const std::string what = out_of_range_text(static_cast<uint8_t>(c.wire_port));
    ASSERT_FALSE(what.empty());

    const auto response = dispatch(bytes);
    ASSERT_EQ(response->GetDescriptor()->full_name(), "Korvane.GenericResponse");
    // The cast is valid only because the assertion above has stopped the test for any other
    // message type.
    const auto& generic = static_cast<const Korvane::GenericResponse&>(*response);
    EXPECT_EQ(generic.header().message_type(), "Korvane.GenericResponse");
    EXPECT_FALSE(generic.status().successful());
    EXPECT_EQ(generic.status().error_message(), what);
    // `successful` false is not on the wire: the status holds the text alone.
    ASSERT_LT(what.size(), 120u);
    // Field 1 is the header with its 25 bytes (0x19). Field 2 is the status, whose length covers
    // the text plus two bytes for the inner tag and length: a text of 60 characters gives 0x12,
    // 62, 0x12, 60 and then the text.
    const std::string expected_bytes = wire::bytes({0x0a, 0x19}) + wire::GENERIC_RESPONSE_HEADER +
                                       wire::bytes({0x12, static_cast<unsigned char>(what.size() + 2), 0x12,
                                                    static_cast<unsigned char>(what.size())}) +
                                       what;
    EXPECT_EQ(response->SerializeAsString(), expected_bytes);

    EXPECT_EQ(log.count("Error when processing message with header " + type_name + ": " + what), 1);
    // Counted without type and text, so an exception logged twice in different words would fail.
    EXPECT_EQ(log.count(EXCEPTION_LINE_START), 1);
    EXPECT_EQ(log.count(UNKNOWN_LINE_END), 0);

    auto& controller = ClosedLoopMotorController::getInstance();
    const auto applied = c.speed ? ClosedLoopMotorController::SPEED : ClosedLoopMotorController::POWER;
    EXPECT_EQ(controller.control_mode(0), applied);
    // Holds only while nothing earlier in the process has commanded port 1.
    EXPECT_EQ(controller.control_mode(1), ClosedLoopMotorController::NONE);

    // Ready for the next request.
    EXPECT_EQ(dispatch(wire::GENERIC_REQUEST_HEALTH_UPDATE)->SerializeAsString(), wire::GENERIC_RESPONSE_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandThrows,
                         ::testing::Values(ThrowCase{"PowerPortFour", false, 4}, ThrowCase{"SpeedPortFour", true, 4},
                                           // The wire port is narrowed to its low 8 bits before the bounds test.
                                           ThrowCase{"PowerPort260", false, 260}, ThrowCase{"SpeedPort255", true, 255}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
