#include "communication/MessageProcessor.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "ClosedLoopMotorController.h"
#include "Encoders.h"
#include "GoToController.h"
#include "HealthChecker.h"
#include "IRSensors.h"
#include "Korvane.pb.h"
#include "OdometryController.h"
#include "communication/MessageBuilder.h"
#include "logEscape.h"

namespace {

template <typename Request>
bool is_type(const std::string& name) {
    return name == Request::GetDescriptor()->full_name();
}

template <typename Request>
Request parse_as(const std::string& serializedMessage) {
    Request request;
    request.ParseFromString(serializedMessage);
    return request;
}

}  // namespace

google::protobuf::Message* MessageProcessor::process_message(const std::string& serializedMessage) {
    Korvane::GenericRequest message;
    message.ParseFromString(serializedMessage);
    const std::string messageTypeName = message.header().message_type();

    try {
        if (is_type<Korvane::EncoderReadPositionsRequest>(messageTypeName)) {
            return MessageBuilder::encoder_read_positions_response(Encoders::getInstance().get_positions());
        }
        if (is_type<Korvane::EncoderReadVelocitiesRequest>(messageTypeName)) {
            return MessageBuilder::encoder_read_velocities_response(Encoders::getInstance().get_velocities_rad_s());
        }
        if (is_type<Korvane::IRSensorsEnableRequest>(messageTypeName)) {
            IRSensors::enable();
            return MessageBuilder::default_successful_generic_response();
        }
        if (is_type<Korvane::IRSensorsDisableRequest>(messageTypeName)) {
            IRSensors::disable();
            return MessageBuilder::default_successful_generic_response();
        }
        if (is_type<Korvane::IRSensorsReadAllRequest>(messageTypeName)) {
            return MessageBuilder::ir_sensors_read_all_response(IRSensors::getInstance().read());
        }
        if (is_type<Korvane::MotorsSetPowerRequest>(messageTypeName)) {
            const auto request = parse_as<Korvane::MotorsSetPowerRequest>(serializedMessage);
            for (const auto& element : request.requests()) {
                ClosedLoopMotorController::getInstance().set_power(static_cast<uint8_t>(element.port()),
                                                                   element.power());
            }
            return MessageBuilder::default_successful_generic_response();
        }
        if (is_type<Korvane::MotorsSetSpeedRequest>(messageTypeName)) {
            const auto request = parse_as<Korvane::MotorsSetSpeedRequest>(serializedMessage);
            for (const auto& element : request.requests()) {
                ClosedLoopMotorController::getInstance().set_speed(static_cast<uint8_t>(element.port()),
                                                                   element.speed());
            }
            return MessageBuilder::default_successful_generic_response();
        }
        if (is_type<Korvane::DriveDistanceRequest>(messageTypeName)) {
            const auto request = parse_as<Korvane::DriveDistanceRequest>(serializedMessage);
            GoToController::drive_distance(request.distance_m(), request.velocity_m_s());
            return MessageBuilder::default_successful_generic_response();
        }
        if (is_type<Korvane::TurnDegreesRequest>(messageTypeName)) {
            const auto request = parse_as<Korvane::TurnDegreesRequest>(serializedMessage);
            GoToController::turn_degrees(request.angle_degrees(), request.velocity_rad_s());
            return MessageBuilder::default_successful_generic_response();
        }
        if (is_type<Korvane::DriveRequest>(messageTypeName)) {
            const auto request = parse_as<Korvane::DriveRequest>(serializedMessage);
            GoToController::diff_drive_inverse_kinematics(request.linear_velocity_m_s(),
                                                          request.angular_velocity_rad_s());
            return MessageBuilder::default_successful_generic_response();
        }
        if (is_type<Korvane::HealthUpdateRequest>(messageTypeName)) {
            parse_as<Korvane::HealthUpdateRequest>(serializedMessage);
            HealthChecker::getInstance().update();
            return MessageBuilder::default_successful_generic_response();
        }
        if (is_type<Korvane::OdometryReadRequest>(messageTypeName)) {
            return MessageBuilder::odometry_read_response(OdometryController::getInstance().get());
        }
    } catch (const std::exception& exception) {
        spdlog::error("Error when processing message with header {}: {}", logEscape::escaped(messageTypeName),
                      exception.what());
        return MessageBuilder::generic_response(false, exception.what());
    }

    spdlog::error("Message {} unknown!", logEscape::escaped(messageTypeName));
    return MessageBuilder::generic_response(false, "Header.message_type unknown");
}
