/*
 * Checks a robot whose wheels are off the floor by driving it through the daemon, then reports
 * each finding with advice. run_doctor asks for consent, lets Doctor::run do the checks in a fixed
 * order, brings the robot to rest and prints the result. The checks share one list of findings,
 * and the motion measured on each port decides which ports the watchdog and speed tests may drive.
 * Requests use one connection while a KeepAlive sends health updates over TCP, without which the
 * watchdog would stop the motors. A signal sets a flag, which the waits turn into Interrupted.
 */
#include "Doctor.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "Commands.h"
#include "ExitStatus.h"
#include "KeepAlive.h"
#include "Korvane.pb.h"
#include "Output.h"
#include "RobotGeometry.h"
#include "Stop.h"

namespace korvanectl {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Ports are numbered from 0 and the number is used directly as a vector index. The error text in
// positions() has its 4 written out, so the two must change together.
constexpr unsigned PORT_COUNT = 4;
constexpr unsigned IR_SENSOR_COUNT = 5;
// Low enough that a wheel held by a hand or a jammed gear comes to no harm.
constexpr double TEST_POWER_PERCENT = 30.0;
// The help footer in add_doctor_command quotes this time and the 30 % above, so a change to either
// has to be made there too.
constexpr milliseconds PULSE{500};
// A port that moved less than this for a pulse did not move: a few ticks are the coasting of
// the pulse before.
constexpr long MIN_TICKS = 40;
// About seven updates fit into the watchdog's 0.75 s, so a single late one does not stop the
// motors in the middle of a measurement.
constexpr milliseconds KEEPALIVE_PERIOD{100};
// The watchdog acts within 0.75 s of the last update; the rest is for the wheel to coast.
constexpr double WATCHDOG_WINDOW_S = 0.75;
constexpr double WATCHDOG_MARGIN_S = 0.5;
constexpr double SPEED_TARGET_RAD_S = 5.0;
// A share of the target, not a speed: at 5 rad/s a mean from 4.5 to 5.5 rad/s passes.
constexpr double SPEED_TOLERANCE = 0.10;
// The speed-mode gains take some 4 s to bring a wheel within 10 % of 5 rad/s (docs/SIMULATION.md).
constexpr milliseconds SPEED_SETTLE{4500};
constexpr milliseconds SPEED_MEASURE{2000};
constexpr int CONSISTENT_READS = 10;
// More mismatches than this in the daemon's log is a cable or a supply to look at.
constexpr double MISMATCHES_PER_SECOND_LIMIT = 0.1;
// This text and the next are searched for in the daemon's log character by character. If the
// daemon words its messages differently, the mismatches go uncounted and the check passes.
const char* const CHECKSUM_LOG_TEXT = "Received invalid checksum";
const char* const ECHO_LOG_TEXT = "SPI error during read/write of register";
const char* const LOCAL_TCP_HOST = "127.0.0.1";

// Written by the signal handler and read by normal code, which is what volatile sig_atomic_t is
// for.
volatile std::sig_atomic_t interrupted = 0;

// Sets the flag and no more, because printing or talking to the daemon is not allowed inside a
// signal handler. The stop itself happens later, in run_doctor.
void on_interrupt(int) {
    interrupted = 1;
}

// No SA_RESTART: a wait must return so that the doctor sees the flag and stops the motors.
void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    // A request to terminate takes the same path as Ctrl-C, so the motors are stopped in that case
    // too.
    sigaction(SIGTERM, &action, nullptr);
}

// Sleeps for the whole duration or throws Interrupted. Callers that have powered a motor must
// therefore be ready for an exception here.
void pause_for(milliseconds duration) {
    // nanosleep wants whole seconds and a nanosecond part below one second: 4500 ms becomes 4 s
    // and 500000000 ns.
    timespec remaining{static_cast<time_t>(duration.count() / 1000),
                       static_cast<long>(duration.count() % 1000) * 1000000L};
    // A signal ends nanosleep early and leaves the unslept time in `remaining`. If it was not one
    // of the two caught above, the flag is still 0 and the loop sleeps just the rest.
    while (!interrupted && nanosleep(&remaining, &remaining) != 0) {
    }
    if (interrupted) {
        throw Interrupted();
    }
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `pattern` must hold exactly one conversion for a double, such as "%.2f". Text beyond 63
// characters is cut off.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), pattern, value);
    return text;
}

struct Check {
    // NOT_CHECKED is for what the doctor could not judge as it was started; it does not make the
    // run fail. A test that was skipped because of an earlier fault is recorded as FAIL instead.
    enum class Result { PASS, FAIL, NOT_CHECKED };
    std::string name;
    Result result;
    std::string reason;
    std::string advice;
};

// What the owner saw a drive port's wheel do when it was given its forward power.
struct Sighting {
    enum class Wheel { NOT_ASKED, LEFT, RIGHT, NEITHER };
    Wheel wheel = Wheel::NOT_ASKED;
    // Has a meaning only when `wheel` is LEFT or RIGHT; otherwise it keeps its false without
    // anyone having said so.
    bool forward = false;
};

// How a port's count moved for positive and for negative power.
struct PortMotion {
    // Both fields are signed changes of the encoder count, sorted by the sign of the power and not
    // by the direction the wheel turned. A sound port has the first above zero and the second
    // below.
    long positive_ticks = 0;
    long negative_ticks = 0;
    Sighting sighting;
};

