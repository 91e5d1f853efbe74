// korvanectl: command-line client of korvane_server.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "Connection.h"
#include "Doctor.h"
#include "ExitStatus.h"
#include "Interrupts.h"
#include "KeepAlive.h"
#include "Korvane.pb.h"
#include "NumberCheck.h"
#include "Output.h"
#include "Status.h"
#include "Stop.h"
#include "Suggest.h"
#include "Teleop.h"

#ifndef KORVANECTL_VERSION
#define KORVANECTL_VERSION "unknown"
#endif

using namespace korvanectl;

namespace {

constexpr double DEFAULT_TIMEOUT_S = 3.0;
// Well inside the watchdog's 500 ms, with room for one late update.
constexpr auto KEEPALIVE_PERIOD = std::chrono::milliseconds(200);
// Where health updates and the stop go while a motion holds the local socket.
const char* const LOCAL_TCP_HOST = "127.0.0.1";

// What `watch` can stream, and the command that reads it.
const std::map<std::string, std::string> WATCHED{
    {"positions", "positions"}, {"velocities", "velocities"}, {"ir", "ir read"}, {"odometry", "odometry"}};

// The commands that can be given a time of their own with --for.
const char* const TIMED_COMMANDS[] = {"power", "speed", "drive"};

void print(const google::protobuf::Message& response, bool json) {
    const std::string text = json ? to_json(response) + "\n" : to_text(response);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

struct Settings {
    std::string socket_path = "/tmp/korvane";
    std::string tcp_target;
    bool json = false;
    double timeout_s = DEFAULT_TIMEOUT_S;
    bool keepalive = false;
    long every_ms = 0;
    std::string watched;
    double rate_hz = 10.0;
    long count = 0;
    double for_s = 0.0;
    TeleopSpeeds teleop;
};

std::chrono::milliseconds timeout_of(const Settings& settings) {
    return std::chrono::milliseconds(std::llround(settings.timeout_s * 1000.0));
}

// The deepest command given on the line; a group such as "ir" when its own command is
// missing or misspelt.
CLI::App* innermost_command(CLI::App& app) {
    CLI::App* command = &app;
    while (!command->get_subcommands().empty()) {
        command = command->get_subcommands().front();
    }
    return command;
}

// "korvanectl posiitons" should name the slip and the command that was meant, not only say
// that a command is missing. Returns false when the error is of another kind.
bool report_unknown_command(CLI::App& app) {
    CLI::App* parent = innermost_command(app);
    const auto known = parent->get_subcommands([](CLI::App*) { return true; });
    if (known.empty()) {
        return false;
    }
    for (const auto& word : app.remaining()) {
        if (word.empty() || word[0] == '-') {
            continue;
        }
        std::vector<std::string> names;
        for (const auto* command : known) {
            names.push_back(command->get_name());
        }
        const std::string prefix = parent == &app ? "" : parent->get_name() + " ";
        std::string message = "korvanectl: unknown command '" + prefix + word + "'";
        const std::string nearest = nearest_name(word, names);
        if (!nearest.empty()) {
            message += "; did you mean '" + prefix + nearest + "'?";
        }
        std::fprintf(stderr, "%s\nRun 'korvanectl %s--help' for the list of commands.\n", message.c_str(),
                     prefix.c_str());
        return true;
    }
    return false;
}

// "korvanectl positions --jsn" should name the option that was meant. The options of the
// command given and of every command above it are known there (the parser falls through).
bool report_unknown_option(CLI::App& app) {
    CLI::App* command = innermost_command(app);
    std::vector<std::string> names;
    for (const CLI::App* level = command; level != nullptr; level = level->get_parent()) {
        for (const auto* option : level->get_options()) {
            for (const auto& name : option->get_lnames()) {
                names.push_back("--" + name);
            }
        }
    }
    for (const auto& word : app.remaining()) {
        if (word.size() < 2 || word[0] != '-') {
            continue;
        }
        const std::string option = word.substr(0, word.find('='));
        std::string message = "korvanectl: unknown option '" + option + "'";
        const std::string nearest = nearest_name(option, names);
        if (!nearest.empty()) {
            message += "; did you mean '" + nearest + "'?";
        }
        const std::string path = command == &app ? "" : command->get_name() + " ";
        std::fprintf(stderr, "%s\nRun 'korvanectl %s--help' for its options.\n", message.c_str(), path.c_str());
        return true;
    }
    return false;
}

Endpoint endpoint_of(const Settings& settings) {
    if (settings.tcp_target.empty()) {
        Endpoint endpoint;
        endpoint.socket_path = settings.socket_path;
        return endpoint;
    }
    return Endpoint::parse_tcp(settings.tcp_target);
}

// Health updates and the stop during a motion cannot use the connection the motion holds.
Endpoint side_channel_of(const Endpoint& endpoint) {
    return endpoint.tcp ? endpoint : Endpoint::parse_tcp(LOCAL_TCP_HOST);
}

// "/tmp/korvane" or "TCP 127.0.0.1:9090".
std::string transport_of(const Endpoint& endpoint) {
    return endpoint.tcp ? "TCP " + endpoint.describe() : endpoint.describe();
}

std::unique_ptr<google::protobuf::Message> exchange(Connection& connection, const Command& command,
                                                    const google::protobuf::Message& request,
                                                    Connection::Wait wait = Connection::Wait::BOUNDED) {
    return decode_response(connection.call(request, wait), command.response_type());
}

int run_repeated(Connection& connection, const Command& command, const google::protobuf::Message& request,
                 const Settings& settings) {
    // The local socket serves one client at a time: holding it between requests would lock
    // every other local client out, so each request connects anew.
    connection.set_one_request_per_connection(true);
    catch_interrupts();
    const bool watching = !settings.watched.empty();
    const long period_ms = watching ? std::lround(1000.0 / settings.rate_hz) : settings.every_ms;
    const auto start = std::chrono::steady_clock::now();
    long sent = 0;
    try {
        do {
            const auto response = exchange(connection, command, request);
            ++sent;
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (watching && !settings.json) {
                std::printf("%.3f s: %s\n", seconds, to_line(*response).c_str());
                std::fflush(stdout);
            } else if (watching) {
                // The response's own fields, after the seconds since the watch started ("t_s").
                const std::string fields = to_json(*response).substr(1);
                std::printf("{\"t_s\":%.3f,%s\n", seconds, fields.c_str());
                std::fflush(stdout);
            } else {
                print(*response, settings.json);
            }
        } while ((settings.count == 0 || sent < settings.count) && pause_unless_interrupted(period_ms));
    } catch (const Interrupted&) {
        // Ctrl-C while waiting for an answer: a normal way to end the stream.
    }
    return exitStatus::SUCCESS;
}

// A motion is answered only when the robot has arrived, so its answer cannot be bounded by
// the timeout. A read answered first shows that this client is being served, and not queued
// behind another one; it changes nothing on the robot.
int run_motion(Connection& connection, const Command& command, const google::protobuf::Message& request,
               const Settings& settings, const Endpoint& endpoint) {
    catch_interrupts();
    std::unique_ptr<KeepAlive> keepalive;
    if (settings.keepalive) {
        keepalive = std::make_unique<KeepAlive>(side_channel_of(endpoint), timeout_of(settings), KEEPALIVE_PERIOD);
    }
    const Command& probe = *find_command("odometry");
    try {
        exchange(connection, probe, *probe.build_request({}));
        const auto response = exchange(connection, command, request, Connection::Wait::UNTIL_ANSWERED);
        print(*response, settings.json);
    } catch (const Interrupted&) {
        // The daemon carries a motion on whether or not its client is still there: stop it.
        // A local motion holds the local socket through this very connection, so the stop
        // goes over TCP at once.
        try {
            const auto answer = send_stop(side_channel_of(endpoint), side_channel_of(endpoint), timeout_of(settings));
            std::fprintf(stderr, "korvanectl: interrupted; the motors are stopped (over %s)\n",
                         transport_of(answer.taken_by).c_str());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "korvanectl: interrupted, and the stop failed: %s\n", error.what());
        }
        return exitStatus::INTERRUPTED;
    }
    if (keepalive && !keepalive->failure().empty()) {
        std::fprintf(stderr, "korvanectl: warning: a health update failed: %s\n", keepalive->failure().c_str());
    }
    return exitStatus::SUCCESS;
}

// `power`, `speed` or `drive` for a time: the command, health updates until the time is up,
// then a stop of what it started. The updates go over TCP, as --keepalive's do: the local
// socket serves one client at a time, and an update queued behind another local client would
// come too late for the watchdog. The first goes out before the command, so that a watchdog
// not yet fed cannot stop the command as it starts.
int run_for(Connection& connection, const Command& command, const google::protobuf::Message& request,
            const Arguments& arguments, const Settings& settings, const Endpoint& endpoint) {
    catch_interrupts();
    // Lets go of the local socket while the command runs, so that a stop from elsewhere gets through.
    connection.set_one_request_per_connection(true);
    const auto stop = command.name == "drive" ? stop_request() : stop_request(commanded_ports(arguments));
    bool stopped_early = false;
    {
        KeepAlive keepalive(side_channel_of(endpoint), timeout_of(settings), KEEPALIVE_PERIOD);
        try {
            print(*exchange(connection, command, request), settings.json);
        } catch (const Interrupted&) {
            stopped_early = true;
        }
        stopped_early = stopped_early || !pause_unless_interrupted(std::llround(settings.for_s * 1000.0));
        if (!keepalive.failure().empty()) {
            std::fprintf(stderr, "korvanectl: warning: a health update failed: %s\n", keepalive.failure().c_str());
        }
    }
    const auto answer = send_stop(endpoint, side_channel_of(endpoint), timeout_of(settings), *stop);
    if (stopped_early) {
        std::fprintf(stderr, "korvanectl: interrupted; the motors are stopped (over %s)\n",
                     transport_of(answer.taken_by).c_str());
        return exitStatus::INTERRUPTED;
    }
    return exitStatus::SUCCESS;
}

// A stop must get through while a motion holds the local socket, which it does for as long
// as the robot drives.
int run_stop(const Endpoint& endpoint, const Settings& settings) {
    const auto answer = send_stop(endpoint, side_channel_of(endpoint), timeout_of(settings));
    if (settings.json) {
        print(*answer.response, true);
    } else {
        std::printf("stopped over %s\n", transport_of(answer.taken_by).c_str());
    }
    return exitStatus::SUCCESS;
}

void add_global_options(CLI::App& app, Settings& settings) {
    auto* socket_option =
        app.add_option("--socket", settings.socket_path, "Local socket of the daemon (default /tmp/korvane)")
            ->type_name("PATH");
    // The host is optional so that "--tcp positions" means the daemon on this machine.
    auto* tcp_option = app.add_option("--tcp", settings.tcp_target,
                                      "Talk to the daemon over TCP; HOST defaults to 127.0.0.1, PORT to 9090")
                           ->type_name("[HOST[:PORT]]")
                           ->expected(0, 1)
                           ->default_str(LOCAL_TCP_HOST);
    socket_option->excludes(tcp_option);
    app.add_flag("--json", settings.json, "Print each response as one line of JSON");
    app.add_option("--timeout", settings.timeout_s,
                   "Seconds to wait for the daemon to accept and answer; 0 waits for ever (default 3). A motion's "
                   "own answer waits as long as the motion takes")
        ->type_name("SECONDS")
        ->check(number_check("a number of seconds from 0 to 3600", 0.0, 3600.0));
}

void add_commands(CLI::App& app, Settings& settings, Arguments& arguments,
                  std::map<CLI::App*, const Command*>& command_of) {
    const std::map<std::string, std::string> group_descriptions{
        {"ir", "Switch the IR emitters on or off, or read the five IR sensors"}};
    std::map<std::string, CLI::App*> groups;
    for (const auto& command : commands()) {
        CLI::App* parent = &app;
        if (!command.group.empty()) {
            auto& group = groups[command.group];
            if (group == nullptr) {
                group = app.add_subcommand(command.group, group_descriptions.at(command.group));
                group->require_subcommand(1);
            }
            parent = group;
        }
        CLI::App* added = parent->add_subcommand(command.name, command.description);
        if (command.add_arguments != nullptr) {
            command.add_arguments(*added, arguments);
        }
        if (command.motion) {
            added->add_flag("--keepalive", settings.keepalive,
                            "Send health updates over TCP while the motion runs; Ctrl-C stops the motors either way");
        }
        if (std::find(std::begin(TIMED_COMMANDS), std::end(TIMED_COMMANDS), command.name) != std::end(TIMED_COMMANDS)) {
            added
                ->add_option("--for", settings.for_s,
                             "Keep it up for SECONDS, feeding the watchdog over TCP, then stop the ports it drove "
                             "(Ctrl-C stops at once)")
                ->type_name("SECONDS")
                ->check(positive_number_check("a positive number of seconds"));
        }
        if (command.name == "health") {
            added->add_option("--every", settings.every_ms, "Send one every MS milliseconds until interrupted (Ctrl-C)")
                ->type_name("MS")
                ->check(whole_number_check("a whole number of milliseconds from 1 to 3600000", 1, 3600000));
            added->footer("The daemon stops the motors and the IR emitters when health updates stop for 500 ms.");
        }
        command_of[added] = &command;
    }

    std::vector<std::string> watchable;
    for (const auto& entry : WATCHED) {
        watchable.push_back(entry.first);
    }
    auto* watch = app.add_subcommand("watch", "Print readings at a steady rate until interrupted (Ctrl-C)");
    watch->add_option("WHAT", settings.watched, "positions, velocities, ir or odometry")
        ->required()
        ->check(CLI::IsMember(watchable));
    watch->add_option("-r,--rate", settings.rate_hz, "Readings per second (default 10)")
        ->type_name("HZ")
        ->check(number_check("a number of readings per second from 0.1 to 100", 0.1, 100.0));
    watch->add_option("-n,--count", settings.count, "Stop after N readings")
        ->type_name("N")
        ->check(whole_number_check("a whole number of readings from 1", 1, LONG_MAX));
    watch->footer("With --json, each line carries \"t_s\": the seconds since the watch started, as the text lines do.");

    auto* teleop = app.add_subcommand("teleop", "Drive from the keyboard: arrow keys or WASD while held, space stops");
    teleop->add_option("--speed", settings.teleop.linear_m_s, "Forward and back speed in m/s (default 0.2)")
        ->type_name("M_S")
        ->check(positive_number_check("a positive speed in m/s"));
    teleop->add_option("--turn", settings.teleop.angular_rad_s, "Turn rate in rad/s (default 1.0)")
        ->type_name("RAD_S")
        ->check(positive_number_check("a positive turn rate in rad/s"));
    teleop->footer(
        "The wheels stop 0.6 s after the last key: a held key repeats only after the keyboard's\n"
        "initial delay (up to 0.5 s). Health updates go over TCP while it runs. q, Ctrl-C, the end\n"
        "of input, a signal or a lost daemon stop the motors and restore the terminal.");

    app.add_subcommand("status",
                       "Show which transports answer and how fast, and the counts, speeds, IR readings and odometry");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Command korvane_server, the controller daemon of the korvane robot.", "korvanectl"};
    app.set_version_flag("--version", "korvanectl " KORVANECTL_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(
        "Without --tcp, korvanectl talks to the daemon's local socket /tmp/korvane; stop\n"
        "goes over TCP 127.0.0.1:9090 when that socket does not answer within 0.3 s.\n"
        "Run 'korvanectl COMMAND --help' for the options of one command.\n\n"
        "Exit status: 0 on success, 1 if the daemon refused the request (its message is\n"
        "printed on standard error), 2 if the daemon could not be reached, did not answer\n"
        "within --timeout, or the exchange broke off, 64 on a command-line error, 130 when\n"
        "Ctrl-C ended a motion, a --for or teleop (the motors are stopped then).");
    // "korvanectl: --timeout: 'abc' is not a number of seconds ..." in the program's own voice.
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return "korvanectl: " + std::string(error.what()) + "\nRun 'korvanectl --help' for more information.\n";
    });

