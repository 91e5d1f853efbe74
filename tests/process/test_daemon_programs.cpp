// The whole daemon as a process, held to the same checks in both builds: the simulated build
// (korvane_sim), and the hardware build's own binary (korvane_server) on the simulated board
// behind an emulated /dev/spidev1.2 (korvane_board). Each check sees only what a client and
// the board's frame log see, so it holds either program to the same behaviour.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "BoardRegisters.h"
#include "BusTransactions.h"
#include "ClientRequests.h"
#include "DaemonHarness.h"
#include "DaemonPrograms.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "RobotGeometry.h"
#include "WireVectors.h"

using namespace korvane_test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr const char* FRAME_LOG = "/tmp/frames.log";

constexpr uint8_t REG_MODEL_ID = board::IDENTIFICATION_MODEL_ID;
constexpr uint8_t REG_MOTOR_1_POS_B3 = board::MOTOR_1_POS_B3;
constexpr uint8_t REG_PWM_1_CTRL = board::PWM_1_CTRL;
constexpr uint8_t REG_MOTOR_1_PWM_H = board::MOTOR_1_PWM_H;
constexpr uint8_t REG_IR_1_H = board::IR_1_H;
constexpr uint8_t REG_IR_1_LED = board::IR_1_LED;
constexpr uint8_t REG_MOTOR_1_VEL_H = board::MOTOR_1_VEL_H;
constexpr uint8_t MODE_FORWARD = 1;
constexpr uint8_t MODE_BACKWARD = 2;

// The watchdog stops the robot after 500 ms without a health update, never sooner.
constexpr milliseconds SILENCE_LIMIT(500);

constexpr double TICKS_PER_METRE = robotGeometry::TICKS_PER_METRE;

bool is_write(const Transaction& transaction, uint8_t reg, uint8_t length) {
    return transaction.request[0] == 1 && transaction.request[1] == reg && transaction.request[2] == length;
}

/// The value bytes of a write, after the command, register and length.
std::vector<uint8_t> written_values(const Transaction& transaction) {
    return std::vector<uint8_t>(transaction.request.begin() + 3,
                                transaction.request.begin() + 3 + transaction.request[2]);
}

/// Switching all five emitters off ends every stop of the watchdog.
bool is_emitters_off(const Transaction& transaction) {
    return is_write(transaction, REG_IR_1_LED, 5) && written_values(transaction) == std::vector<uint8_t>(5, 0);
}

size_t count_emitters_off(const std::vector<Transaction>& bus) {
    return static_cast<size_t>(std::count_if(bus.begin(), bus.end(), is_emitters_off));
}

/// The values of the last write of `length` registers from `reg` in `bus`, if there was one.
std::optional<std::vector<uint8_t>> last_write(const std::vector<Transaction>& bus, uint8_t reg, uint8_t length) {
    const auto found =
        std::find_if(bus.rbegin(), bus.rend(), [&](const Transaction& t) { return is_write(t, reg, length); });
    if (found == bus.rend()) {
        return std::nullopt;
    }
    return written_values(*found);
}

/// The last duty written to `port` in `bus`, or -1 if none was.
int last_duty(const std::vector<Transaction>& bus, uint8_t port) {
    const auto values = last_write(bus, static_cast<uint8_t>(REG_MOTOR_1_PWM_H + 2 * port), 2);
    return values ? (*values)[0] << 8 | (*values)[1] : -1;
}

/// The last mode written to `port` in `bus`, or -1 if none was.
int last_mode(const std::vector<Transaction>& bus, uint8_t port) {
    const auto values = last_write(bus, static_cast<uint8_t>(REG_PWM_1_CTRL + port), 1);
    return values ? (*values)[0] : -1;
}

/// The transactions the board has seen so far, from its frame log.
std::vector<Transaction> bus() {
    return transactions_of(read_frame_log(FRAME_LOG), true);
}

// How long a test waits for what a daemon does by itself on a loaded machine: long enough
// that only a daemon that never does it fails. The waits for its start give up at once if it
// has ended.
constexpr std::chrono::seconds DAEMON_BOUND(60);

/// How the daemon ended, if it did, and the end of what it wrote.
std::string what_the_daemon_said(DaemonRun& run) {
    if (!run.running()) {
        run.wait_for_exit(5);  // it has ended: this only learns how
    }
    const auto out = lines_of(run.standard_output());
    std::string said = "the daemon: " + run.describe_end() + "; the last lines of its output:\n";
    for (size_t i = out.size() > 20 ? out.size() - 20 : 0; i < out.size(); ++i) {
        said += out[i] + "\n";
    }
    return said + "its standard error:\n" + run.standard_error();
}

