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
#include "ServedRequests.h"
#include "communication/MessageBuilder.h"
#include "logEscape.h"

namespace {

// One handler per row of the served-request table, chosen by the type of its request and
// bound by the compiler to return that row's response. Requests that carry nothing but their
// header are not parsed beyond it.
template <typename Request>
struct Handler;

template <>
struct Handler<Korvane::EncoderReadPositionsRequest> {
    static Korvane::EncoderReadPositionsResponse* handle(const std::string&) {
        return MessageBuilder::encoder_read_positions_response(Encoders::getInstance().get_positions());
    }
};

template <>
struct Handler<Korvane::EncoderReadVelocitiesRequest> {
    static Korvane::EncoderReadVelocitiesResponse* handle(const std::string&) {
        return MessageBuilder::encoder_read_velocities_response(Encoders::getInstance().get_velocities_rad_s());
    }
};

template <>
struct Handler<Korvane::IRSensorsEnableRequest> {
    static Korvane::GenericResponse* handle(const std::string&) {
        IRSensors::enable();
        return MessageBuilder::default_successful_generic_response();
    }
};

template <>
struct Handler<Korvane::IRSensorsDisableRequest> {
    static Korvane::GenericResponse* handle(const std::string&) {
        IRSensors::disable();
        return MessageBuilder::default_successful_generic_response();
    }
};

template <>
struct Handler<Korvane::IRSensorsReadAllRequest> {
    static Korvane::IRSensorsReadAllResponse* handle(const std::string&) {
        return MessageBuilder::ir_sensors_read_all_response(IRSensors::getInstance().read());
    }
};

// The parse's result is not checked, on purpose: clients send header-only requests and bodies
// of an older revision of the schema, and rely on a field that did not arrive reading as zero.
template <typename Request>
Request parse_as(const std::string& serialized) {
    Request request;
    request.ParseFromString(serialized);
    return request;
}

template <>
struct Handler<Korvane::MotorsSetPowerRequest> {
    static Korvane::GenericResponse* handle(const std::string& serialized) {
        const auto request = parse_as<Korvane::MotorsSetPowerRequest>(serialized);
        // A port is its low 8 bits (259 is port 3): clients have always been answered so, and the
        // controller refuses what is then out of range.
        for (const auto& element : request.requests()) {
            ClosedLoopMotorController::getInstance().set_power(static_cast<uint8_t>(element.port()), element.power());
        }
        return MessageBuilder::default_successful_generic_response();
    }
};

template <>
struct Handler<Korvane::MotorsSetSpeedRequest> {
    static Korvane::GenericResponse* handle(const std::string& serialized) {
        const auto request = parse_as<Korvane::MotorsSetSpeedRequest>(serialized);
        for (const auto& element : request.requests()) {
            ClosedLoopMotorController::getInstance().set_speed(static_cast<uint8_t>(element.port()), element.speed());
        }
        return MessageBuilder::default_successful_generic_response();
    }
};

template <>
struct Handler<Korvane::DriveDistanceRequest> {
    static Korvane::GenericResponse* handle(const std::string& serialized) {
        const auto request = parse_as<Korvane::DriveDistanceRequest>(serialized);
        GoToController::drive_distance(request.distance_m(), request.velocity_m_s());
        return MessageBuilder::default_successful_generic_response();
    }
};

template <>
struct Handler<Korvane::TurnDegreesRequest> {
    static Korvane::GenericResponse* handle(const std::string& serialized) {
        const auto request = parse_as<Korvane::TurnDegreesRequest>(serialized);
        GoToController::turn_degrees(request.angle_degrees(), request.velocity_rad_s());
        return MessageBuilder::default_successful_generic_response();
    }
};

template <>
struct Handler<Korvane::DriveRequest> {
    static Korvane::GenericResponse* handle(const std::string& serialized) {
        const auto request = parse_as<Korvane::DriveRequest>(serialized);
        GoToController::diff_drive_inverse_kinematics(request.linear_velocity_m_s(), request.angular_velocity_rad_s());
        return MessageBuilder::default_successful_generic_response();
    }
};

template <>
struct Handler<Korvane::HealthUpdateRequest> {
    static Korvane::GenericResponse* handle(const std::string& serialized) {
        parse_as<Korvane::HealthUpdateRequest>(serialized);
        HealthChecker::getInstance().update();
        return MessageBuilder::default_successful_generic_response();
    }
};

template <>
struct Handler<Korvane::OdometryReadRequest> {
    static Korvane::OdometryReadResponse* handle(const std::string&) {
        return MessageBuilder::odometry_read_response(OdometryController::getInstance().get());
    }
};

// The row named `type_name` answers; rows are tried in the table's order.
google::protobuf::Message* serve(const std::string& type_name, const std::string& serialized) {
    google::protobuf::Message* response = nullptr;
    served_requests::for_each([&](auto row) {
        using Row = decltype(row);
        using Request = typename Row::RequestType;
        if (response == nullptr && type_name == Request::descriptor()->full_name()) {
            typename Row::ResponseType* answer = Handler<Request>::handle(serialized);
            response = answer;
        }
    });
    return response;
}

}  // namespace

google::protobuf::Message* MessageProcessor::process_message(const std::string& serializedMessage) {
    // The header alone chooses the branch, and a body of another type is read as the named one:
    // that is what clients of this protocol have always been answered, so it stays.
    Korvane::GenericRequest message;
    message.ParseFromString(serializedMessage);
    const std::string messageTypeName = message.header().message_type();

    try {
        if (auto* response = serve(messageTypeName, serializedMessage)) {
            return response;
        }
    } catch (const std::exception& exception) {
        spdlog::error("Error when processing message with header {}: {}", logEscape::escaped(messageTypeName),
                      exception.what());
        return MessageBuilder::generic_response(false, exception.what());
    }

    spdlog::error("Message {} unknown!", logEscape::escaped(messageTypeName));
    return MessageBuilder::generic_response(false, "Header.message_type unknown");
}