    Settings settings;
    Arguments arguments;
    std::map<CLI::App*, const Command*> command_of;
    add_global_options(app, settings);
    add_commands(app, settings, arguments, command_of);
    DoctorOptions doctor_options;
    CLI::App* doctor = add_doctor_command(app, doctor_options);

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& success) {
        return app.exit(success);
    } catch (const CLI::ParseError& error) {
        if (!report_unknown_command(app) && !report_unknown_option(app)) {
            app.exit(error);
        }
        return exitStatus::USAGE;
    }

    Endpoint endpoint;
    try {
        endpoint = endpoint_of(settings);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "korvanectl: --tcp: %s\n", error.what());
        return exitStatus::USAGE;
    }
    if (settings.keepalive && endpoint.tcp) {
        // The TCP server answers one connection after another: a motion over TCP holds it, and
        // the updates would wait behind the motion they should keep alive.
        std::fputs(
            "korvanectl: --keepalive sends its updates over TCP while the motion holds the local socket; "
            "it cannot be used with --tcp\n",
            stderr);
        return exitStatus::USAGE;
    }

    if (doctor->parsed()) {
        return run_doctor(doctor_options, endpoint, settings.json, timeout_of(settings));
    }

    CLI::App* given = innermost_command(app);
    if (given->get_name() == "teleop" || given->get_name() == "status") {
        try {
            if (given->get_name() == "status") {
                Endpoint local;
                local.socket_path = settings.socket_path;
                return run_status(local, endpoint.tcp ? endpoint : Endpoint::parse_tcp(LOCAL_TCP_HOST),
                                  timeout_of(settings), settings.json);
            }
            return run_teleop(endpoint, side_channel_of(endpoint), timeout_of(settings), settings.teleop);
        } catch (const Interrupted&) {
            return exitStatus::INTERRUPTED;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "korvanectl: %s\n", error.what());
            return exitStatus::UNREACHABLE;
        }
    }
    const Command* command =
        settings.watched.empty() ? command_of.at(given) : find_command(WATCHED.at(settings.watched));
    std::unique_ptr<google::protobuf::Message> request;
    try {
        request = command->build_request(arguments);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "korvanectl: %s\n", error.what());
        return exitStatus::USAGE;
    }

    Connection connection(endpoint);
    connection.set_timeout(timeout_of(settings));
    try {
        if (!settings.watched.empty() || settings.every_ms != 0) {
            return run_repeated(connection, *command, *request, settings);
        }
        if (command == find_command("stop")) {
            return run_stop(endpoint, settings);
        }
        if (settings.for_s > 0.0) {
            return run_for(connection, *command, *request, arguments, settings, endpoint);
        }
        if (command->motion) {
            return run_motion(connection, *command, *request, settings, endpoint);
        }
        print(*exchange(connection, *command, *request), settings.json);
    } catch (const RequestFailed& failure) {
        if (settings.json) {
            print(failure.response, true);
        }
        std::fprintf(stderr, "korvanectl: %s\n", failure.what());
        return exitStatus::FAILED;
    } catch (const ConnectionError& error) {
        std::fprintf(stderr, "korvanectl: %s\n", error.what());
        return exitStatus::UNREACHABLE;
    } catch (const ProtocolError& error) {
        std::fprintf(stderr, "korvanectl: %s\n", error.what());
        return exitStatus::UNREACHABLE;
    } catch (const Interrupted&) {
        return exitStatus::INTERRUPTED;
    }
    return exitStatus::SUCCESS;
}
