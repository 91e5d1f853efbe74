/*
 * Holds the table of request commands and the functions its rows point to. A row's add_arguments
 * binds command-line options to fields of a shared Arguments, and its build_request later turns
 * those fields into a protobuf message. Plain numbers are checked while the command line is
 * parsed, PORT=VALUE words only when the request is built. The first call of commands() builds the
 * table and compares it with the served-request table, which also supplies the response types. The
 * stop requests are built here too, for callers outside the table.
 */
#include "Commands.h"

#include <cmath>
#include <stdexcept>

#include "Korvane.pb.h"
#include "NumberCheck.h"
#include "PortValues.h"
#include "ServedRequests.h"

namespace korvanectl {

namespace {

constexpr double POWER_LIMIT_PERCENT = 100.0;

// Fits requests that carry no values of their own. The unused parameter gives each instantiation
// the signature of build_request, so that a table row can name it directly.
template <typename Request>
std::unique_ptr<google::protobuf::Message> plain_request(const Arguments&) {
    return std::make_unique<Request>(make_request<Request>());
}

void add_power_arguments(CLI::App& command, Arguments& arguments) {
    // The words are stored as text, without a check at this point; parse_port_values reads them
    // once the request is built.
    command.add_option("PORT=PERCENT", arguments.port_words, "Port 0-3 and its power, e.g. 0=50 3=-50")->required();
}

void add_speed_arguments(CLI::App& command, Arguments& arguments) {
    command.add_option("PORT=RAD_S", arguments.port_words, "Port 0-3 and its speed, e.g. 0=-5 3=5")->required();
}

void add_drive_arguments(CLI::App& command, Arguments& arguments) {
    command.add_option("LINEAR", arguments.linear_m_s, "Forward velocity in m/s")
        ->required()
        ->check(number_check("a speed in m/s"));
    // Not required: when it is left out, angular_rad_s keeps its initial 0.0 and the robot drives
    // straight.
    command.add_option("ANGULAR", arguments.angular_rad_s, "Turn rate in rad/s, left positive (default 0)")
        ->check(number_check("a turn rate in rad/s"));
}

void add_distance_arguments(CLI::App& command, Arguments& arguments) {
    command.add_option("METRES", arguments.distance_m, "Distance, negative to reverse")
        ->required()
        ->check(number_check("a distance in metres"));
    command.add_option("-s,--speed", arguments.distance_speed_m_s, "Speed in m/s (default 0.1)")
        ->check(number_check("a speed in m/s"));
}

void add_turn_arguments(CLI::App& command, Arguments& arguments) {
    command.add_option("DEGREES", arguments.angle_degrees, "Angle, left positive")
        ->required()
        ->check(number_check("an angle in degrees"));
    command.add_option("-s,--speed", arguments.turn_speed_rad_s, "Turn rate in rad/s (default 1.0)")
        ->check(number_check("a turn rate in rad/s"));
}

// A request of PORT=VALUE pairs, each element's value set by `set_value`.
template <typename Request, typename Element>
std::unique_ptr<google::protobuf::Message> port_values_request(const Arguments& arguments, double limit,
                                                               void (Element::*set_value)(double)) {
    // Power and speed share this loop, as their element types differ only in the setter, from
    // which Element is deduced. With "0=50 3=-50" the request gets two elements, port 0 with 50
    // and port 3 with -50. Parsing uses `limit` as the bound for the values.
    auto request = std::make_unique<Request>(make_request<Request>());
    for (const auto& [port, value] : parse_port_values(arguments.port_words, limit)) {
        Element* element = request->add_requests();
        element->set_port(port);
        (element->*set_value)(value);
    }
    return request;
}

std::unique_ptr<google::protobuf::Message> power_request(const Arguments& arguments) {
    return port_values_request<Korvane::MotorsSetPowerRequest>(arguments, POWER_LIMIT_PERCENT,
                                                               &Korvane::MotorSetPowerRequest::set_power);
}

std::unique_ptr<google::protobuf::Message> speed_request(const Arguments& arguments) {
    // HUGE_VAL is infinity, so no finite speed exceeds the limit, whereas power is held to 100
    // percent.
    return port_values_request<Korvane::MotorsSetSpeedRequest>(arguments, HUGE_VAL,
                                                               &Korvane::MotorSetSpeedRequest::set_speed);
}

// Adapts stop_request to the build_request signature; the overloads of that name take either
// nothing or a list of ports, so neither fits a table row.
std::unique_ptr<google::protobuf::Message> stop_command_request(const Arguments&) {
    return stop_request();
}

std::unique_ptr<google::protobuf::Message> drive_request(const Arguments& arguments) {
    auto request = std::make_unique<Korvane::DriveRequest>(make_request<Korvane::DriveRequest>());
    request->set_linear_velocity_m_s(arguments.linear_m_s);
    request->set_angular_velocity_rad_s(arguments.angular_rad_s);
    return request;
}

std::unique_ptr<google::protobuf::Message> distance_request(const Arguments& arguments) {
    auto request = std::make_unique<Korvane::DriveDistanceRequest>(make_request<Korvane::DriveDistanceRequest>());
    request->set_distance_m(arguments.distance_m);
    // Without --speed this is the 0.1 m/s that Arguments starts with, so the request always
    // carries a velocity.
    request->set_velocity_m_s(arguments.distance_speed_m_s);
    return request;
}

std::unique_ptr<google::protobuf::Message> turn_request(const Arguments& arguments) {
    auto request = std::make_unique<Korvane::TurnDegreesRequest>(make_request<Korvane::TurnDegreesRequest>());
    request->set_angle_degrees(arguments.angle_degrees);
    request->set_velocity_rad_s(arguments.turn_speed_rad_s);
    return request;
}

}  // namespace

std::unique_ptr<google::protobuf::Message> stop_request() {
    return stop_request({0, 1, 2, 3});
}

// Stopping is an ordinary power request with 0.0 for each listed port: {0, 3} gives two elements
// and leaves ports 1 and 2 unmentioned. An empty list gives a request without elements.
std::unique_ptr<google::protobuf::Message> stop_request(const std::vector<unsigned>& ports) {
    auto request = std::make_unique<Korvane::MotorsSetPowerRequest>(make_request<Korvane::MotorsSetPowerRequest>());
    for (const unsigned port : ports) {
        auto* element = request->add_requests();
        element->set_port(port);
        element->set_power(0.0);
    }
    return request;
}

const std::vector<Command>& commands() {
    using namespace Korvane;
    // Rows are filled by position, so their values must follow the field order of Command. The
    // last value is `motion`, true just for drive-distance and turn. Being static, the table lives
    // until the program ends, which keeps the pointers from find_command valid.
    static const std::vector<Command> table{
        {"", "positions", "Print the encoder counts of the four motor ports", nullptr,
         plain_request<EncoderReadPositionsRequest>, EncoderReadPositionsRequest::descriptor(), false},
        {"", "velocities", "Print the wheel speeds of the four motor ports in rad/s", nullptr,
         plain_request<EncoderReadVelocitiesRequest>, EncoderReadVelocitiesRequest::descriptor(), false},
        {"ir", "on", "Switch the IR emitters on", nullptr, plain_request<IRSensorsEnableRequest>,
         IRSensorsEnableRequest::descriptor(), false},
        {"ir", "off", "Switch the IR emitters off", nullptr, plain_request<IRSensorsDisableRequest>,
         IRSensorsDisableRequest::descriptor(), false},
        {"ir", "read", "Print the readings of the five IR sensors", nullptr, plain_request<IRSensorsReadAllRequest>,
         IRSensorsReadAllRequest::descriptor(), false},
        {"", "power", "Set the open-loop power of motor ports, in percent (-100 to 100)", add_power_arguments,
         power_request, MotorsSetPowerRequest::descriptor(), false},
        {"", "speed", "Hold motor ports at a wheel speed in rad/s", add_speed_arguments, speed_request,
         MotorsSetSpeedRequest::descriptor(), false},
        {"", "stop", "Set power 0 on all four motor ports; this also ends a running motion", nullptr,
         stop_command_request, MotorsSetPowerRequest::descriptor(), false},
        {"", "drive", "Drive with a linear and an angular velocity until told otherwise", add_drive_arguments,
         drive_request, DriveRequest::descriptor(), false},
        {"", "drive-distance", "Drive straight for a distance; returns when the robot has arrived",
         add_distance_arguments, distance_request, DriveDistanceRequest::descriptor(), true},
        {"", "turn", "Turn on the spot by an angle; returns when the turn is done", add_turn_arguments, turn_request,
         TurnDegreesRequest::descriptor(), true},
        {"", "odometry", "Print the pose integrated from the encoders", nullptr, plain_request<OdometryReadRequest>,
         OdometryReadRequest::descriptor(), false},
        {"", "health", "Send a health update, once or repeatedly", nullptr, plain_request<HealthUpdateRequest>,
         HealthUpdateRequest::descriptor(), false},
    };
    // A command whose request the daemon does not serve would only ever be refused.
    static const bool all_served = [] {
        // Runs during the first call of commands() alone, unless it throws: the static then stays
        // uninitialized and the next call checks again. A new row therefore needs its request type
        // in the served-request table, or every use of the table fails, not just that command.
        for (const auto& command : table) {
            if (served_requests::find(command.request_type->full_name()) == nullptr) {
                throw std::logic_error(command.full_name() + " sends " + command.request_type->full_name() +
                                       ", which the daemon does not serve");
            }
        }
        return true;
    }();
    (void)all_served;
    return table;
}

std::vector<unsigned> commanded_ports(const Arguments& arguments) {
    std::vector<unsigned> ports;
    // Only the port numbers are wanted, so the infinite limit keeps this from refusing a value for
    // its size. "0=50 3=-50" gives {0, 3}, which can go straight to stop_request.
    for (const auto& entry : parse_port_values(arguments.port_words, HUGE_VAL)) {
        ports.push_back(entry.first);
    }
    return ports;
}

const google::protobuf::Descriptor* Command::response_type() const {
    const auto* served = served_requests::find(request_type->full_name());
    // Rows from commands() have passed the check there and find an entry; null is left for a
    // Command made elsewhere with an unserved type.
    return served != nullptr ? served->response : nullptr;
}

// The group is part of the name: "ir read" matches, while "ir" or "read" alone gives null.
const Command* find_command(const std::string& full_name) {
    for (const auto& command : commands()) {
        if (command.full_name() == full_name) {
            return &command;
        }
    }
    return nullptr;
}

}  // namespace korvanectl
