// korvanectl: command-line client of korvane_server.
#include <signal.h>
#include <time.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Connection.h"
#include "Korvane.pb.h"
#include "Output.h"
#include "PortValues.h"

#ifndef KORVANECTL_VERSION
#define KORVANECTL_VERSION "unknown"
#endif

using namespace korvanectl;

namespace {

// Exit statuses, as the help text states them.
constexpr int EXIT_REFUSED = 1;      // the daemon answered with a failure
constexpr int EXIT_UNREACHABLE = 2;  // no daemon, a broken exchange, or an answer that makes no sense
constexpr int EXIT_USAGE = 64;       // bad command line (sysexits' EX_USAGE)

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) {
    interrupted = 1;
}

// No SA_RESTART: a blocking read or sleep must return so that the loop sees the flag.
void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

template <typename Request>
Request make_request() {
    Request request;
    request.mutable_header()->set_message_type(Request::descriptor()->full_name());
    return request;
}

void print(const google::protobuf::Message& response, bool json) {
    const std::string text = json ? to_json(response) + "\n" : to_text(response);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

template <typename Response>
void exchange(Connection& connection, const google::protobuf::Message& request, bool json) {
    print(decode_response<Response>(connection.call(request)), json);
}

CLI::Validator finite_number() {
    return CLI::Validator(
        [](std::string& text) {
            try {
                size_t used = 0;
                const double value = std::stod(text, &used);
                if (used == text.size() && std::isfinite(value)) {
                    return std::string();
                }
            } catch (const std::exception&) {
            }
            return "'" + text + "' is not a finite number";
        },
        "");
}

// Sleeps for `milliseconds` unless an interrupt comes first; false if it did.
bool pause_unless_interrupted(long milliseconds) {
    timespec remaining{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (!interrupted && nanosleep(&remaining, &remaining) != 0) {
    }
    return !interrupted;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Command korvane_server, the controller daemon of the korvane robot.", "korvanectl"};
    app.set_version_flag("--version", "korvanectl " KORVANECTL_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(
        "Without --tcp, korvanectl talks to the daemon's local socket /tmp/korvane.\n"
        "Run 'korvanectl COMMAND --help' for the options of one command.\n\n"
        "Exit status: 0 on success, 1 if the daemon refused the request (its message is\n"
        "printed on standard error), 2 if the daemon could not be reached or the exchange\n"
        "broke off, 64 on a command-line error.");

    std::string socket_path = "/tmp/korvane";
    std::string tcp_target;
    bool json = false;
    auto* socket_option = app.add_option("--socket", socket_path, "Local socket of the daemon (default /tmp/korvane)")
                              ->type_name("PATH");
    auto* tcp_option =
        app.add_option("--tcp", tcp_target, "Talk to the daemon over TCP (default port 9090)")->type_name("HOST[:PORT]");
    socket_option->excludes(tcp_option);
    app.add_flag("--json", json, "Print each response as one line of JSON");

    auto* positions = app.add_subcommand("positions", "Print the encoder counts of the four motor ports");
    auto* velocities = app.add_subcommand("velocities", "Print the wheel speeds of the four motor ports in rad/s");

    auto* ir = app.add_subcommand("ir", "Switch the IR emitters on or off, or read the five IR sensors");
    ir->require_subcommand(1);
    auto* ir_on = ir->add_subcommand("on", "Switch the IR emitters on");
    auto* ir_off = ir->add_subcommand("off", "Switch the IR emitters off");
    auto* ir_read = ir->add_subcommand("read", "Print the readings of the five IR sensors");

    std::vector<std::string> power_words;
    auto* power = app.add_subcommand("power", "Set the open-loop power of motor ports, in percent (-100 to 100)");
    power->add_option("PORT=PERCENT", power_words, "Port 0-3 and its power, e.g. 0=50 3=-50")->required();

    std::vector<std::string> speed_words;
    auto* speed = app.add_subcommand("speed", "Hold motor ports at a wheel speed in rad/s");
    speed->add_option("PORT=RAD_S", speed_words, "Port 0-3 and its speed, e.g. 0=-5 3=5")->required();

    double linear_m_s = 0.0;
    double angular_rad_s = 0.0;
    auto* drive = app.add_subcommand("drive", "Drive with a linear and an angular velocity until told otherwise");
    drive->add_option("LINEAR", linear_m_s, "Forward velocity in m/s")->required()->check(finite_number());
    drive->add_option("ANGULAR", angular_rad_s, "Turn rate in rad/s, left positive (default 0)")
        ->check(finite_number());

    double distance_m = 0.0;
    double distance_speed_m_s = 0.1;
    auto* drive_distance =
        app.add_subcommand("drive-distance", "Drive straight for a distance; returns when the robot has arrived");
    drive_distance->add_option("METRES", distance_m, "Distance, negative to reverse")
        ->required()
        ->check(finite_number());
    drive_distance->add_option("-s,--speed", distance_speed_m_s, "Speed in m/s (default 0.1)")
        ->check(finite_number());

    double angle_degrees = 0.0;
    double turn_speed_rad_s = 1.0;
    auto* turn = app.add_subcommand("turn", "Turn on the spot by an angle; returns when the turn is done");
    turn->add_option("DEGREES", angle_degrees, "Angle, left positive")->required()->check(finite_number());
    turn->add_option("-s,--speed", turn_speed_rad_s, "Turn rate in rad/s (default 1.0)")->check(finite_number());

    auto* odometry = app.add_subcommand("odometry", "Print the pose integrated from the encoders");

    long every_ms = 0;
    auto* health = app.add_subcommand("health", "Send a health update, once or repeatedly");
    health->add_option("--every", every_ms, "Send one every MS milliseconds until interrupted (Ctrl-C)")
        ->type_name("MS")
        ->check(CLI::Range(1L, 3600000L));
    health->footer("The daemon stops the motors and the IR emitters when health updates stop for 500 ms.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& success) {
        return app.exit(success);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return EXIT_USAGE;
    }

    Endpoint endpoint;
    try {
        if (!tcp_target.empty()) {
            endpoint = Endpoint::parse_tcp(tcp_target);
        } else {
            endpoint.socket_path = socket_path;
        }
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "korvanectl: --tcp: %s\n", error.what());
        return EXIT_USAGE;
    }

    std::vector<std::pair<unsigned, double>> port_values;
    try {
        if (*power) {
            port_values = parse_port_values(power_words, 100.0);
        } else if (*speed) {
            port_values = parse_port_values(speed_words, HUGE_VAL);
        }
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "korvanectl: %s\n", error.what());
        return EXIT_USAGE;
    }

    Connection connection(endpoint);
    try {
        if (*positions) {
            exchange<Korvane::EncoderReadPositionsResponse>(
                connection, make_request<Korvane::EncoderReadPositionsRequest>(), json);
        } else if (*velocities) {
            exchange<Korvane::EncoderReadVelocitiesResponse>(
                connection, make_request<Korvane::EncoderReadVelocitiesRequest>(), json);
        } else if (*ir_on) {
            exchange<Korvane::GenericResponse>(connection, make_request<Korvane::IRSensorsEnableRequest>(), json);
        } else if (*ir_off) {
            exchange<Korvane::GenericResponse>(connection, make_request<Korvane::IRSensorsDisableRequest>(), json);
        } else if (*ir_read) {
            exchange<Korvane::IRSensorsReadAllResponse>(connection, make_request<Korvane::IRSensorsReadAllRequest>(),
                                                        json);
        } else if (*power) {
            auto request = make_request<Korvane::MotorsSetPowerRequest>();
            for (const auto& port_value : port_values) {
                auto* element = request.add_requests();
                element->set_port(port_value.first);
                element->set_power(port_value.second);
            }
            exchange<Korvane::GenericResponse>(connection, request, json);
        } else if (*speed) {
            auto request = make_request<Korvane::MotorsSetSpeedRequest>();
            for (const auto& port_value : port_values) {
                auto* element = request.add_requests();
                element->set_port(port_value.first);
                element->set_speed(port_value.second);
            }
            exchange<Korvane::GenericResponse>(connection, request, json);
        } else if (*drive) {
            auto request = make_request<Korvane::DriveRequest>();
            request.set_linear_velocity_m_s(linear_m_s);
            request.set_angular_velocity_rad_s(angular_rad_s);
            exchange<Korvane::GenericResponse>(connection, request, json);
        } else if (*drive_distance) {
            auto request = make_request<Korvane::DriveDistanceRequest>();
            request.set_distance_m(distance_m);
            request.set_velocity_m_s(distance_speed_m_s);
            exchange<Korvane::GenericResponse>(connection, request, json);
        } else if (*turn) {
            auto request = make_request<Korvane::TurnDegreesRequest>();
            request.set_angle_degrees(angle_degrees);
            request.set_velocity_rad_s(turn_speed_rad_s);
            exchange<Korvane::GenericResponse>(connection, request, json);
        } else if (*odometry) {
            exchange<Korvane::OdometryReadResponse>(connection, make_request<Korvane::OdometryReadRequest>(), json);
        } else if (*health) {
            const auto request = make_request<Korvane::HealthUpdateRequest>();
            if (every_ms == 0) {
                exchange<Korvane::GenericResponse>(connection, request, json);
            } else {
                // The local socket serves one client at a time: holding it between updates
                // would lock every other local client out, so each update connects anew.
                connection.set_one_request_per_connection(true);
                catch_interrupts();
                do {
                    exchange<Korvane::GenericResponse>(connection, request, json);
                } while (pause_unless_interrupted(every_ms));
            }
        }
    } catch (const Interrupted&) {
        // Ctrl-C while waiting for an answer: a normal way to end the repeated update.
        return 0;
    } catch (const RequestFailed& failure) {
        if (json) {
            print(failure.response, true);
        }
        std::fprintf(stderr, "korvanectl: %s\n", failure.what());
        return EXIT_REFUSED;
    } catch (const ConnectionError& error) {
        std::fprintf(stderr, "korvanectl: %s\n", error.what());
        return EXIT_UNREACHABLE;
    } catch (const ProtocolError& error) {
        std::fprintf(stderr, "korvanectl: %s\n", error.what());
        return EXIT_UNREACHABLE;
    }
    return 0;
}