bool is_drive_port(unsigned port) {
    return port == robotGeometry::LEFT_WHEEL_PORT || port == robotGeometry::RIGHT_WHEEL_PORT;
}

// The sign of power that drives the port's wheel forward; the right wheel is mirrored.
double forward_sign(unsigned port) {
    // Ports without a drive wheel have no forward direction, so they simply get positive power
    // first.
    return port == robotGeometry::RIGHT_WHEEL_PORT ? robotGeometry::RIGHT_WHEEL_SIGN : 1.0;
}

std::string port_name(unsigned port) {
    return "port " + std::to_string(port);
}

// Any port but the left one yields "right", so call it for drive ports only, as measure_port makes
// sure.
std::string wheel_name(unsigned port) {
    return port == robotGeometry::LEFT_WHEEL_PORT ? "left" : "right";
}

// A line from the terminal, or "" at its end.
std::string read_answer() {
    char line[128];
    if (std::fgets(line, sizeof(line), stdin) == nullptr) {
        // fgets also returns null when a signal breaks off the read. The flag has to be looked at
        // first, or Ctrl-C would pass for the end of input.
        if (interrupted) {
            throw Interrupted();
        }
        return "";
    }
    std::string answer(line);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' ')) {
        answer.pop_back();
    }
    // Lower case lets "Y", "Yes" and "y" all count as 'y' in ask(), which looks at the first
    // letter alone.
    for (auto& letter : answer) {
        letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    }
    return answer;
}

// The first letter of the answer, once it is one of `letters`; 0 at the end of input.
char ask(const std::string& question, const std::string& letters) {
    while (true) {
        // Questions go to stderr so that stdout carries nothing but the report, which may be JSON
        // read by a program.
        std::fprintf(stderr, "%s ", question.c_str());
        std::fflush(stderr);
        if (std::feof(stdin)) {
            return 0;
        }
        const std::string answer = read_answer();
        // An empty answer is ambiguous: a bare Enter asks the question again, while the end of
        // input must return or the loop would go on forever.
        if (answer.empty() && std::feof(stdin)) {
            return 0;
        }
        if (!answer.empty() && letters.find(answer[0]) != std::string::npos) {
            return answer[0];
        }
    }
}

class Doctor {
public:
    // Given a local socket, health updates take a second route over TCP on this computer, so they
    // do not compete with the requests for the socket. Given a TCP endpoint, both use that one.
    Doctor(const Endpoint& endpoint, milliseconds timeout, const DoctorOptions& options)
        : endpoint(endpoint),
          side_channel(endpoint.tcp ? endpoint : Endpoint::parse_tcp(LOCAL_TCP_HOST)),
          timeout(timeout),
          ask_owner(!options.yes),
          log_path(options.log_path),
          connection(endpoint) {
        connection.set_timeout(timeout);
        // The local socket serves one client at a time: let it go between requests.
        connection.set_one_request_per_connection(true);
    }

    // The order matters. Nothing moves until the daemon has answered, health updates run before
    // the first motor gets power, and ports are measured and judged before the tests that rely on
    // them. The findings are returned in the order they were added, which is the order of the
    // report.
    std::vector<Check> run() {
        started = Clock::now();
        // Taken before the first request, so check_board_log counts what the daemon logs during
        // this run and not older entries.
        log_start = log_size();
        if (!check_transports()) {
            // Returns before a KeepAlive exists and before any motor has been powered; the list
            // already holds the failures.
            return checks;
        }
        keepalive = std::make_unique<KeepAlive>(side_channel, timeout, KEEPALIVE_PERIOD);
        // Cuts any power left from before the run, since the next check needs counts that stand
        // still.
        stop_all();
        wait_until_at_rest();
        check_consistent_reads();
        std::vector<PortMotion> motions;
        // All ports are measured before any is judged; judge_drive_ports later needs the same
        // motions, with what the owner saw.
        for (unsigned port = 0; port < PORT_COUNT; ++port) {
            motions.push_back(measure_port(port));
        }
        std::vector<bool> port_ok;
        for (unsigned port = 0; port < PORT_COUNT; ++port) {
            port_ok.push_back(judge_port(port, motions[port]));
        }
        judge_drive_ports(motions);
        check_emitters();
        check_watchdog(port_ok);
        check_speed_loop(port_ok);
        check_board_log();
        return checks;
    }

    /// Power 0 on all four ports and the emitters off, over whichever transport takes it.
    void leave_at_rest() {
        // Health updates end first. Should the stop below fail, the daemon's watchdog is then no
        // longer held off and can stop the wheels itself.
        keepalive.reset();
        try {
            send_stop(endpoint, side_channel, timeout);
            call<Korvane::IRSensorsDisableRequest>("ir off");
        } catch (const std::exception& error) {
            // The failure is reported and not passed on, so run_doctor can still print its report
            // or return its own exit status.
            std::fprintf(stderr, "korvanectl: doctor: the stop at the end failed: %s\n", error.what());
        }
    }

private:
    void add(const std::string& name, Check::Result result, const std::string& reason, const std::string& advice) {
        checks.push_back({name, result, reason, advice});
    }