/// Waits until both servers take connections. The TCP server starts after the local one, and
/// the local one is tried only once it does: under ThreadSanitizer, umockdev's preload library
/// opens and closes descriptors where the sanitizer cannot see it, so a local connection taken
/// and closed while the TCP server makes its socket looks like a race on a reused descriptor.
void wait_until_serving(DaemonRun& run) {
    const auto both_connect = [] {
        return FramedClient::try_tcp().connected() && FramedClient::try_unix_socket().connected();
    };
    ASSERT_TRUE(wait_until([&] { return !run.running() || both_connect(); }, DAEMON_BOUND) && run.running())
        << "the daemon did not come to serve both sockets; " << what_the_daemon_said(run);
}

/// No health update has come since the start, so the watchdog stops the robot about 500 ms
/// after it; waiting for that stop keeps a test from racing it.
void wait_for_start_up_stop(DaemonRun& run) {
    const auto stopped = [] { return count_emitters_off(bus()) >= 1; };
    ASSERT_TRUE(wait_until([&] { return !run.running() || stopped(); }, DAEMON_BOUND) && stopped())
        << "the watchdog's start-up stop never reached the board; " << what_the_daemon_said(run);
}

class DaemonProgramTest : public ::testing::TestWithParam<DaemonProgram> {
protected:
    void start(const std::vector<std::string>& environment = {}) {
        run = start_program(GetParam(), FRAME_LOG, environment);
        wait_until_serving(*run);
    }

    /// For checks that look only at the robot: the simulated build then runs its clock
    /// faster than real time, the hardware build stays on real time as on the robot.
    void start_on_fast_clock(std::vector<std::string> environment = {}) {
        if (speedup() > 1) {
            environment.push_back("KORVANE_SIM_SPEEDUP=" + std::to_string(speedup()));
        }
        start(environment);
    }
    int speedup() const { return GetParam() == DaemonProgram::SIMULATED ? 4 : 1; }
    /// Health updates often enough for the watchdog of a daemon started on its fast clock, with
    /// room for a late one on a loaded machine: the watchdog stops the robot 500 ms of its time
    /// after the last.
    milliseconds health_period() const { return milliseconds(100 / speedup()); }

    std::unique_ptr<DaemonRun> run;
};

/// What a kind of thread or request puts on the bus, for comparing two runs kind by kind.
std::string kind_of(const Transaction& transaction) {
    const bool write = transaction.request[0] == 1;
    const uint8_t reg = transaction.request[1];
    if (write && reg >= REG_PWM_1_CTRL && reg < REG_MOTOR_1_PWM_H + 8) {
        return "motor writes";
    }
    if (write && reg >= REG_IR_1_LED && reg < REG_IR_1_LED + 5) {
        return "emitter writes";
    }
    if (!write && (reg == REG_MOTOR_1_POS_B3 || reg == REG_MOTOR_1_VEL_H)) {
        return "encoder reads";
    }
    if (!write && reg == REG_IR_1_H) {
        return "IR reads";
    }
    if (!write && reg == REG_MODEL_ID) {
        return "version reads";
    }
    return "other";
}

std::string hex(const Frame& frame) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : frame) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

/// The request frames of each kind in the order the board saw them; a request repeated at
/// once (a periodic read) counts once, since how often it comes depends on timing.
std::map<std::string, std::vector<std::string>> requests_by_kind(const std::vector<Transaction>& bus) {
    std::map<std::string, std::vector<std::string>> result;
    for (const auto& transaction : bus) {
        auto& sequence = result[kind_of(transaction)];
        const std::string request = hex(transaction.request);
        if (sequence.empty() || sequence.back() != request) {
            sequence.push_back(request);
        }
    }
    return result;
}

