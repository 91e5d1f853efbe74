/*
 * Builds the protobuf answers on the heap and hands each to the caller as a raw pointer, which the
 * caller must delete. Every response gets a header naming its own type and a status, and the
 * reading responses then add their values. The header and status builders serve the others, which
 * pass the results on to the response.
 */
#include "communication/MessageBuilder.h"

Korvane::Header* MessageBuilder::header(const std::string& message_type) {
    auto* result = new Korvane::Header();
    result->set_message_type(message_type);
    return result;
}

Korvane::Status* MessageBuilder::status(bool successful, const std::string& error_message) {
    auto* result = new Korvane::Status();
    result->set_successful(successful);
    result->set_error_message(error_message);
    return result;
}

Korvane::GenericResponse* MessageBuilder::generic_response(bool successful, const std::string& error_message) {
    auto* response = new Korvane::GenericResponse();
    // The response takes ownership of the header and the status, so deleting it frees all three;
    // neither may be deleted or attached elsewhere. The name comes from the descriptor, so it
    // includes the package and follows a rename in the schema.
    response->set_allocated_header(header(Korvane::GenericResponse::descriptor()->full_name()));
    response->set_allocated_status(status(successful, error_message));
    return response;
}

Korvane::Status* MessageBuilder::default_successful_status() {
    return status(true, "");
}

Korvane::GenericResponse* MessageBuilder::default_successful_generic_response() {
    return generic_response(true, "");
}

Korvane::EncoderReadPositionsResponse* MessageBuilder::encoder_read_positions_response(std::array<int, 4> positions) {
    auto* response = new Korvane::EncoderReadPositionsResponse();
    response->set_allocated_header(header(Korvane::EncoderReadPositionsResponse::descriptor()->full_name()));
    response->set_allocated_status(default_successful_status());
    // Appended in array order, so an index in the answer is the same index in the array.
    for (int position : positions) {
        response->add_positions(position);
    }
    return response;
}

Korvane::EncoderReadVelocitiesResponse* MessageBuilder::encoder_read_velocities_response(
    std::array<double, 4> velocities) {
    auto* response = new Korvane::EncoderReadVelocitiesResponse();
    response->set_allocated_header(header(Korvane::EncoderReadVelocitiesResponse::descriptor()->full_name()));
    response->set_allocated_status(default_successful_status());
    for (double velocity : velocities) {
        response->add_velocities(velocity);
    }
    return response;
}

Korvane::IRSensorsReadAllResponse* MessageBuilder::ir_sensors_read_all_response(std::array<unsigned short, 5> data) {
    auto* response = new Korvane::IRSensorsReadAllResponse();
    response->set_allocated_header(header(Korvane::IRSensorsReadAllResponse::descriptor()->full_name()));
    response->set_allocated_status(default_successful_status());
    for (unsigned short value : data) {
        // Protobuf has no 16-bit field type; widening an unsigned value keeps 0 to 65535
        // unchanged.
        response->add_data(static_cast<uint32_t>(value));
    }
    return response;
}

Korvane::OdometryReadResponse* MessageBuilder::odometry_read_response(const Odometry& odometry) {
    auto* response = new Korvane::OdometryReadResponse();
    response->set_allocated_header(header(Korvane::OdometryReadResponse::descriptor()->full_name()));
    response->set_allocated_status(default_successful_status());
    // The pose is copied as the getters return it, with no change of unit or range.
    response->set_x_position(odometry.get_x_position());
    response->set_y_position(odometry.get_y_position());
    response->set_orientation(odometry.get_angular_orientation());
    return response;
}