    // `command_name` selects the response type and `Request` the message sent, so the two must
    // belong to the same command: callers cast the result to a fixed type without a check. The
    // name must also be one find_command knows, as its result is dereferenced at once.
    template <typename Request>
    std::unique_ptr<google::protobuf::Message> call(const std::string& command_name) {
        const Command& command = *find_command(command_name);
        return decode_response(connection.call(make_request<Request>()), command.response_type());
    }

    std::vector<long> positions() {
        const auto response = call<Korvane::EncoderReadPositionsRequest>("positions");
        const auto& read = static_cast<const Korvane::EncoderReadPositionsResponse&>(*response);
        std::vector<long> counts(read.positions().begin(), read.positions().end());
        // With the size settled here, callers may index the result with any port below PORT_COUNT.
        if (counts.size() != PORT_COUNT) {
            throw ProtocolError("the daemon sent " + std::to_string(counts.size()) + " encoder counts, not 4");
        }
        return counts;
    }

    // Returns as many readings as the daemon sent; check_emitters compares the number before it
    // indexes them.
    std::vector<unsigned> ir_readings() {
        const auto response = call<Korvane::IRSensorsReadAllRequest>("ir read");
        const auto& read = static_cast<const Korvane::IRSensorsReadAllResponse&>(*response);
        return {read.data().begin(), read.data().end()};
    }

    // `percent` is signed, and its sign gives the direction. The power stays on after the call
    // returns, so whoever sets it also has to take it away.
    void set_power(unsigned port, double percent) {
        auto request = make_request<Korvane::MotorsSetPowerRequest>();
        auto* element = request.add_requests();
        element->set_port(port);
        element->set_power(percent);
        decode_response(connection.call(request), find_command("power")->response_type());
    }

    // All targets travel in one request, so both wheels are started together and settle over the
    // same time.
    void set_speed(const std::vector<std::pair<unsigned, double>>& targets) {
        auto request = make_request<Korvane::MotorsSetSpeedRequest>();
        for (const auto& [port, speed] : targets) {
            auto* element = request.add_requests();
            element->set_port(port);
            element->set_speed(speed);
        }
        decode_response(connection.call(request), find_command("speed")->response_type());
    }

    void stop_all() { decode_response(connection.call(*stop_request()), find_command("stop")->response_type()); }

    // Until two reads 100 ms apart agree, or for at most 2 s: a wheel coasts after its pulse.
    void wait_until_at_rest() {
        auto last = positions();
        // 20 pauses of 100 ms make up the 2 s, and the requests come on top. If the counts still
        // change then, it returns without an error and the caller goes on.
        for (int tries = 0; tries < 20; ++tries) {
            pause_for(milliseconds(100));
            auto now = positions();
            // Compares the counts of all four ports, so a wheel turning on any of them prolongs
            // the wait.
            if (now == last) {
                return;
            }
            last = now;
        }
    }

    // Tries each distinct transport and adds one finding for it, going on after a failure so that
    // the report names every one that is down. With a TCP endpoint there is just one to try.
    bool check_transports() {
        std::vector<Endpoint> endpoints;
        if (!endpoint.tcp) {
            endpoints.push_back(endpoint);
        }
        endpoints.push_back(side_channel);
        bool all_answer = true;
        for (const auto& each : endpoints) {
            const std::string name = "daemon answers on " + (each.tcp ? "TCP " + each.describe() : each.describe());
            try {
                Connection probe(each);
                probe.set_timeout(timeout);
                decode_response(probe.call(make_request<Korvane::HealthUpdateRequest>()),
                                Korvane::GenericResponse::descriptor());
                add(name, Check::Result::PASS, "a health update was answered", "");
            } catch (const Interrupted&) {
                // Must stay ahead of the general handler, so that Ctrl-C can end the run instead
                // of being recorded as a daemon that does not answer.
                throw;
            } catch (const std::exception& error) {
                all_answer = false;
                add(name, Check::Result::FAIL, error.what(),
                    "is korvane_server running (systemctl status korvane)? Is another client holding the local "
                    "socket? The daemon's log says why it ended");
            }
        }
        if (!all_answer) {
            // One entry stands for all the checks that are skipped, so the report shows that they
            // were not simply forgotten.
            add("motor, encoder, IR, watchdog and speed checks", Check::Result::FAIL,
                "not tried: the daemon does not answer on both transports",
                "start the daemon, then run the doctor again");
        }
        return all_answer;
    }

    // Relies on run() having waited for the wheels to stop: on a wheel that still coasts, honest
    // counts would differ and look like a bad board.
    void check_consistent_reads() {
        const auto first = positions();
        // Starts at 1 because `first` is already one of the ten reads; nine more follow, 20 ms
        // apart.
        for (int read = 1; read < CONSISTENT_READS; ++read) {
            pause_for(milliseconds(20));
            const auto again = positions();
            if (again != first) {
                add("board answers consistently", Check::Result::FAIL,
                    "the encoder counts of wheels at rest changed between reads", board_advice());
                return;
            }
        }
        add("board answers consistently", Check::Result::PASS,
            std::to_string(CONSISTENT_READS) + " reads of the counts at rest agreed", "");
    }

    static std::string board_advice() {
        return "check the SPI cable between the computer and the board, and the board's supply";
    }

