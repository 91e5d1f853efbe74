// korvanectl: command-line client of korvane_server.
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <csignal>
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
#include "KeepAlive.h"
#include "Korvane.pb.h"
#include "Output.h"
#include "Stop.h"
#include "Suggest.h"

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

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) {
    interrupted = 1;
}

// No SA_RESTART: a blocking wait or sleep must return so that the loop sees the flag.
void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Sleeps for `milliseconds` unless an interrupt comes first; false if it did.
bool pause_unless_interrupted(long milliseconds) {
    timespec remaining{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (!interrupted && nanosleep(&remaining, &remaining) != 0) {
    }
    return !interrupted;
}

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
            if (watching && !settings.json) {
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::printf("%.3f s: %s\n", seconds, to_line(*response).c_str());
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
        ->check(CLI::Range(0.0, 3600.0));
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
        if (command.name == "health") {
            added->add_option("--every", settings.every_ms, "Send one every MS milliseconds until interrupted (Ctrl-C)")
                ->type_name("MS")
                ->check(CLI::Range(1L, 3600000L));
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
        ->check(CLI::Range(0.1, 100.0));
    watch->add_option("-n,--count", settings.count, "Stop after N readings")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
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
        "Ctrl-C ended a motion (the motors are stopped then).");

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
        if (!report_unknown_command(app)) {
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