/// One scripted client session; returns what the board saw of it. Both programs reset the
/// board before their first exchange, so the record starts after the reset.
std::vector<Transaction> scripted_session(DaemonProgram program) {
    auto run = start_program(program, FRAME_LOG);
    wait_until_serving(*run);
    wait_for_start_up_stop(*run);
    HealthFeeder feeder;
    EXPECT_TRUE(wait_until([&] { return feeder.last_answered() != Clock::time_point{}; }, DAEMON_BOUND));
    EXPECT_TRUE(
        unix_call<Korvane::GenericResponse>(make_request<Korvane::IRSensorsEnableRequest>()).status().successful());
    EXPECT_EQ(ir_readings().size(), 5u);
    EXPECT_TRUE(set_powers({{0, 50.0}, {3, -50.0}}).status().successful());
    EXPECT_EQ(positions().size(), 4u);
    EXPECT_EQ(velocities().size(), 4u);
    EXPECT_TRUE(set_powers({{0, 0.0}, {3, 0.0}}).status().successful());
    EXPECT_TRUE(
        unix_call<Korvane::GenericResponse>(make_request<Korvane::IRSensorsDisableRequest>()).status().successful());
    // Taken while the watchdog is still fed, so that no stop of its own follows the script.
    return bus();
}

/// Emitters on, then a two-metre motion under way on `motion`, which holds the local socket
/// until the daemon ends: the motion's thread and the odometry's log lines of their own all
/// the while, as the speed loop does.
void start_motion_with_emitters_on(std::optional<FramedClient>& motion) {
    ASSERT_TRUE(
        unix_call<Korvane::GenericResponse>(make_request<Korvane::IRSensorsEnableRequest>()).status().successful());
    auto drive = make_request<Korvane::DriveDistanceRequest>();
    drive.set_distance_m(2.0);
    drive.set_velocity_m_s(0.2);
    motion.emplace(FramedClient::unix_socket());
    ASSERT_TRUE(motion->send_message(drive));
    ASSERT_TRUE(wait_until([] { return last_duty(bus(), 3) > 0; }, std::chrono::seconds(10)));
    // Well into the motion, with its lines coming.
    std::this_thread::sleep_for(milliseconds(300));
    const auto driving = bus();
    ASSERT_GT(last_duty(driving, 3), 0);
    ASSERT_EQ(last_write(driving, REG_IR_1_LED, 5), std::vector<uint8_t>(5, 1));
}

/// Power 0 and coasting on every port, and the emitters off, are the last the board was told.
void expect_robot_left_at_rest(const std::vector<Transaction>& last) {
    for (uint8_t port = 0; port < 4; ++port) {
        EXPECT_EQ(last_duty(last, port), 0) << "port " << int(port);
        EXPECT_EQ(last_mode(last, port), 0) << "port " << int(port);
    }
    EXPECT_EQ(last_write(last, REG_IR_1_LED, 5), std::vector<uint8_t>(5, 0));
}

/// The daemon's last line, naming why it ended, with nothing of another thread after it.
void expect_last_line(const std::string& output, const std::string& reason) {
    const std::regex expected("^\\d{2}:\\d{2}:\\d{2}\\.\\d{3} info    : " + reason +
                              ": motors stopped and IR emitters off, ending korvane_server$");
    const auto lines = lines_of(output);
    ASSERT_FALSE(lines.empty());
    const size_t shown = std::min<size_t>(lines.size(), 5);
    std::string tail;
    for (size_t i = lines.size() - shown; i < lines.size(); ++i) {
        tail += "\n  " + lines[i];
    }
    EXPECT_TRUE(std::regex_match(lines.back(), expected)) << "the log ends with:" << tail;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return std::regex_match(line, expected); }),
              1);
}

}  // namespace