    // Powers `port` for PULSE at `percent` and returns how far its count moved.
    long pulse(unsigned port, double percent) {
        const auto before = positions();
        set_power(port, percent);
        try {
            pause_for(PULSE);
        } catch (...) {
            // Without this, an interruption would leave the port powered while the exception
            // travels up. Errors from the other requests are not caught here; for them
            // leave_at_rest in run_doctor takes the power away.
            set_power(port, 0.0);
            throw;
        }
        // Read while the power is still on, so the result covers the driven time and not the
        // coasting after it. The coasting is waited out below, so that it does not count towards
        // the next pulse.
        const auto after = positions();
        set_power(port, 0.0);
        wait_until_at_rest();
        return after[port] - before[port];
    }

    PortMotion measure_port(unsigned port) {
        PortMotion motion;
        const double forward = forward_sign(port) * TEST_POWER_PERCENT;
        // The forward pulse comes first because the question that follows is about the forward
        // turn. By then pulse() has waited for the wheel to stop, and health updates go on while
        // the owner thinks.
        const long forward_ticks = pulse(port, forward);
        if (ask_owner && is_drive_port(port)) {
            motion.sighting = ask_about_wheel(port);
        }
        const long backward_ticks = pulse(port, -forward);
        // Sorts the ticks from forward and backward to positive and negative power. For a port
        // whose forward sign is -1, forward is -30 %, so forward_ticks goes into negative_ticks.
        motion.positive_ticks = forward > 0 ? forward_ticks : backward_ticks;
        motion.negative_ticks = forward > 0 ? backward_ticks : forward_ticks;
        return motion;
    }

    static Sighting ask_about_wheel(unsigned port) {
        Sighting sighting;
        const char wheel = ask(port_name(port) + " was just given the power that drives the " + wheel_name(port) +
                                   " wheel forward. Which wheel turned: left, right or neither? [l/r/n]",
                               "lrn");
        // At the end of input the sighting stays NOT_ASKED, which judge_drive_ports later reports
        // as a missing answer.
        if (wheel == 0) {
            return sighting;
        }
        sighting.wheel = wheel == 'l'   ? Sighting::Wheel::LEFT
                         : wheel == 'r' ? Sighting::Wheel::RIGHT
                                        : Sighting::Wheel::NEITHER;
        if (sighting.wheel != Sighting::Wheel::NEITHER) {
            sighting.forward = ask("Did it turn forward (the way the robot drives forward)? [y/n]", "yn") == 'y';
        }
        return sighting;
    }

    // Two checks for each port: the encoder moves, and it counts with the sign of the power.
    bool judge_port(unsigned port, const PortMotion& motion) {
        const std::string name = port_name(port);
        const std::string counts = "its count moved by " + std::to_string(motion.positive_ticks) + " ticks for +" +
                                   format("%.0f", TEST_POWER_PERCENT) + " % and by " +
                                   std::to_string(motion.negative_ticks) + " for -" +
                                   format("%.0f", TEST_POWER_PERCENT) + " %";
        const auto wheel = motion.sighting.wheel;
        // Both directions must pass the limit: 600 and -580 ticks count as moving, 600 and -35 do
        // not, since 35 is below 40.
        const bool moves =
            std::labs(motion.positive_ticks) >= MIN_TICKS && std::labs(motion.negative_ticks) >= MIN_TICKS;
        const std::string moves_name = name + " encoder moves with its motor";
        if (!moves) {
            // The count alone cannot tell a dead encoder from a wheel that stands still. What the
            // owner saw separates the two; without it the last branch names both.
            if (wheel == Sighting::Wheel::NEITHER) {
                add(moves_name, Check::Result::FAIL,
                    name + ": the wheel did not turn (motor not driven or wheel jammed); " + counts,
                    "check the motor leads of " + name + " and that its wheel turns freely by hand");
            } else if (wheel != Sighting::Wheel::NOT_ASKED) {
                add(moves_name, Check::Result::FAIL,
                    name + ": encoder dead (the wheel turned, its count did not); " + counts,
                    "check the encoder cable and its supply on " + name);
            } else {
                add(moves_name, Check::Result::FAIL,
                    name + ": encoder dead, or the wheel jammed or its motor not driven; " + counts,
                    "if the wheel turns, check the encoder cable and its supply on " + name +
                        "; if it does not, check its motor leads and that it turns freely by hand");
            }
        } else {
            add(moves_name, Check::Result::PASS, counts, "");
        }

        std::string sign_name = name + " counts with the sign of its power";
        if (port == robotGeometry::LEFT_WHEEL_PORT) {
            sign_name = name + " counts forward (left wheel, counts up)";
        } else if (port == robotGeometry::RIGHT_WHEEL_PORT) {
            sign_name = name + " counts forward (right wheel, counts down)";
        }
        if (!moves) {
            // A count that hardly moves has no sign worth judging, but an entry is added all the
            // same, so each port has its two lines in the report.
            add(sign_name, Check::Result::FAIL, "not judged: the encoder does not move", "mend the encoder first");
            return false;
        }
        // 600 and -580 count along, -600 and 580 count against, and 600 and 550 do neither.
        const bool counts_along = motion.positive_ticks > 0 && motion.negative_ticks < 0;
        const bool counts_against = motion.positive_ticks < 0 && motion.negative_ticks > 0;
        const bool sighted = wheel == Sighting::Wheel::LEFT || wheel == Sighting::Wheel::RIGHT;
        // Plugged into the other drive port, a wheel turns backwards for this port's forward
        // power, since the two are mirrored: that is the swap, not a reversed motor.
        const bool own_wheel =
            wheel == (port == robotGeometry::LEFT_WHEEL_PORT ? Sighting::Wheel::LEFT : Sighting::Wheel::RIGHT);
        // Port 3 turning the left wheel forward gives true == true. Turning the right wheel
        // backwards gives false == false, which is still as wired. The left wheel turning
        // backwards gives false == true, and so a reversed motor.
        const bool turned_as_wired = motion.sighting.forward == own_wheel;
        if (counts_along) {
            // Two reversals cancel out in the numbers: the count agrees with the power although
            // the wheel turns backwards. What the owner saw is the one clue to it.
            if (sighted && !turned_as_wired) {
                add(sign_name, Check::Result::FAIL,
                    name + ": motor and encoder both reversed: the wheel turned backwards and its count agreed",
                    "swap the motor leads of " + name + " and its encoder wires A and B");
                return false;
            }
            add(sign_name, Check::Result::PASS, "positive power counts up, negative counts down", "");
            return true;
        }
        // Both counts are at least MIN_TICKS in size here, so neither is zero; what remains is two
        // counts with the same sign.
        if (!counts_against) {
            add(sign_name, Check::Result::FAIL, name + ": the count went the same way for both powers; " + counts,
                "check the encoder cable of " + name + " (a channel may be missing)");
            return false;
        }
        if (sighted && turned_as_wired) {
            add(sign_name, Check::Result::FAIL,
                name + ": encoder counts backwards (the wheel turned the right way, its count the other way)",
                "swap the encoder wires A and B of " + name);
        } else if (sighted) {
            add(sign_name, Check::Result::FAIL, name + ": motor reversed (the wheel turned the wrong way)",
                "swap the motor leads of " + name);
        } else {
            // Reached when no turning wheel was reported, so the advice has to cover both causes.
            // The hint about --yes is added for drive ports alone, as no question is asked about
            // the others.
            add(sign_name, Check::Result::FAIL,
                name + ": counts backwards for its power: motor reversed or encoder counts backwards; " + counts,
                "if the wheel turns backwards for its forward power, swap the motor leads of " + name +
                    "; if it turns forward, swap the encoder wires A and B of " + name +
                    (is_drive_port(port) ? "; run the doctor without --yes to be asked which" : ""));
        }
        return false;
    }

