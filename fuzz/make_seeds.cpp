// Writes the fuzz targets' starting corpora under the directory given as the only argument:
//   process_message_fuzz/  one valid request of every type, serialized
//   unix_stream_fuzz/      the same as frames, alone, back to back, and ended by a 0 byte
//   spi_reply_fuzz/        one step per operation with a well-formed reply, a wrong checksum
//                          and a wrong echo
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "BoardReplies.h"
#include "FramedConnection.h"
#include "Korvane.pb.h"

namespace {

template <typename T>
T with_header() {
    T request;
    request.mutable_header()->set_message_type(T::descriptor()->full_name());
    return request;
}

std::vector<std::pair<std::string, std::string>> requests() {
    std::vector<std::pair<std::string, std::string>> result;
    auto add = [&result](const google::protobuf::Message& message) {
        result.emplace_back(message.GetDescriptor()->name(), message.SerializeAsString());
    };
    add(with_header<Korvane::EncoderReadPositionsRequest>());
    add(with_header<Korvane::EncoderReadVelocitiesRequest>());
    add(with_header<Korvane::IRSensorsEnableRequest>());
    add(with_header<Korvane::IRSensorsDisableRequest>());
    add(with_header<Korvane::IRSensorsReadAllRequest>());
    add(with_header<Korvane::OdometryReadRequest>());
    add(with_header<Korvane::HealthUpdateRequest>());

    auto power = with_header<Korvane::MotorsSetPowerRequest>();
    auto speed = with_header<Korvane::MotorsSetSpeedRequest>();
    for (uint32_t port = 0; port < 4; ++port) {
        auto* p = power.add_requests();
        p->set_port(port);
        p->set_power(-50.0 + 25.0 * port);
        auto* s = speed.add_requests();
        s->set_port(port);
        s->set_speed(3.0 - 2.0 * port);
    }
    add(power);
    add(speed);

    auto distance = with_header<Korvane::DriveDistanceRequest>();
    distance.set_distance_m(0.2);
    distance.set_velocity_m_s(0.1);
    add(distance);
    auto turn = with_header<Korvane::TurnDegreesRequest>();
    turn.set_angle_degrees(90.0);
    turn.set_velocity_rad_s(1.5);
    add(turn);
    auto drive = with_header<Korvane::DriveRequest>();
    drive.set_linear_velocity_m_s(0.1);
    drive.set_angular_velocity_rad_s(0.5);
    add(drive);
    return result;
}

using korvane_client::frame_of;

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// One spi_reply_fuzz step: operation, register, length byte, then the board's 20 reply bytes
// as the protocol requires them (echo at 1, values from 2, checksum at length+3).
std::string spi_step(uint8_t operation, uint8_t reg, uint8_t length, const std::vector<uint8_t>& values, int fault) {
    korvane_harness::Frame reply{};
    reply[0] = operation == 3 ? 1 : 0;
    reply[1] = reg;
    for (size_t i = 0; i < values.size() && i < 17; ++i) {
        reply[2 + i] = values[i];
    }
    if (operation != 3) {
        reply[length + 3] = korvane_harness::reply_checksum(reply, length);
        if (fault == 1) {
            reply[length + 3] = static_cast<uint8_t>(reply[length + 3] + 1);
        }
    }
    if (fault == 2) {
        reply[1] = static_cast<uint8_t>(reply[1] ^ 0x80);
    }
    std::string step;
    step.push_back(static_cast<char>(operation));
    step.push_back(static_cast<char>(reg));
    // The target maps the length byte onto 1 .. 16 (reads) or 1 .. 17 (writes).
    step.push_back(static_cast<char>(length - 1));
    step.append(reinterpret_cast<const char*>(reply.data()), reply.size());
    return step;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    for (const char* target : {"process_message_fuzz", "unix_stream_fuzz", "spi_reply_fuzz"}) {
        ::mkdir((root + "/" + target).c_str(), 0755);
    }

    const auto all = requests();
    std::string stream_of_all;
    for (const auto& [name, body] : all) {
        write_file(root + "/process_message_fuzz/" + name, body);
        write_file(root + "/unix_stream_fuzz/" + name, frame_of(body));
        stream_of_all += frame_of(body);
    }
    write_file(root + "/unix_stream_fuzz/all_back_to_back", stream_of_all);
    write_file(root + "/unix_stream_fuzz/ended_by_zero_length",
               frame_of(all.front().second) + std::string(1, '\0') + frame_of(all.back().second));
    write_file(root + "/unix_stream_fuzz/truncated", frame_of(all.front().second).substr(0, 10));

    // Operations as the target numbers them: 0 version, 1 read_array, 2 read, 3 write_array,
    // 4 IR sensors, 5 encoder positions, 6 velocities in ticks/s, 7 velocities in rad/s.
    struct Operation {
        uint8_t number;
        uint8_t reg;
        uint8_t length;
    };
    const Operation operations[] = {{0, 1, 4},   {1, 10, 16}, {2, 30, 2},  {3, 64, 5},
                                    {4, 54, 10}, {5, 10, 16}, {6, 133, 8}, {7, 133, 8}};
    const std::vector<uint8_t> values{0x00, 0x00, 0x01, 0x2c, 0xff, 0xff, 0xfe, 0x0c,
                                      0x00, 0x10, 0x80, 0x00, 0x7f, 0xff, 0x00, 0x01};
    std::string all_steps;
    for (const auto& operation : operations) {
        for (int fault = 0; fault < 3; ++fault) {
            const std::string step = spi_step(operation.number, operation.reg, operation.length, values, fault);
            write_file(
                root + "/spi_reply_fuzz/op" + std::to_string(operation.number) + "_fault" + std::to_string(fault),
                step);
            if (fault == 0) {
                all_steps += step;
            }
        }
    }
    write_file(root + "/spi_reply_fuzz/every_operation", all_steps);
    return 0;
}