TEST_P(DaemonProgramTest, AnswersOnTheWireAsSpecified) {
    start();
    ASSERT_EQ(wire::GENERIC_RESPONSE_SUCCESS.size(), 31u);
    auto client = FramedClient::unix_socket();

    // A health update is answered with the 31-byte successful GenericResponse.
    ASSERT_TRUE(client.send_frame(wire::GENERIC_REQUEST_HEALTH_UPDATE));
    EXPECT_EQ(client.read_frame().value_or("none"), wire::GENERIC_RESPONSE_SUCCESS);

    // An unknown type is answered, unsuccessfully, on the same connection.
    auto unknown = make_request<Korvane::GenericRequest>();
    unknown.mutable_header()->set_message_type("Korvane.NoSuchRequest");
    ASSERT_TRUE(client.send_message(unknown));
    EXPECT_EQ(client.read_frame().value_or("none"), wire::GENERIC_RESPONSE_UNKNOWN_TYPE);

    // Two frames in one write are two requests, answered in order; a frame may come in pieces.
    const std::string health_frame = std::string(1, static_cast<char>(wire::GENERIC_REQUEST_HEALTH_UPDATE.size())) +
                                     wire::GENERIC_REQUEST_HEALTH_UPDATE;
    const std::string unknown_frame =
        std::string(1, static_cast<char>(unknown.ByteSizeLong())) + unknown.SerializeAsString();
    ASSERT_TRUE(client.send_raw(unknown_frame + health_frame));
    EXPECT_EQ(client.read_frame().value_or("none"), wire::GENERIC_RESPONSE_UNKNOWN_TYPE);
    EXPECT_EQ(client.read_frame().value_or("none"), wire::GENERIC_RESPONSE_SUCCESS);
    ASSERT_TRUE(client.send_raw(health_frame.substr(0, 7)));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(client.send_raw(health_frame.substr(7)));
    EXPECT_EQ(client.read_frame().value_or("none"), wire::GENERIC_RESPONSE_SUCCESS);

    // TCP answers one request, then closes the connection.
    auto tcp = FramedClient::tcp();
    ASSERT_TRUE(tcp.send_raw(health_frame));
    EXPECT_EQ(tcp.read_frame().value_or("none"), wire::GENERIC_RESPONSE_SUCCESS);
    EXPECT_TRUE(tcp.closed_by_peer());
}

TEST_P(DaemonProgramTest, StartsWithTheStartLineAndSaysAtMostOnceWhyTheBoardWasNotReset) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    // The log is written by a thread of its own: the line may come after the socket listens.
    ASSERT_TRUE(wait_until([&] { return run->first_line_seconds() >= 0; }, DAEMON_BOUND));
    const auto lines = lines_of(run->standard_output());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], START_LINE)) << lines[0];
    // The simulated build's reset reaches the simulated board. The hardware build's opens the
    // emulated GPIO chip, whose line requests fail: one line for the whole reset.
    const std::string expected_error =
        GetParam() == DaemonProgram::SIMULATED
            ? ""
            : "gpio: cannot request line 17 of gpiochip0: Operation not supported; the board is not reset\n";
    EXPECT_EQ(run->standard_error(), expected_error);
}

TEST_P(DaemonProgramTest, WatchdogStopsTheMotorsHalfASecondAfterTheLastHealthUpdate) {
    start();
    wait_for_start_up_stop(*run);
    ASSERT_FALSE(HasFatalFailure());

    HealthFeeder feeder;
    ASSERT_TRUE(wait_until([&] { return feeder.last_answered() != Clock::time_point{}; }, DAEMON_BOUND));
    ASSERT_TRUE(set_powers({{1, 40.0}}).status().successful());
    std::this_thread::sleep_for(milliseconds(1500));
    // Fed, it reads the board's version every 250 ms and stops nothing.
    const auto fed = bus();
    EXPECT_EQ(count_emitters_off(fed), 1u);
    EXPECT_GT(last_duty(fed, 1), 0);
    EXPECT_GE(std::count_if(fed.begin(), fed.end(), [](const Transaction& t) { return t.is_read_of(REG_MODEL_ID, 4); }),
              4);

    // Never before half a second of silence. How soon after it is timed on a driven clock by
    // the watchdog's own tests: here a loaded machine may run the check late.
    feeder.stop();
    ASSERT_TRUE(wait_until([] { return count_emitters_off(bus()) >= 2; }, DAEMON_BOUND))
        << "no stop after the health updates ended";
    EXPECT_GE(Clock::now() - feeder.last_sent(), SILENCE_LIMIT);
    const auto stopped = bus();
    for (uint8_t port = 0; port < 4; ++port) {
        EXPECT_EQ(last_duty(stopped, port), 0) << "port " << int(port);
        EXPECT_EQ(last_mode(stopped, port), 0) << "port " << int(port);
    }
}