    // Adds exactly one finding for both drive ports and stops at the first that is wrong. It needs
    // the owner's eyes: with swapped plugs, motor and encoder move together and each port's counts
    // look right.
    void judge_drive_ports(const std::vector<PortMotion>& motions) {
        // The port numbers are written out here and in the PASS text below, so they must follow
        // any change in robotGeometry.
        const std::string name = "drive wheels on ports 3 (left) and 0 (right)";
        if (!ask_owner) {
            add(name, Check::Result::NOT_CHECKED,
                "not observable through the daemon: with the wheels off the floor each port moves only its own "
                "count, whichever wheel it turns",
                "run the doctor without --yes and say which wheel turned");
            return;
        }
        for (unsigned port : {robotGeometry::LEFT_WHEEL_PORT, robotGeometry::RIGHT_WHEEL_PORT}) {
            const auto wheel = motions[port].sighting.wheel;
            const auto expected =
                port == robotGeometry::LEFT_WHEEL_PORT ? Sighting::Wheel::LEFT : Sighting::Wheel::RIGHT;
            if (wheel == Sighting::Wheel::NOT_ASKED) {
                add(name, Check::Result::FAIL, "no answer about " + port_name(port), "answer the questions");
                return;
            }
            if (wheel == Sighting::Wheel::NEITHER) {
                add(name, Check::Result::FAIL, port_name(port) + " turned no wheel",
                    "check the motor leads of " + port_name(port));
                return;
            }
            // One wrong wheel is enough to call it a swap, so the other port is not looked at any
            // more.
            if (wheel != expected) {
                const unsigned other = port == robotGeometry::LEFT_WHEEL_PORT ? robotGeometry::RIGHT_WHEEL_PORT
                                                                              : robotGeometry::LEFT_WHEEL_PORT;
                add(name, Check::Result::FAIL,
                    "drive ports swapped: " + port_name(port) + " turns the " +
                        (expected == Sighting::Wheel::LEFT ? "right" : "left") + " wheel",
                    "swap the plugs of " + port_name(port) + " and " + port_name(other) +
                        ", motor and encoder together");
                return;
            }
        }
        add(name, Check::Result::PASS, "the owner saw port 3 turn the left wheel and port 0 the right one", "");
    }

