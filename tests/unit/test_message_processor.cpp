#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ClosedLoopMotorController.h"
#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "SimBoard.h"
#include "WireVectors.h"
#include "communication/MessageProcessor.h"
#include "spi.h"

using korvane_test::LogCapture;
using korvane_test::make_request;

namespace {

const char* const UNKNOWN_LINE_END = "unknown!";
const char* const EXCEPTION_LINE_START = "Error when processing message with header";

std::unique_ptr<google::protobuf::Message> dispatch(const std::string& bytes) {
    return std::unique_ptr<google::protobuf::Message>(MessageProcessor::process_message(bytes));
}

std::string request_named(const std::string& type_name) {
    Korvane::GenericRequest request;
    request.mutable_header()->set_message_type(type_name);
    return request.SerializeAsString();
}

// The text std::array::at gives for an index, as the motor controller's bounds test raises it.
std::string out_of_range_text(uint8_t port) {
    try {
        std::array<int, 4>{}.at(port);
    } catch (const std::out_of_range& error) {
        return error.what();
    }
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
    std::string logged_name;
};

void PrintTo(const UnknownCase& row, std::ostream* out) {
    *out << row.name;
}

class UnknownType : public MessageProcessorTest, public ::testing::WithParamInterface<UnknownCase> {};

TEST_P(UnknownType, IsAnsweredWithTheUnknownTypeFailureAndOneLogLine) {
    const auto& c = GetParam();
    const auto response = dispatch(c.bytes);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->GetDescriptor()->full_name(), "Korvane.GenericResponse");
    EXPECT_EQ(response->SerializeAsString(), wire::GENERIC_RESPONSE_UNKNOWN_TYPE);
    EXPECT_EQ(log.count("Message " + c.logged_name + " unknown!"), 1);
    EXPECT_EQ(log.count(UNKNOWN_LINE_END), 1);
    EXPECT_EQ(log.count(EXCEPTION_LINE_START), 0);
}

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
    std::string response_type;
};

void PrintTo(const KnownCase& row, std::ostream* out) {
    *out << row.name;
}

class KnownType : public MessageProcessorTest, public ::testing::WithParamInterface<KnownCase> {};

template <typename Message>
std::string serialized(const Message& message) {
    return message.SerializeAsString();
}

Korvane::MotorsSetPowerRequest power_request(uint32_t port, double power) {
    auto request = make_request<Korvane::MotorsSetPowerRequest>();
    auto* element = request.add_requests();
    element->set_port(port);
    element->set_power(power);
    return request;
}

Korvane::MotorsSetSpeedRequest speed_request(uint32_t port, double speed) {
    auto request = make_request<Korvane::MotorsSetSpeedRequest>();
    auto* element = request.add_requests();
    element->set_port(port);
    element->set_speed(speed);
    return request;
}