TEST_P(DaemonProgramTest, HoldsWheelSpeedsOnPortsZeroAndThree) {
    start_on_fast_clock();
    wait_for_start_up_stop(*run);
    ASSERT_FALSE(HasFatalFailure());
    HealthFeeder feeder(health_period());

    ASSERT_TRUE(set_speeds({{0, 10.0}, {3, -10.0}}).status().successful());
    EXPECT_TRUE(wait_for_held_speeds({{0, 10.0}, {3, -10.0}}, 0.05))
        << "the watchdog stopped the robot " << count_emitters_off(bus()) - 1 << " times after its start-up stop";

    // The speed loop reads the velocities and writes duty and mode of the held ports only.
    const auto held = bus();
    const std::vector<Transaction> recent(held.end() - std::min<size_t>(held.size(), 200), held.end());
    EXPECT_GT(std::count_if(recent.begin(), recent.end(),
                            [](const Transaction& t) { return t.is_read_of(REG_MOTOR_1_VEL_H, 8); }),
              20);
    EXPECT_EQ(last_mode(recent, 0), MODE_FORWARD);
    EXPECT_EQ(last_mode(recent, 3), MODE_BACKWARD);
    EXPECT_GT(last_duty(recent, 0), 0);
    EXPECT_GT(last_duty(recent, 3), 0);
    EXPECT_EQ(last_duty(recent, 1), -1);
    EXPECT_EQ(last_duty(recent, 2), -1);
}

TEST_P(DaemonProgramTest, DrivesThirtyCentimetresOnBothWheels) {
    start_on_fast_clock();
    wait_for_start_up_stop(*run);
    ASSERT_FALSE(HasFatalFailure());
    HealthFeeder feeder(health_period());

    const auto before = positions();
    auto request = make_request<Korvane::DriveDistanceRequest>();
    request.set_distance_m(0.3);
    request.set_velocity_m_s(0.2);
    const auto response = unix_call<Korvane::GenericResponse>(request, 20000);
    EXPECT_TRUE(response.status().successful()) << response.status().error_message();

    // At rest once the counts stop changing.
    auto after = positions();
    ASSERT_TRUE(wait_until(
        [&] {
            const auto previous = after;
            std::this_thread::sleep_for(milliseconds(100));
            after = positions();
            return after == previous;
        },
        DAEMON_BOUND));
    // Forward travel counts up on the left wheel (port 3) and down on the right (port 0).
    EXPECT_NEAR((after.at(3) - before.at(3)) / TICKS_PER_METRE, 0.3, 0.02);
    EXPECT_NEAR(-(after.at(0) - before.at(0)) / TICKS_PER_METRE, 0.3, 0.02);
}

TEST_P(DaemonProgramTest, AnswersEveryRequestWhileTheBoardCorruptsSomeReplies) {
    start_on_fast_clock({"KORVANE_SIM_FAULT_RATE=0.1"});
    wait_for_start_up_stop(*run);
    ASSERT_FALSE(HasFatalFailure());
    HealthFeeder feeder(health_period());
    // The speed loop keeps the bus busy meanwhile; the sensor reads outlast their caches.
    ASSERT_TRUE(set_speeds({{0, 5.0}, {3, -5.0}}).status().successful());
    auto client = FramedClient::unix_socket();
    int answered = 0;
    for (int i = 0; i < 60; ++i) {
        const auto health = client.call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>());
        const auto counts =
            client.call<Korvane::EncoderReadPositionsResponse>(make_request<Korvane::EncoderReadPositionsRequest>());
        const auto speeds =
            client.call<Korvane::EncoderReadVelocitiesResponse>(make_request<Korvane::EncoderReadVelocitiesRequest>());
        const auto ir =
            client.call<Korvane::IRSensorsReadAllResponse>(make_request<Korvane::IRSensorsReadAllRequest>());
        answered += health.status().successful() + counts.status().successful() + speeds.status().successful() +
                    ir.status().successful();
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(answered, 240);

    // Every corrupted reply reached the daemon, which said so and went on. Its lines come
    // from the log thread, after the board wrote the exchange to its frame log: counted
    // first, they cannot outnumber the corrupted replies counted after them.
    const auto logged = [&] {
        const auto lines = lines_of(run->standard_output());
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("SPI error during read/write of register") != std::string::npos;
        });
    };
    EXPECT_TRUE(wait_until([&] { return logged() > 0; }, DAEMON_BOUND));
    const auto logged_count = logged();
    const auto seen = bus();
    const auto corrupted =
        std::count_if(seen.begin(), seen.end(), [](const Transaction& t) { return t.reply[1] != t.request[1]; });
    EXPECT_GT(corrupted, 0) << seen.size() << " transactions";
    EXPECT_LE(logged_count, corrupted);
    EXPECT_EQ(run->describe_end(), "still running");
}