    void check_emitters() {
        const std::string name = "IR emitters switch and the readings change";
        call<Korvane::IRSensorsEnableRequest>("ir on");
        // Gives the new emitter state time to show in the readings before they are taken; the same
        // wait follows the switch to off.
        pause_for(milliseconds(100));
        const auto lit = ir_readings();
        call<Korvane::IRSensorsDisableRequest>("ir off");
        pause_for(milliseconds(100));
        const auto dark = ir_readings();
        // Both lists are indexed up to IR_SENSOR_COUNT below, so a wrong number of readings has to
        // end the check here.
        if (lit.size() != IR_SENSOR_COUNT || dark.size() != IR_SENSOR_COUNT) {
            add(name, Check::Result::FAIL, "the daemon sent " + std::to_string(lit.size()) + " IR readings, not 5",
                "update the daemon and korvanectl together");
            return;
        }
        std::string unchanged;
        std::string readings;
        for (unsigned sensor = 0; sensor < IR_SENSOR_COUNT; ++sensor) {
            readings += (sensor == 0 ? "" : ", ") + std::to_string(lit[sensor]) + "/" + std::to_string(dark[sensor]);
            // A single sensor with equal values fails the whole check. Readings of 812/90 and
            // 300/300 for sensors 0 and 1 put "1" into the list.
            if (lit[sensor] == dark[sensor]) {
                unchanged += (unchanged.empty() ? "" : ", ") + std::to_string(sensor);
            }
        }
        readings = "on/off: " + readings;
        if (!unchanged.empty()) {
            add(name, Check::Result::FAIL,
                "sensor " + unchanged + " read the same with the emitters on and off; " + readings,
                "check the emitters' supply and the sensors' cable; hold a hand 5 cm in front of the robot and run "
                "again");
            return;
        }
        add(name, Check::Result::PASS, readings, "");
    }

    // Lets a port turn, ends the health updates and times how long the wheel goes on. It depends
    // on position reads not counting as a sign of life for the watchdog, as they continue all the
    // while.
    void check_watchdog(const std::vector<bool>& port_ok) {
        const std::string name = "watchdog stops the motors";
        // One past the last port stands for "none found" until the loop picks one.
        unsigned port = PORT_COUNT;
        // The first port in this order that counts properly is used, as the stop is seen through
        // its encoder. unsigned{} gives the list a single element type, which a loop over a braced
        // list needs.
        for (unsigned candidate :
             {unsigned{robotGeometry::LEFT_WHEEL_PORT}, 1U, 2U, unsigned{robotGeometry::RIGHT_WHEEL_PORT}}) {
            if (port_ok[candidate]) {
                port = candidate;
                break;
            }
        }
        if (port == PORT_COUNT) {
            add(name, Check::Result::FAIL, "not tried: no port counts as it should", "mend the ports first");
            return;
        }
        set_power(port, forward_sign(port) * TEST_POWER_PERCENT);
        // The wheel must be turning when the updates end, or a port that had not started yet would
        // look like one that was stopped.
        pause_for(milliseconds(300));
        // Destroying the KeepAlive is what ends the updates, and the clock starts right after it.
        keepalive.reset();
        const auto silent_since = Clock::now();
        // The first read of a run of three equal ones, 50 ms apart, is when the wheel stopped.
        auto last = positions();
        auto last_change = Clock::now();
        int equal_reads = 0;
        double stopped_after = -1.0;
        while (seconds_since(silent_since) < 3.0) {
            pause_for(milliseconds(50));
            const auto now = positions();
            if (now[port] == last[port]) {
                // Three equal reads guard against a wheel that is merely slow. If the count last
                // changed at 0.70 s, the third equal read comes at about 0.85 s, but 0.70 is what
                // gets reported.
                if (++equal_reads == 3) {
                    stopped_after = std::chrono::duration<double>(last_change - silent_since).count();
                    break;
                }
            } else {
                equal_reads = 0;
                last_change = Clock::now();
                last = now;
            }
        }
        // Takes the power away before updates resume, so the port has nothing to run on once the
        // watchdog is content again. It is also what stops the wheel if the watchdog did not.
        set_power(port, 0.0);
        keepalive = std::make_unique<KeepAlive>(side_channel, timeout, KEEPALIVE_PERIOD);
        wait_until_at_rest();
        // The limit is 1.25 s: a wheel that stops after 0.90 s passes, one that stops after 1.40 s
        // is late.
        const double limit = WATCHDOG_WINDOW_S + WATCHDOG_MARGIN_S;
        // Still -1 means that the 3 s ran out without three equal reads in a row.
        if (stopped_after < 0.0) {
            add(name, Check::Result::FAIL, port_name(port) + " still turned 3 s after the last health update",
                "the daemon's watchdog does not act: check its version and its log");
        } else if (stopped_after > limit) {
            add(name, Check::Result::FAIL,
                port_name(port) + " stopped " + format("%.2f", stopped_after) +
                    " s after the health updates stopped, later than " + format("%.2f", limit) + " s",
                "the watchdog acts late: is the computer overloaded? Check the daemon's log");
        } else {
            add(name, Check::Result::PASS,
                port_name(port) + " stopped " + format("%.2f", stopped_after) + " s after the health updates stopped",
                "");
        }
    }

