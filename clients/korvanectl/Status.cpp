/*
 * Probes the daemon over both transports, then reads the robot's state over the first one that
 * answered and prints it all as text or JSON. run_status drives the steps: check fills one
 * TransportCheck per transport, read_robot gathers a Reading, and one of the two printers takes
 * both. The printers get a null Reading when neither transport answered, and then report the
 * transports alone. Printing starts only after the last request is done.
 */
#include "Status.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "Commands.h"
#include "ExitStatus.h"
#include "Interrupts.h"
#include "Korvane.pb.h"
#include "Output.h"

namespace korvanectl {

namespace {

using Clock = std::chrono::steady_clock;

// Between the two reads of the counts that tell a moving port from one at rest: a wheel turning
// at a tenth of a radian per second still moves the count in this time.
constexpr long MOTION_SAMPLE_MS = 250;

// The outcome of one probe. round_trip_ms is set only if the probe was answered, and the printers
// go by it; failure holds the reason otherwise.
struct TransportCheck {
    std::string name;
    Endpoint endpoint;
    std::optional<double> round_trip_ms;
    std::string failure;
};

// Sends the named command without arguments and returns its response as a Response. The result is
// a copy, since the decoded message is freed on return. Response must be the type the command's
// table entry names: the cast to a reference throws std::bad_cast on a mismatch.
template <typename Response>
Response read(Connection& connection, const std::string& command_name) {
    const Command& command = *find_command(command_name);
    const auto response = decode_response(connection.call(*command.build_request({})), command.response_type());
    return dynamic_cast<const Response&>(*response);
}

// One odometry read, connection included: it changes nothing on the robot, unlike a health
// update, which would arm the watchdog.
TransportCheck check(const std::string& name, const Endpoint& endpoint, std::chrono::milliseconds timeout) {
    TransportCheck result{name, endpoint, std::nullopt, ""};
    try {
        Connection connection(endpoint);
        connection.set_timeout(timeout);
        connection.set_one_request_per_connection(true);
        // The measured time takes in building the request and decoding the answer as well as the
        // exchange itself.
        const auto started = Clock::now();
        read<Korvane::OdometryReadResponse>(connection, "odometry");
        result.round_trip_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    } catch (const TimedOut&) {
        result.failure = "no answer within the timeout; another client may hold it";
    } catch (const std::exception& error) {
        // The error is kept as text rather than passed on, so one dead transport does not keep
        // run_status from probing the other.
        result.failure = error.what();
    }
    return result;
}

// One snapshot of the robot. The counts are there twice because motion is judged by the difference
// between them; the other responses are read once.
struct Reading {
    Korvane::EncoderReadPositionsResponse first_positions;
    Korvane::EncoderReadPositionsResponse second_positions;
    Korvane::EncoderReadVelocitiesResponse velocities;
    Korvane::IRSensorsReadAllResponse ir;
    Korvane::OdometryReadResponse odometry;
};

// Reads everything over a single transport. Errors are not caught here: a request that fails ends
// the whole reading, so a Reading that is returned has all five responses.
Reading read_robot(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
    Connection connection(endpoint);
    connection.set_timeout(timeout);
    // Lets go of the local socket while it waits between the two reads of the counts.
    connection.set_one_request_per_connection(true);
    Reading reading;
    reading.first_positions = read<Korvane::EncoderReadPositionsResponse>(connection, "positions");
    reading.velocities = read<Korvane::EncoderReadVelocitiesResponse>(connection, "velocities");
    reading.ir = read<Korvane::IRSensorsReadAllResponse>(connection, "ir read");
    reading.odometry = read<Korvane::OdometryReadResponse>(connection, "odometry");
    // The pause follows the other reads, so the two reads of the counts lie at least 250 ms apart.
    // A signal during it throws, and no half-filled Reading gets out.
    if (!pause_unless_interrupted(MOTION_SAMPLE_MS)) {
        throw Interrupted();
    }
    reading.second_positions = read<Korvane::EncoderReadPositionsResponse>(connection, "positions");
    return reading;
}

std::string transport_label(const TransportCheck& check) {
    return check.endpoint.tcp ? "TCP " + check.endpoint.describe() : "local socket " + check.endpoint.describe();
}

// Prints one line per transport, then, if there is a reading, one per port and the sensor and
// odometry lines.
void print_text(const std::vector<TransportCheck>& checks, const Reading* reading) {
    for (const auto& check : checks) {
        if (check.round_trip_ms) {
            std::printf("%s: answered in %.1f ms\n", transport_label(check).c_str(), *check.round_trip_ms);
        } else {
            std::printf("%s: no answer: %s\n", transport_label(check).c_str(), check.failure.c_str());
        }
    }
    if (reading == nullptr) {
        return;
    }
    std::puts("board version: not reported (no request asks the board for it)");
    const int ports = reading->first_positions.positions_size();
    // Bounded by both reads of the counts, since a port needs a value in each to be compared.
    for (int port = 0; port < ports && port < reading->second_positions.positions_size(); ++port) {
        // Widened before the subtraction, so that where long has 64 bits the difference of two
        // far-apart counts does not overflow. Counts of 1000 and then 1005 give 5, printed as
        // "+5".
        const long moved =
            static_cast<long>(reading->second_positions.positions(port)) - reading->first_positions.positions(port);
        const double speed = port < reading->velocities.velocities_size() ? reading->velocities.velocities(port) : 0.0;
        // A single tick of difference counts as moving. The reported speed plays no part in the
        // choice; it is only printed beside it.
        if (moved == 0) {
            std::printf("port %d: at rest, %d ticks, %.3f rad/s\n", port, reading->second_positions.positions(port),
                        speed);
        } else {
            std::printf("port %d: moving, %d ticks (%+ld in %.2f s), %.3f rad/s\n", port,
                        reading->second_positions.positions(port), moved, MOTION_SAMPLE_MS / 1000.0, speed);
        }
    }
    std::string ir;
    for (int sensor = 0; sensor < reading->ir.data_size(); ++sensor) {
        ir += (sensor == 0 ? "" : " ") + std::to_string(reading->ir.data(sensor));
    }
    std::printf("IR sensors 0-4: %s\n", ir.c_str());
    const auto& pose = reading->odometry;
    std::printf("odometry: x %.4f m, y %.4f m, orientation %.4f rad (%.1f degrees)\n", pose.x_position(),
                pose.y_position(), pose.orientation(), pose.orientation() * 180.0 / M_PI);
}

// Wraps a number for a Struct, whose numbers are all doubles.
google::protobuf::Value number(double value) {
    google::protobuf::Value result;
    result.set_number_value(value);
    return result;
}

// Builds the same report as a protobuf Struct and lets the library print it, which takes care of
// quoting and escaping in endpoint names and error texts. The fields of a Struct are a map, so
// readers must go by key and not by the order in which they are set here.
void print_json(const std::vector<TransportCheck>& checks, const Reading* reading) {
    google::protobuf::Struct status;
    auto& fields = *status.mutable_fields();
    // Indexing creates the entry, and mutable_struct_value makes it an object, so nested objects
    // come into being as they are reached.
    auto& transports = *fields["transports"].mutable_struct_value()->mutable_fields();
    for (const auto& check : checks) {
        auto& entry = *transports[check.name].mutable_struct_value()->mutable_fields();
        entry["endpoint"].set_string_value(check.endpoint.describe());
        entry["answered"].set_bool_value(check.round_trip_ms.has_value());
        // An entry has either round_trip_ms or error, never both; "answered" tells which one to
        // expect.
        if (check.round_trip_ms) {
            entry["round_trip_ms"] = number(*check.round_trip_ms);
        } else {
            entry["error"].set_string_value(check.failure);
        }
    }
    if (reading != nullptr) {
        // Set to an explicit null, so the key is there whenever a reading is, rather than being
        // left out.
        fields["board_version"].set_null_value(google::protobuf::NULL_VALUE);
        auto& ports = *fields["ports"].mutable_list_value();
        for (int port = 0; port < reading->second_positions.positions_size(); ++port) {
            auto& entry = *ports.add_values()->mutable_struct_value()->mutable_fields();
            // A double holds the difference of two 32-bit counts exactly, so the comparison with
            // 0.0 below is exact: 1000 and then 1005 give 5 and "moving" true.
            const double moved = static_cast<double>(reading->second_positions.positions(port)) -
                                 reading->first_positions.positions(port);
            entry["port"] = number(port);
            entry["position"] = number(reading->second_positions.positions(port));
            entry["moved_ticks"] = number(moved);
            entry["moving"].set_bool_value(moved != 0.0);
            // A port for which no speed came is reported as 0.0, as in print_text.
            entry["velocity_rad_s"] =
                number(port < reading->velocities.velocities_size() ? reading->velocities.velocities(port) : 0.0);
        }
        auto& ir = *fields["ir"].mutable_list_value();
        for (const auto value : reading->ir.data()) {
            *ir.add_values() = number(value);
        }
        auto& odometry = *fields["odometry"].mutable_struct_value()->mutable_fields();
        odometry["x_position"] = number(reading->odometry.x_position());
        odometry["y_position"] = number(reading->odometry.y_position());
        odometry["orientation"] = number(reading->odometry.orientation());
    }
    std::string json;
    google::protobuf::util::MessageToJsonString(status, &json);
    std::puts(json.c_str());
}

}  // namespace

// Signals are caught before the first request, which lets the pause in read_robot see them. An
// exception from read_robot goes to the caller before anything is printed.
int run_status(const Endpoint& local, const Endpoint& tcp, std::chrono::milliseconds timeout, bool json) {
    catch_interrupts();
    // A braced list is evaluated from left to right, so the local socket is probed first and the
    // two probes never overlap.
    const std::vector<TransportCheck> checks{check("local", local, timeout), check("tcp", tcp, timeout)};
    std::optional<Reading> reading;
    // The first transport that answered serves the reading, so the local socket is preferred and
    // TCP is used only when the local probe failed.
    for (const auto& transport : checks) {
        if (transport.round_trip_ms) {
            reading = read_robot(transport.endpoint, timeout);
            break;
        }
    }
    if (json) {
        print_json(checks, reading ? &*reading : nullptr);
    } else {
        print_text(checks, reading ? &*reading : nullptr);
    }
    std::fflush(stdout);
    // An answered probe always leads to a reading or an exception, so an empty reading here means
    // that neither transport answered.
    return reading ? exitStatus::SUCCESS : exitStatus::UNREACHABLE;
}

}  // namespace korvanectl