TEST_P(DaemonProgramTest, MissingSpiDeviceEndsTheProcessWithStatusOneAtTheFirstCheck) {
    run = start_program(GetParam(), FRAME_LOG, {"KORVANE_SIM_FAIL_OPEN=1"});
    // Its life would be twelve hours: ending at all shows the watchdog's first bus access.
    run->wait_for_exit(20);
    EXPECT_TRUE(run->exited_with(1)) << run->describe_end();

    const auto lines = lines_of(run->standard_output());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], START_LINE)) << lines[0];
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return std::regex_match(line, OPEN_FAILURE_LINE); }),
              1);
    EXPECT_TRUE(std::regex_match(lines.back(), OPEN_FAILURE_LINE)) << "last line: " << lines.back();
    EXPECT_GE(run->seconds_run(), RESET_SECONDS);
    EXPECT_TRUE(bus().empty());
}

/// A way the daemon is told to end, what its last line names and the status it ends with.
struct StopSignalCase {
    int signal;
    const char* name;
    int exit_status;
};

void PrintTo(const StopSignalCase& stop, std::ostream* out) {
    *out << stop.name;
}

// SIGTERM and SIGINT are how the daemon is asked to end (status 0, as systemd's Restart= and a
// clean "systemctl stop" expect); any other is reported as an end by that signal would be.
const StopSignalCase STOP_SIGNAL_CASES[] = {
    {SIGTERM, "SIGTERM", 0},
    {SIGINT, "SIGINT", 0},
    {SIGHUP, "SIGHUP", 128 + SIGHUP},
    {SIGQUIT, "SIGQUIT", 128 + SIGQUIT},
    {SIGUSR1, "SIGUSR1", 128 + SIGUSR1},
    {SIGUSR2, "SIGUSR2", 128 + SIGUSR2},
    {SIGALRM, "SIGALRM", 128 + SIGALRM},
};

class StopSignalTest : public ::testing::TestWithParam<std::tuple<DaemonProgram, StopSignalCase>> {};

TEST_P(StopSignalTest, WhileDrivingStopsTheMotorsAndTheEmittersAndSaysSoLast) {
    const auto [program, stop] = GetParam();
    auto run = start_program(program, FRAME_LOG);
    wait_until_serving(*run);
    wait_for_start_up_stop(*run);
    ASSERT_FALSE(HasFatalFailure());
    // Fed often, so that the servers log lines of their own up to the very end.
    HealthFeeder feeder(milliseconds(20));
    std::optional<FramedClient> motion;
    start_motion_with_emitters_on(motion);
    ASSERT_FALSE(HasFatalFailure());

    const pid_t daemon = daemon_process_id(program, *run);
    ASSERT_GT(daemon, 0);
    // Its end comes within a second (StopSignal times that on the simulated build); here,
    // where every stop write crosses the emulated device, a bound with room for a sanitizer.
    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(daemon, stop.signal), 0);
    run->wait_for_exit(std::chrono::duration<double>(signalled - run->started()).count() + 5);
    EXPECT_TRUE(run->exited_with(stop.exit_status)) << run->describe_end() << "\n" << run->standard_error();

    expect_robot_left_at_rest(bus());
    expect_last_line(run->standard_output(), std::string("Received ") + stop.name);
}

INSTANTIATE_TEST_SUITE_P(Sim, StopSignalTest,
                         ::testing::Combine(::testing::Values(DaemonProgram::SIMULATED),
                                            ::testing::ValuesIn(STOP_SIGNAL_CASES)),
                         [](const auto& info) { return std::string(std::get<1>(info.param).name); });
#ifdef KORVANE_BOARD_BINARY
// Named so that ctest gives them the board's label.
INSTANTIATE_TEST_SUITE_P(EmulatedBoard, StopSignalTest,
                         ::testing::Combine(::testing::Values(DaemonProgram::HARDWARE_ON_BOARD),
                                            ::testing::ValuesIn(STOP_SIGNAL_CASES)),
                         [](const auto& info) { return std::string(std::get<1>(info.param).name); });
#endif

