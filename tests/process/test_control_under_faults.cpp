// The whole simulated daemon under faults met in the field: a standard output nobody drains
// or nobody reads any more, a stop signal, clients that stall, a second instance.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BusTransactions.h"
#include "ClientRequests.h"
#include "DaemonRun.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "spi.h"

using korvane_test::DaemonRun;
using korvane_test::FramedClient;
using korvane_test::HealthFeeder;
using korvane_test::lines_of;
using korvane_test::make_request;
using korvane_test::OutputMode;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* FRAMES_PATH = "/tmp/frames.log";
// A bound on what the daemon does by itself, far beyond what it needs on a loaded machine:
// only a daemon that waits for a stalled reader or client, or never does it, reaches it.
constexpr double DAEMON_BOUND_S = 10.0;
constexpr int DAEMON_BOUND_MS = 10000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int count_lines_containing(const std::string& text, const std::string& part) {
    const auto lines = lines_of(text);
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

/// Sends `request` on a new local connection; the reply body, or nullopt if none came in time.
std::optional<std::string> local_call(const google::protobuf::Message& request, int timeout_ms = DAEMON_BOUND_MS) {
    auto client = FramedClient::try_unix_socket();
    if (!client.connected() || !client.send_message(request)) {
        return std::nullopt;
    }
    return client.read_frame(timeout_ms);
}

std::optional<std::array<int, 4>> encoder_positions() {
    const auto body = local_call(make_request<Korvane::EncoderReadPositionsRequest>());
    Korvane::EncoderReadPositionsResponse response;
    if (!body || !response.ParseFromString(*body) || response.positions_size() != 4) {
        return std::nullopt;
    }
    return std::array<int, 4>{response.positions(0), response.positions(1), response.positions(2),
                              response.positions(3)};
}

bool tcp_answers() {
    auto client = FramedClient::try_tcp();
    return client.connected() && client.send_message(make_request<Korvane::EncoderReadPositionsRequest>()) &&
           client.read_frame(DAEMON_BOUND_MS).has_value();
}

/// Waits until the daemon answers on both servers: the TCP server starts after the local one.
void wait_until_serving(DaemonRun& run) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && run.running()) {
        if (encoder_positions() && tcp_answers()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the daemon did not serve its sockets: " << run.describe_end() << "\n" << run.standard_error();
}

Korvane::MotorsSetSpeedRequest hold_speeds(double port0, double port3) {
    auto request = make_request<Korvane::MotorsSetSpeedRequest>();
    auto* right = request.add_requests();
    right->set_port(0);
    right->set_speed(port0);
    auto* left = request.add_requests();
    left->set_port(3);
    left->set_speed(port3);
    return request;
}

/// Waits until two encoder readings 100 ms apart agree on every port; the time it took, or
/// a negative value if the wheels were still turning after `limit_s`.
double seconds_until_wheels_rest(double limit_s) {
    const auto start = Clock::now();
    auto previous = encoder_positions();
    while (seconds_since(start) < limit_s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto current = encoder_positions();
        if (previous && current && *previous == *current) {
            return seconds_since(start);
        }
        previous = current;
    }
    return -1;
}

bool wheels_turn() {
    const auto before = encoder_positions();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto after = encoder_positions();
    return before && after && (*before)[0] != (*after)[0] && (*before)[3] != (*after)[3];
}

}  // namespace

// ---- standard output ------------------------------------------------------------------------

namespace {

// The stalled-output checks look at the log and at the robot, never at how long the daemon's
// own timers take: its clock runs four times faster, so the speed loop writes its lines four
// times as fast and the health updates must come four times as often.
constexpr int FAST_CLOCK_SPEEDUP = 4;
const std::vector<std::string> FAST_CLOCK{"KORVANE_SIM_SPEEDUP=" + std::to_string(FAST_CLOCK_SPEEDUP)};
constexpr std::chrono::milliseconds FAST_CLOCK_HEALTH_PERIOD(200 / FAST_CLOCK_SPEEDUP);
// A pipe of 64 KiB that no longer takes the daemon's writes. The log writes a batch of lines
// at a time, and the pipe starts a new page for a write that does not fit the rest of the last
// one, so a full pipe holds less than its size.
constexpr size_t FULL_PIPE_BYTES = 40000;
// Turns of the speed loop with four ports held: 8,000 lines, where the log's queue holds 2,048.
constexpr size_t FLOOD_TURNS = 1000;

/// Turns of the speed loop in the simulated board's frame log: each reads the four velocities
/// in one transaction.
size_t speed_loop_turns(const std::string& frame_log) {
    const auto transactions = korvane_test::transactions_of(korvane_test::read_frame_log(frame_log), true);
    return static_cast<size_t>(std::count_if(transactions.begin(), transactions.end(), [](const auto& transaction) {
        return transaction.is_read_of(board::MOTOR_1_VEL_H, 8);
    }));
}

}  // namespace