TEST_P(KnownType, IsAnsweredSuccessfullyWithItsResponseType) {
    const auto& c = GetParam();
    const auto response = dispatch(c.bytes);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->GetDescriptor()->full_name(), c.response_type);

    // Every response starts with a header naming its own type and a status.
    Korvane::GenericResponse common;
    ASSERT_TRUE(common.ParseFromString(response->SerializeAsString()));
    EXPECT_EQ(common.header().message_type(), c.response_type);
    EXPECT_TRUE(common.status().successful());
    EXPECT_EQ(common.status().error_message(), "");
    EXPECT_EQ(log.count(UNKNOWN_LINE_END), 0);
    EXPECT_EQ(log.count(EXCEPTION_LINE_START), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KnownType,
    ::testing::Values(
        KnownCase{"EncoderPositions", serialized(make_request<Korvane::EncoderReadPositionsRequest>()),
                  "Korvane.EncoderReadPositionsResponse"},
        KnownCase{"EncoderVelocities", serialized(make_request<Korvane::EncoderReadVelocitiesRequest>()),
                  "Korvane.EncoderReadVelocitiesResponse"},
        KnownCase{"IrEnable", serialized(make_request<Korvane::IRSensorsEnableRequest>()), "Korvane.GenericResponse"},
        KnownCase{"IrDisable", serialized(make_request<Korvane::IRSensorsDisableRequest>()), "Korvane.GenericResponse"},
        KnownCase{"IrReadAll", serialized(make_request<Korvane::IRSensorsReadAllRequest>()),
                  "Korvane.IRSensorsReadAllResponse"},
        KnownCase{"MotorsSetPower", serialized(power_request(3, 0.0)), "Korvane.GenericResponse"},
        KnownCase{"MotorsSetSpeed", serialized(speed_request(3, 0.0)), "Korvane.GenericResponse"},
        KnownCase{"DriveStandingStill", serialized(make_request<Korvane::DriveRequest>()), "Korvane.GenericResponse"},
        KnownCase{"HealthUpdate", serialized(make_request<Korvane::HealthUpdateRequest>()), "Korvane.GenericResponse"},
        // Odometry is served: the pose comes back, not the unknown-type failure.
        KnownCase{"OdometryRead", serialized(make_request<Korvane::OdometryReadRequest>()),
                  "Korvane.OdometryReadResponse"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageProcessorTest, HealthUpdateGetsExactlyTheDefaultSuccess) {
    const auto response = dispatch(wire::GENERIC_REQUEST_HEALTH_UPDATE);
    EXPECT_EQ(response->SerializeAsString(), wire::GENERIC_RESPONSE_SUCCESS);
}

// ---- the header decides ---------------------------------------------------------------------

TEST_F(MessageProcessorTest, PowerHeaderOverASpeedBodyIsParsedAsAPowerRequest) {
    auto request = speed_request(1, 30.0);
    request.mutable_header()->set_message_type(Korvane::MotorsSetPowerRequest::descriptor()->full_name());
    sim::SimBoard::instance().clear_frames();

    const auto response = dispatch(request.SerializeAsString());
    EXPECT_EQ(response->SerializeAsString(), wire::GENERIC_RESPONSE_SUCCESS);

    // The speed body's element reads as port 1 at power 30: written to the board at once.
    auto& controller = ClosedLoopMotorController::getInstance();
    EXPECT_EQ(controller.control_mode(1), ClosedLoopMotorController::POWER);
    EXPECT_EQ(controller.speed_target(1), 0.0);
    bool duty_written = false;
    for (const auto& frame : sim::SimBoard::instance().frames()) {
        duty_written = duty_written || (frame.is_write() && frame.reg() == Spi::MOTOR_2_PWM_H);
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
    EXPECT_EQ(controller.speed_target(2), 5.0);
}

TEST_F(MessageProcessorTest, FieldsTheNamedTypeLacksAreIgnored) {
    // A drive body under a speed header: the drive's doubles are no speed elements.
    auto request = make_request<Korvane::DriveRequest>();
    request.set_linear_velocity_m_s(0.5);
    request.set_angular_velocity_rad_s(1.0);
    request.mutable_header()->set_message_type(Korvane::MotorsSetSpeedRequest::descriptor()->full_name());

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
    uint32_t wire_port;
};

void PrintTo(const ThrowCase& row, std::ostream* out) {
    *out << row.name;
}

class CommandThrows : public MessageProcessorTest, public ::testing::WithParamInterface<ThrowCase> {};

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
    const std::string what = out_of_range_text(static_cast<uint8_t>(c.wire_port));
    ASSERT_FALSE(what.empty());

    const auto response = dispatch(bytes);
    ASSERT_EQ(response->GetDescriptor()->full_name(), "Korvane.GenericResponse");
    const auto& generic = static_cast<const Korvane::GenericResponse&>(*response);
    EXPECT_EQ(generic.header().message_type(), "Korvane.GenericResponse");
    EXPECT_FALSE(generic.status().successful());
    EXPECT_EQ(generic.status().error_message(), what);
    // `successful` false is not on the wire: the status holds the text alone.
    ASSERT_LT(what.size(), 120u);
    const std::string expected_bytes = wire::bytes({0x0a, 0x19}) + wire::GENERIC_RESPONSE_HEADER +
                                       wire::bytes({0x12, static_cast<unsigned char>(what.size() + 2), 0x12,
                                                    static_cast<unsigned char>(what.size())}) +
                                       what;
    EXPECT_EQ(response->SerializeAsString(), expected_bytes);

    EXPECT_EQ(log.count("Error when processing message with header " + type_name + ": " + what), 1);
    EXPECT_EQ(log.count(EXCEPTION_LINE_START), 1);
    EXPECT_EQ(log.count(UNKNOWN_LINE_END), 0);

    auto& controller = ClosedLoopMotorController::getInstance();
    const auto applied = c.speed ? ClosedLoopMotorController::SPEED : ClosedLoopMotorController::POWER;
    EXPECT_EQ(controller.control_mode(0), applied);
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