TEST(SimulatedDaemonLifetime, EndingWhileDrivingStopsTheMotorsAndTheEmittersAndSaysSoLast) {
    // Long enough to start driving on a loaded machine; its end then comes while the robot drives.
    constexpr int lifetime_ms = 8000;
    auto run =
        start_program(DaemonProgram::SIMULATED, FRAME_LOG, {"KORVANE_SIM_LIFETIME_MS=" + std::to_string(lifetime_ms)});
    wait_until_serving(*run);
    wait_for_start_up_stop(*run);
    ASSERT_FALSE(HasFatalFailure());
    HealthFeeder feeder(milliseconds(20));
    std::optional<FramedClient> motion;
    start_motion_with_emitters_on(motion);
    ASSERT_FALSE(HasFatalFailure());

    run->wait_for_exit(lifetime_ms / 1000.0 + 30);
    // Still driving to the end: the watchdog never stopped it before.
    EXPECT_EQ(count_emitters_off(bus()), 2u);
    EXPECT_TRUE(run->exited_with(0)) << run->describe_end() << "\n" << run->standard_error();
    expect_robot_left_at_rest(bus());
    expect_last_line(run->standard_output(), "End of service lifetime");
}

// The cross build has no korvane_board to run the safe stop under.
#ifdef KORVANE_BOARD_BINARY
TEST(EmulatedBoard, SafeStopAfterTheDaemonWasKilledWhileDrivingWritesPowerZeroAndEmittersOff) {
    if (daemon_programs().size() < 2) {
        GTEST_SKIP() << "korvane_board is not built here";
    }
    auto run = start_program(DaemonProgram::HARDWARE_ON_BOARD, FRAME_LOG);
    wait_until_serving(*run);
    wait_for_start_up_stop(*run);
    ASSERT_FALSE(HasFatalFailure());
    {
        HealthFeeder feeder;
        std::optional<FramedClient> motion;
        start_motion_with_emitters_on(motion);
        ASSERT_FALSE(HasFatalFailure());
        const pid_t daemon = daemon_process_id(DaemonProgram::HARDWARE_ON_BOARD, *run);
        ASSERT_GT(daemon, 0);
        ASSERT_EQ(::kill(daemon, SIGKILL), 0);
        run->wait_for_exit(std::chrono::duration<double>(Clock::now() - run->started()).count() + 20);
    }
    EXPECT_TRUE(run->exited_with(128 + SIGKILL)) << run->describe_end();
    // Nothing stopped the robot: the board would go on with the last duty.
    const auto killed = bus();
    EXPECT_GT(last_duty(killed, 3), 0);
    EXPECT_EQ(last_write(killed, REG_IR_1_LED, 5), std::vector<uint8_t>(5, 1));

    constexpr const char* STOP_FRAME_LOG = "/tmp/safe_stop_frames.log";
    DaemonRun safe_stop({KORVANE_BOARD_BINARY, "--frames", STOP_FRAME_LOG, "--", KORVANE_SAFE_STOP_BINARY}, {});
    safe_stop.wait_for_exit(20);
    EXPECT_TRUE(safe_stop.exited_with(0)) << safe_stop.describe_end() << "\n" << safe_stop.standard_error();
    const auto stop_bus = transactions_of(read_frame_log(STOP_FRAME_LOG));
    expect_robot_left_at_rest(stop_bus);
    // Only writes: duty and mode of each port, then the emitters.
    EXPECT_EQ(stop_bus.size(), 9u);
    EXPECT_EQ(safe_stop.standard_output(), "korvane_safe_stop: motors at power 0 and IR emitters off\n");
}
#endif

TEST(EmulatedBoard, BothBuildsSendTheSameRequestsInAScriptedSession) {
    if (daemon_programs().size() < 2) {
        GTEST_SKIP() << "korvane_board is not built here";
    }
    // The simulated daemon first: it is gone once killed, so the next one finds the socket free.
    const auto simulated = requests_by_kind(scripted_session(DaemonProgram::SIMULATED));
    ASSERT_FALSE(HasFailure());
    const auto hardware = requests_by_kind(scripted_session(DaemonProgram::HARDWARE_ON_BOARD));
    ASSERT_FALSE(HasFailure());

    // The start-up stop and the script: four ports' duty and mode, then two ports twice.
    EXPECT_EQ(simulated.at("motor writes").size(), 16u);
    EXPECT_EQ(simulated.at("encoder reads").size(), 2u);
    for (const auto& [kind, requests] : simulated) {
        EXPECT_EQ(hardware.count(kind) ? hardware.at(kind) : std::vector<std::string>{}, requests) << kind;
    }
    EXPECT_EQ(hardware.size(), simulated.size());
}

INSTANTIATE_TEST_SUITE_P(Programs, DaemonProgramTest, ::testing::ValuesIn(daemon_programs()),
                         [](const auto& info) { return program_name(info.param); });