    // Runs both drive wheels at once if both ports were judged good, or the good one alone. A port
    // left out gets its FAIL before anything turns.
    void check_speed_loop(const std::vector<bool>& port_ok) {
        std::vector<std::pair<unsigned, double>> targets;
        for (unsigned port : {robotGeometry::LEFT_WHEEL_PORT, robotGeometry::RIGHT_WHEEL_PORT}) {
            const std::string name =
                port_name(port) + " speed loop holds " + format("%.0f", SPEED_TARGET_RAD_S) + " rad/s";
            if (port_ok[port]) {
                targets.emplace_back(port, forward_sign(port) * SPEED_TARGET_RAD_S);
            } else {
                // Under speed control a wrong sign or a still count would run it at full duty.
                add(name, Check::Result::FAIL, "not tried: " + port_name(port) + " does not count as it should",
                    "mend the port first");
            }
        }
        if (targets.empty()) {
            return;
        }
        set_speed(targets);
        // The two reads are kept outside the try block because the means are worked out after the
        // motors have stopped.
        std::vector<long> first;
        Clock::time_point first_time;
        std::vector<long> last;
        try {
            pause_for(SPEED_SETTLE);
            first = positions();
            first_time = Clock::now();
            pause_for(SPEED_MEASURE);
            last = positions();
        } catch (...) {
            // A speed target keeps a wheel turning until it is stopped, so an interruption or a
            // failed read has to stop it before the exception goes on.
            stop_all();
            throw;
        }
        // Uses the time that really passed between the two reads, which is longer than
        // SPEED_MEASURE by the request time. It must be taken before stop_all, whose own round
        // trip would otherwise make the mean too low.
        const double elapsed = seconds_since(first_time);
        stop_all();
        wait_until_at_rest();
        for (const auto& [port, target] : targets) {
            const std::string name =
                port_name(port) + " speed loop holds " + format("%.0f", SPEED_TARGET_RAD_S) + " rad/s";
            // Ticks per second become rad/s: a change of exactly TICKS_PER_TURN in 2.0 s is one
            // turn, or 3.14 rad/s. The result is signed and is compared with a signed target.
            const double mean =
                (last[port] - first[port]) / elapsed * 2.0 * robotGeometry::PI / robotGeometry::TICKS_PER_TURN;
            const std::string measured = "mean " + format("%.2f", mean) + " rad/s over " + format("%.1f", elapsed) +
                                         " s for a target of " + format("%.1f", target);
            // The tolerance uses the size of the target because a mirrored wheel has a negative
            // one, which would make the limit negative and fail every mean.
            if (std::fabs(mean - target) <= SPEED_TOLERANCE * std::fabs(target)) {
                add(name, Check::Result::PASS, measured, "");
            } else if (std::fabs(mean) < 0.5 * std::fabs(target)) {
                // Below half the target, 2.5 rad/s, the wheel is more likely held or switched off
                // than badly tuned, so the advice starts with the wheel. A mean of 3.14 rad/s goes
                // to the branch below.
                add(name, Check::Result::FAIL,
                    measured + "; if the daemon's log says \"Wheel on port " + std::to_string(port) +
                        " does not follow its target\", its wheel guard stopped the port",
                    "check that the wheel turns freely; then tune the speed loop (korvane_tune)");
            } else {
                add(name, Check::Result::FAIL, measured, "tune the speed loop (korvane_tune)");
            }
        }
    }

    long log_size() const {
        if (log_path.empty()) {
            return 0;
        }
        // Opened at its end, so the position is the size in bytes. A log that cannot be opened
        // gives 0 here and is reported by check_board_log.
        std::ifstream log(log_path, std::ios::ate);
        return log ? static_cast<long>(log.tellg()) : 0;
    }

    void check_board_log() {
        const std::string name = "board answers with good checksums";
        if (log_path.empty()) {
            add(name, Check::Result::NOT_CHECKED,
                "a client cannot see checksum or echo mismatches: the daemon logs them (\"" +
                    std::string(CHECKSUM_LOG_TEXT) + "\", \"" + ECHO_LOG_TEXT + "\") and uses the values as they came",
                "give the doctor the daemon's log with --log FILE, or read it (journalctl -u korvane)");
            return;
        }
        std::ifstream log(log_path);
        if (!log) {
            add(name, Check::Result::FAIL, "cannot read " + log_path, "give the daemon's log with --log FILE");
            return;
        }
        // Skips what was in the log before the run.
        log.seekg(log_start);
        long checksums = 0;
        long echoes = 0;
        for (std::string line; std::getline(log, line);) {
            // The comparison adds 0 or 1, so a line counts once for each text however often it
            // holds it.
            checksums += line.find(CHECKSUM_LOG_TEXT) != std::string::npos;
            echoes += line.find(ECHO_LOG_TEXT) != std::string::npos;
        }
        const double elapsed = seconds_since(started);
        // Judged as a rate because the run's length varies with the answers and the waits: 3
        // mismatches in 40 s are 0.075 per second and pass, 5 are 0.125 and fail.
        const double rate = (checksums + echoes) / elapsed;
        const std::string counted = std::to_string(checksums) + " checksum and " + std::to_string(echoes) +
                                    " echo mismatches in the daemon's log over " + format("%.1f", elapsed) + " s (" +
                                    format("%.2f", rate) + " per second)";
        add(name, rate > MISMATCHES_PER_SECOND_LIMIT ? Check::Result::FAIL : Check::Result::PASS, counted,
            rate > MISMATCHES_PER_SECOND_LIMIT ? board_advice() : "");
    }

    Endpoint endpoint;
    Endpoint side_channel;
    milliseconds timeout;
    // False under --yes; the drive port check is then NOT_CHECKED and a reversed port gets the
    // advice for both causes.
    bool ask_owner;
    std::string log_path;
    Connection connection;
    // Health updates run for as long as this holds an object. It is empty before the transports
    // have answered, during the watchdog test and after leave_at_rest.
    std::unique_ptr<KeepAlive> keepalive;
    std::vector<Check> checks;
    Clock::time_point started;
    // Where this run begins in the daemon's log, in bytes.
    long log_start = 0;
};

