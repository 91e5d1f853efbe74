#pragma once

#include <array>
#include <string>

#include "Korvane.pb.h"
#include "Odometry.h"

/// Builds every response the daemon sends. Each function returns a new message that the
/// caller owns; header and status are attached with set_allocated_*, so deleting the
/// response frees everything. The header always names the response's own type.
class MessageBuilder {
public:
    static Korvane::Header* header(const std::string& message_type);
    static Korvane::Status* status(bool successful, const std::string& error_message);
    static Korvane::GenericResponse* generic_response(bool successful, const std::string& error_message);
    static Korvane::Status* default_successful_status();
    static Korvane::GenericResponse* default_successful_generic_response();
    static Korvane::EncoderReadPositionsResponse* encoder_read_positions_response(std::array<int, 4> positions);
    static Korvane::EncoderReadVelocitiesResponse* encoder_read_velocities_response(std::array<double, 4> velocities);
    static Korvane::IRSensorsReadAllResponse* ir_sensors_read_all_response(std::array<unsigned short, 5> data);
    static Korvane::OdometryReadResponse* odometry_read_response(const Odometry& odometry);

private:
    MessageBuilder() = delete;
};