TEST(StalledStandardOutput, NeitherTheWatchdogNorTheClientsWaitForIt) {
    DaemonRun run(KORVANE_SIM_BINARY, FAST_CLOCK, OutputMode::NEVER_READ);
    ASSERT_NO_FATAL_FAILURE(wait_until_serving(run));
    HealthFeeder feeder(FAST_CLOCK_HEALTH_PERIOD);
    ASSERT_TRUE(local_call(hold_speeds(-8.0, 8.0)));

    // The speed loop writes a debug line every 4 ms of its clock: a pipe nobody reads is full
    // within seconds, then the queue of lines, and the daemon keeps answering all the while. A
    // slow machine (a sanitizer, a loaded CI host) writes more slowly, so the hold lasts until
    // the pipe is full, for 2 s at least and 60 s at most.
    // A daemon that waited for the pipe would never answer.
    const auto hold_start = Clock::now();
    while (seconds_since(hold_start) < 8.0 / FAST_CLOCK_SPEEDUP ||
           (run.unread_output_bytes() < FULL_PIPE_BYTES && seconds_since(hold_start) < 60.0)) {
        ASSERT_TRUE(encoder_positions()) << "no answer while standard output is stalled";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(run.unread_output_bytes(), FULL_PIPE_BYTES) << "standard output never filled up";
    ASSERT_TRUE(wheels_turn());

    // Once the health updates stop, the watchdog stops the wheels (its window is timed on a
    // driven clock by the watchdog's own tests).
    feeder.stop();
    ASSERT_GE(seconds_until_wheels_rest(DAEMON_BOUND_S), 0)
        << "the wheels kept turning after the health updates stopped";

    // Its end waits for the stalled output only for a bounded time: the log's drain at most
    // 0.8 s, and as long again for its last line.
    const auto signalled = Clock::now();
    run.send_signal(SIGTERM);
    run.wait_for_exit(60);
    EXPECT_TRUE(run.exited_with(0)) << run.describe_end();
    EXPECT_LT(seconds_since(signalled), DAEMON_BOUND_S);
}

TEST(StalledStandardOutput, OneLineTellsHowManyLinesWereLostOnceItFlowsAgain) {
    std::vector<std::string> environment = FAST_CLOCK;
    environment.push_back(std::string("KORVANE_SIM_FRAMES=") + FRAMES_PATH);
    DaemonRun run(KORVANE_SIM_BINARY, environment, OutputMode::NEVER_READ);
    ASSERT_NO_FATAL_FAILURE(wait_until_serving(run));
    HealthFeeder feeder(FAST_CLOCK_HEALTH_PERIOD);
    // All four ports under speed control: about 2,000 debug lines a second of the daemon's
    // clock, four times as many of real time.
    ASSERT_TRUE(local_call(hold_speeds(-8.0, 8.0)));
    auto other_ports = make_request<Korvane::MotorsSetSpeedRequest>();
    for (int port : {1, 2}) {
        auto* entry = other_ports.add_requests();
        entry->set_port(port);
        entry->set_speed(5.0);
    }
    ASSERT_TRUE(local_call(other_ports));
    // A full pipe plus a full queue of lines, and then some dropped.
    const auto start = Clock::now();
    while (run.unread_output_bytes() < FULL_PIPE_BYTES && seconds_since(start) < 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Several times the 2,048 lines the queue holds: each turn of the loop logs two lines a
    // port, and a loop that a loaded machine slows takes longer to write them.
    const size_t turns_when_full = speed_loop_turns(FRAMES_PATH);
    const auto flood_start = Clock::now();
    while (speed_loop_turns(FRAMES_PATH) < turns_when_full + FLOOD_TURNS && seconds_since(flood_start) < 60.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(speed_loop_turns(FRAMES_PATH), turns_when_full + FLOOD_TURNS) << "the speed loop stopped turning";

    // The flood of lines ends before the reader comes back, so that a slow machine cannot lose
    // a second batch while the queue drains: one stretch of blocked output, one warning.
    auto all_stopped = make_request<Korvane::MotorsSetPowerRequest>();
    for (int port = 0; port < 4; ++port) {
        auto* entry = all_stopped.add_requests();
        entry->set_port(port);
        entry->set_power(0);
    }
    ASSERT_TRUE(local_call(all_stopped));
    // The queue's lines drain in well under a second; the rest of the window would show a
    // second warning if the reader's return lost lines again.
    const std::string output = run.read_unread_output(1.5);
    const auto lines = lines_of(output);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("Starting korvane_server..."), std::string::npos) << lines.front();
    EXPECT_EQ(count_lines_containing(output, "log lines were lost while standard output was blocked"), 1)
        << output.substr(0, 2000);
    for (const auto& line : lines) {
        if (line.find("log lines were lost") != std::string::npos) {
            EXPECT_NE(line.find(" warning : "), std::string::npos) << line;
            EXPECT_GT(std::stol(line.substr(line.find(": ") + 2)), 0) << line;
        }
    }
}

TEST(StandardOutputWithoutReader, CostsLogLinesNotTheProcess) {
    DaemonRun run(KORVANE_SIM_BINARY, {}, OutputMode::READER_GONE);
    ASSERT_NO_FATAL_FAILURE(wait_until_serving(run));
    // Each of these writes a log line; each is still answered.
    for (int i = 0; i < 20; ++i) {
        Korvane::GenericRequest unknown;
        unknown.mutable_header()->set_message_type("Korvane.NoSuchRequest");
        Korvane::GenericResponse response;
        const auto body = local_call(unknown);
        ASSERT_TRUE(body) << "request " << i << " got no reply: " << run.describe_end();
        ASSERT_TRUE(response.ParseFromString(*body));
        EXPECT_FALSE(response.status().successful());
    }
    EXPECT_TRUE(run.running());
    run.send_signal(SIGTERM);
    run.wait_for_exit(30);
    EXPECT_TRUE(run.exited_with(0)) << run.describe_end();
}

// ---- stop signals ---------------------------------------------------------------------------

namespace {

struct BusWrite {
    uint8_t reg;
    std::vector<uint8_t> values;
};

uint8_t hex_byte(const std::string& text, size_t index) {
    return static_cast<uint8_t>(std::stoi(text.substr(2 * index, 2), nullptr, 16));
}

/// The register writes in the board's record, in order.
std::vector<BusWrite> recorded_writes(const std::string& path) {
    std::vector<BusWrite> writes;
    std::ifstream file(path);
    std::string time;
    std::string sent;
    std::string received;
    while (file >> time >> sent >> received) {
        if (sent.size() != 40 || hex_byte(sent, 0) != 1) {
            continue;
        }
        BusWrite write{hex_byte(sent, 1), {}};
        for (size_t i = 0; i < hex_byte(sent, 2); ++i) {
            write.values.push_back(hex_byte(sent, 3 + i));
        }
        writes.push_back(write);
    }
    return writes;
}

/// The values of the last write to `reg`, or nullopt if there was none.
std::optional<std::vector<uint8_t>> last_write(const std::vector<BusWrite>& writes, uint8_t reg) {
    for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
        if (it->reg == reg) {
            return it->values;
        }
    }
    return std::nullopt;
}

class StopSignal : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(StopSignal, StopsEveryMotorAndTheEmittersThenEndsWithStatusZero) {
    DaemonRun run(KORVANE_SIM_BINARY, {std::string("KORVANE_SIM_FRAMES=") + FRAMES_PATH});
    ASSERT_NO_FATAL_FAILURE(wait_until_serving(run));
    HealthFeeder feeder;
    ASSERT_TRUE(local_call(make_request<Korvane::IRSensorsEnableRequest>()));
    auto power = make_request<Korvane::MotorsSetPowerRequest>();
    auto* left = power.add_requests();
    left->set_port(3);
    left->set_power(50);
    ASSERT_TRUE(local_call(power));
    auto speed = make_request<Korvane::MotorsSetSpeedRequest>();
    auto* right = speed.add_requests();
    right->set_port(0);
    right->set_speed(-6.0);
    ASSERT_TRUE(local_call(speed));
    ASSERT_TRUE(wheels_turn());

    const auto signalled = Clock::now();
    run.send_signal(GetParam());
    run.wait_for_exit(30);
    const double took_s = seconds_since(signalled);
    EXPECT_TRUE(run.exited_with(0)) << run.describe_end();
    EXPECT_LT(took_s, DAEMON_BOUND_S);

    const auto output = lines_of(run.standard_output());
    ASSERT_FALSE(output.empty());
    const std::string name = GetParam() == SIGTERM ? "SIGTERM" : "SIGINT";
    EXPECT_NE(output.back().find(" info    : Received " + name), std::string::npos) << output.back();

    const auto writes = recorded_writes(FRAMES_PATH);
    ASSERT_FALSE(writes.empty());
    for (uint8_t port = 0; port < 4; ++port) {
        EXPECT_EQ(last_write(writes, board::MOTOR_1_PWM_H + 2 * port), (std::vector<uint8_t>{0, 0}))
            << "port " << int(port);
        EXPECT_EQ(last_write(writes, board::PWM_1_CTRL + port), (std::vector<uint8_t>{0})) << "port " << int(port);
    }
    EXPECT_EQ(last_write(writes, board::IR_1_LED), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

// ---- clients that stall ---------------------------------------------------------------------

namespace {

enum class Server { LOCAL, TCP };

/// A client that has connected and stalls, holding its connection open.
class Staller {
public:
    virtual ~Staller() = default;
    /// Whether the daemon closes the connection within the time.
    virtual bool closed_by_daemon(int timeout_ms) = 0;
};

/// Sends `bytes` (perhaps none) and then neither sends nor reads again.
class HeldConnection : public Staller {
public:
    HeldConnection(Server server, const std::string& bytes)
        : client(server == Server::LOCAL ? FramedClient::unix_socket() : FramedClient::tcp()) {
        if (!bytes.empty()) {
            EXPECT_TRUE(client.send_raw(bytes));
        }
    }
    bool closed_by_daemon(int timeout_ms) override { return client.closed_by_peer(timeout_ms); }

private:
    FramedClient client;
};

/// Sends requests without end and never reads a reply: once the buffers on both sides are
/// full, the daemon is stuck on a reply that nobody takes.
class NeverReadingClient : public Staller {
public:
    NeverReadingClient() {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", "/tmp/korvane");
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        writer = std::thread([this] { flood(); });
        // Until the daemon no longer takes requests, so that it is stuck before the next
        // client comes.
        const auto start = Clock::now();
        while (seconds_since(last_accepted.load()) < 0.3 && seconds_since(start) < 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~NeverReadingClient() override {
        stopping = true;
        writer.join();
        ::close(fd);
    }
    bool closed_by_daemon(int timeout_ms) override {
        const auto start = Clock::now();
        while (!send_failed && seconds_since(start) * 1000 < timeout_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return send_failed;
    }

private:
    void flood() {
        const std::string request = make_request<Korvane::EncoderReadPositionsRequest>().SerializeAsString();
        const std::string frame = std::string(1, static_cast<char>(request.size())) + request;
        size_t offset = 0;
        while (!stopping && !send_failed) {
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, 20) <= 0) {
                continue;
            }
            const ssize_t sent = ::send(fd, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                offset = (offset + static_cast<size_t>(sent)) % frame.size();
                last_accepted = Clock::now();
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                send_failed = true;
            }
        }
    }

    int fd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> send_failed{false};
    std::atomic<Clock::time_point> last_accepted{Clock::now()};
    std::thread writer;
};

struct StallCase {
    const char* name;
    Server server;
    std::function<std::unique_ptr<Staller>()> stall;
    const char* warning;
};

void PrintTo(const StallCase& stall, std::ostream* out) {
    *out << stall.name;
}

class StallingClient : public ::testing::TestWithParam<StallCase> {};

}  // namespace

TEST_P(StallingClient, IsClosedAndTheNextClientIsServed) {
    const StallCase& stall = GetParam();
    DaemonRun run(KORVANE_SIM_BINARY, {});
    ASSERT_NO_FATAL_FAILURE(wait_until_serving(run));

    const auto staller = stall.stall();
    const auto stalled_at = Clock::now();

    auto next = stall.server == Server::LOCAL ? FramedClient::unix_socket() : FramedClient::tcp();
    ASSERT_TRUE(next.send_message(make_request<Korvane::EncoderReadPositionsRequest>()));
    const auto reply = next.read_frame(30000);
    const double waited_s = seconds_since(stalled_at);
    ASSERT_TRUE(reply) << "the next client was not served";
    EXPECT_LT(waited_s, DAEMON_BOUND_S);
    EXPECT_TRUE(staller->closed_by_daemon(DAEMON_BOUND_MS));

    run.send_signal(SIGTERM);
    run.wait_for_exit(30);
    EXPECT_EQ(count_lines_containing(run.standard_output(), stall.warning), 1) << run.standard_output();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StallingClient,
    ::testing::Values(
        StallCase{"TcpClientSendsOneByteAndHolds", Server::TCP,
                  [] { return std::make_unique<HeldConnection>(Server::TCP, std::string(1, '\x0a')); },
                  " warning : Closing a TCP connection: no whole frame within 2 s of accepting it"},
        StallCase{"TcpClientSendsNothing", Server::TCP,
                  [] { return std::make_unique<HeldConnection>(Server::TCP, ""); },
                  " warning : Closing a TCP connection: no whole frame within 2 s of accepting it"},
        StallCase{"LocalClientStallsMidFrame", Server::LOCAL,
                  [] { return std::make_unique<HeldConnection>(Server::LOCAL, std::string("\x0a\x0a\x1c", 3)); },
                  " warning : Closing the local connection: a frame was not complete within 2 s"},
        StallCase{"LocalClientNeverReadsItsReplies", Server::LOCAL,
                  [] { return std::make_unique<NeverReadingClient>(); },
                  " warning : Closing the local connection: the client did not take its reply within 2 s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IdleLocalClient, KeepsItsConnectionAsLongAsItLikes) {
    DaemonRun run(KORVANE_SIM_BINARY, {});
    ASSERT_NO_FATAL_FAILURE(wait_until_serving(run));
    auto client = FramedClient::unix_socket();
    ASSERT_TRUE(client.send_message(make_request<Korvane::EncoderReadPositionsRequest>()));
    ASSERT_TRUE(client.read_frame());
    // Well past the limit on a frame that has begun: between whole frames there is none.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    ASSERT_TRUE(client.send_message(make_request<Korvane::EncoderReadPositionsRequest>()));
    EXPECT_TRUE(client.read_frame());
}

// ---- a second instance ----------------------------------------------------------------------

TEST(SecondInstance, LeavesTheRunningInstancesSocketAloneAndEndsWithStatusOne) {
    DaemonRun first(KORVANE_SIM_BINARY, {});
    ASSERT_NO_FATAL_FAILURE(wait_until_serving(first));
    struct stat before {};
    ASSERT_EQ(::stat("/tmp/korvane", &before), 0);

    DaemonRun second(KORVANE_SIM_BINARY, {});
    second.wait_for_exit(20);
    EXPECT_TRUE(second.exited_with(1)) << second.describe_end();
    const auto lines = lines_of(second.standard_output());
    ASSERT_EQ(lines.size(), 1u) << second.standard_output();
    EXPECT_NE(lines[0].find(" error   : Another instance of korvane_server serves /tmp/korvane; this one ends"),
              std::string::npos)
        << lines[0];

    struct stat after {};
    ASSERT_EQ(::stat("/tmp/korvane", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(encoder_positions()) << "the first instance no longer serves its socket";
    EXPECT_TRUE(first.running());
}
