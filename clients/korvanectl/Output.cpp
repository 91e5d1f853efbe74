/*
 * Turns the daemon's response bytes into a typed message and that message into text.
 * decode_response is the gate: it checks status and type name before it builds the object of the
 * generated class. to_text then tells the data responses apart by that class, and to_line reshapes
 * what to_text gives, while to_json works on any message through its schema.
 */
#include "Output.h"

#include <cmath>
#include <cstdio>

#include <google/protobuf/util/json_util.h>

namespace korvanectl {

namespace {

// snprintf cuts a result longer than 63 characters rather than writing past the buffer.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), pattern, value);
    return text;
}

}  // namespace

std::unique_ptr<google::protobuf::Message> decode_response(const std::string& body,
                                                           const google::protobuf::Descriptor* type) {
    // The body is parsed twice: here for the status and header alone, and below as the concrete
    // type. Fields that GenericResponse does not know do not make this first parse fail.
    Korvane::GenericResponse generic;
    if (!generic.ParseFromString(body)) {
        throw ProtocolError("the daemon sent a response that does not decode");
    }
    // The status is tested before the type name, so a refusal reaches the caller as RequestFailed
    // whatever type it names.
    if (!generic.status().successful()) {
        throw RequestFailed(generic);
    }
    const std::string& sent_type = generic.header().message_type();
    if (sent_type != type->full_name()) {
        throw ProtocolError("expected " + type->full_name() + " but the daemon sent '" + sent_type + "'");
    }
    // The factory owns the prototype; New() makes a separate object that the caller owns. It is of
    // the generated class, which the dynamic_casts in to_text depend on.
    std::unique_ptr<google::protobuf::Message> response(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
    response->ParseFromString(body);
    return response;
}

std::string to_json(const google::protobuf::Message& message) {
    google::protobuf::util::JsonPrintOptions options;
    // Scripts should not have to know that proto3 leaves zeros and false off the wire.
    options.always_print_primitive_fields = true;
    options.preserve_proto_field_names = true;
    std::string json;
    const auto status = google::protobuf::util::MessageToJsonString(message, &json, options);
    if (!status.ok()) {
        throw ProtocolError("cannot print the response as JSON: " + status.ToString());
    }
    return json;
}

// The port and sensor numbers are positions in the repeated fields. A message of a type not listed
// here gives an empty string.
std::string to_text(const google::protobuf::Message& message) {
    std::string text;
    if (auto positions = dynamic_cast<const Korvane::EncoderReadPositionsResponse*>(&message)) {
        for (int port = 0; port < positions->positions_size(); ++port) {
            text += "port " + std::to_string(port) + ": " + std::to_string(positions->positions(port)) + " ticks\n";
        }
    } else if (auto velocities = dynamic_cast<const Korvane::EncoderReadVelocitiesResponse*>(&message)) {
        for (int port = 0; port < velocities->velocities_size(); ++port) {
            text += "port " + std::to_string(port) + ": " + format("%.3f", velocities->velocities(port)) + " rad/s\n";
        }
    } else if (auto ir = dynamic_cast<const Korvane::IRSensorsReadAllResponse*>(&message)) {
        for (int sensor = 0; sensor < ir->data_size(); ++sensor) {
            text += "sensor " + std::to_string(sensor) + ": " + std::to_string(ir->data(sensor)) + "\n";
        }
    } else if (auto odometry = dynamic_cast<const Korvane::OdometryReadResponse*>(&message)) {
        text += "x: " + format("%.4f", odometry->x_position()) + " m\n";
        text += "y: " + format("%.4f", odometry->y_position()) + " m\n";
        // The angle is shown in both units: 1.5708 rad is followed by 90.0 degrees.
        text += "orientation: " + format("%.4f", odometry->orientation()) + " rad (" +
                format("%.1f", odometry->orientation() * 180.0 / M_PI) + " degrees)\n";
    }
    return text;
}

std::string to_line(const google::protobuf::Message& message) {
    std::string line = to_text(message);
    // The last newline goes first, or the line would end in a stray ", ". "port 0: 5 ticks\nport
    // 1: 7 ticks\n" becomes "port 0: 5 ticks, port 1: 7 ticks".
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    for (size_t newline = line.find('\n'); newline != std::string::npos; newline = line.find('\n', newline)) {
        line.replace(newline, 1, ", ");
    }
    return line;
}

}  // namespace korvanectl