const char* result_word(Check::Result result) {
    switch (result) {
        case Check::Result::PASS:
            return "PASS";
        case Check::Result::FAIL:
            return "FAIL";
        // Leaves the switch for the return below, so the function has a value to return on every
        // path.
        case Check::Result::NOT_CHECKED:
            break;
    }
    return "SKIP";
}

// `passed` is worked out by the caller and appears only in the JSON; as text, the exit status
// carries it.
void print_report(const std::vector<Check>& checks, bool json, bool passed) {
    if (!json) {
        for (const auto& check : checks) {
            std::string line = std::string(result_word(check.result)) + "  " + check.name;
            // The text leaves out the reason of a passed check to keep its line short, while the
            // JSON gives it for every check.
            if (check.result != Check::Result::PASS && !check.reason.empty()) {
                line += ": " + check.reason;
            }
            if (!check.advice.empty()) {
                line += " \u2014 advice: " + check.advice;
            }
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
        return;
    }
    google::protobuf::Struct report;
    auto& fields = *report.mutable_fields();
    fields["passed"].set_bool_value(passed);
    auto* list = fields["checks"].mutable_list_value();
    // The list keeps the order of the checks. The keys within an object come from a protobuf map,
    // so readers should not count on their order.
    for (const auto& check : checks) {
        auto& entry = *list->add_values()->mutable_struct_value()->mutable_fields();
        entry["name"].set_string_value(check.name);
        entry["result"].set_string_value(check.result == Check::Result::PASS   ? "pass"
                                         : check.result == Check::Result::FAIL ? "fail"
                                                                               : "not checked");
        // False for "not checked" as well as for "fail"; a reader that needs to tell them apart
        // must use "result".
        entry["passed"].set_bool_value(check.result == Check::Result::PASS);
        entry["reason"].set_string_value(check.reason);
        entry["advice"].set_string_value(check.advice);
    }
    std::string text;
    google::protobuf::util::MessageToJsonString(report, &text);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// True once someone at the terminal said the wheels are off the floor.
bool confirmed(const DoctorOptions& options) {
    if (options.yes) {
        return true;
    }
    // Without a terminal no one can vouch for the wheels, so piped input is refused rather than
    // read as an answer.
    if (!isatty(STDIN_FILENO)) {
        std::fputs(
            "korvanectl: doctor turns the wheels and asks first, but there is no terminal to ask; give --yes "
            "once the wheels are off the floor\n",
            stderr);
        return false;
    }
    return ask("The wheels will turn. Are they off the floor? [y/N]", "yn") == 'y';
}

}  // namespace

// CLI11 writes the parsed values into `options` through references, so the object must outlive the
// parsing.
CLI::App* add_doctor_command(CLI::App& app, DoctorOptions& options) {
    auto* doctor = app.add_subcommand(
        "doctor", "Check a robot on blocks: transports, board, motors, encoders, IR, watchdog, speed loop");
    doctor->add_flag("-y,--yes", options.yes,
                     "The wheels are off the floor: turn them without asking, and ask nothing about them");
    doctor->add_option("--log", options.log_path, "The daemon's log, to count the board's checksum mismatches")
        ->type_name("FILE");
    doctor->footer(
        "Each motor port is powered at 30 % for 0.5 s each way; health updates go over TCP meanwhile.\n"
        "Exit status: 0 when every check passed, 1 when one failed, 64 without --yes and without a\n"
        "terminal, 130 on Ctrl-C. Every way out leaves power 0 on all four ports.");
    return doctor;
}

int run_doctor(const DoctorOptions& options, const Endpoint& endpoint, bool json, milliseconds timeout) {
    // Installed before the first question, so that Ctrl-C at the prompt also ends in INTERRUPTED.
    catch_interrupts();
    try {
        if (!confirmed(options)) {
            // Without a terminal, confirmed() has already explained the refusal, so this line is
            // for an owner who did not say yes.
            if (!options.yes && isatty(STDIN_FILENO)) {
                std::fputs("korvanectl: doctor: nothing was moved\n", stderr);
            }
            return exitStatus::USAGE;
        }
    } catch (const Interrupted&) {
        // Nothing has been powered yet and no Doctor exists, so there is nothing to stop.
        return exitStatus::INTERRUPTED;
    }
    Doctor doctor(endpoint, timeout, options);
    std::vector<Check> checks;
    try {
        checks = doctor.run();
    } catch (const Interrupted&) {
        // pause_for throws for as long as the flag is set. Clearing it keeps any wait from here on
        // from throwing again at once, and lets a second signal be noticed.
        interrupted = 0;
        doctor.leave_at_rest();
        std::fputs("korvanectl: doctor interrupted; the motors are stopped\n", stderr);
        return exitStatus::INTERRUPTED;
    } catch (const std::exception& error) {
        doctor.leave_at_rest();
        std::fprintf(stderr, "korvanectl: doctor: %s; the motors are stopped\n", error.what());
        return exitStatus::FAILED;
    }
    // The robot is brought to rest before the report is printed, so slow or blocked output cannot
    // keep the motors waiting.
    doctor.leave_at_rest();
    bool passed = true;
    for (const auto& check : checks) {
        // NOT_CHECKED does not count against the result, so a run with --yes can still end in
        // SUCCESS.
        passed = passed && check.result != Check::Result::FAIL;
    }
    print_report(checks, json, passed);
    return passed ? exitStatus::SUCCESS : exitStatus::FAILED;
}

}  // namespace korvanectl
