#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ClientRequests.h"
#include "DaemonPrograms.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "SimBoard.h"
#include "WireVectors.h"
#include "reset.h"
#include "simGpio.h"

using korvane_test::DaemonRun;
using korvane_test::FramedClient;
using korvane_test::lines_of;
using korvane_test::make_request;
using korvane_test::OPEN_FAILURE_LINE;
using korvane_test::RESET_SECONDS;
using korvane_test::START_LINE;
using Clock = std::chrono::steady_clock;

namespace {

// How long a test waits for a message the daemon sends by itself: long enough for a loaded
// machine, so that only a daemon that never sends it fails.
constexpr int MESSAGE_BOUND_MS = 30000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path(path) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        ::unlink(path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
        }
    }
    ~NotifySocket() {
        ::close(fd);
        ::unlink(path.c_str());
    }

    /// The next datagram, or an empty string if none comes within `timeout_ms`.
    std::string receive(int timeout_ms) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, timeout_ms) <= 0) {
            return "";
        }
        char buffer[512];
        const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
        return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : "";
    }

private:
    std::string path;
    int fd = -1;
};

/// Keeps sending requests to the local socket of a running daemon until told to stop,
/// reconnecting whenever the connection ends; counts the answers.
class BusyClient {
public:
    BusyClient() : worker(&BusyClient::run, this) {}
    ~BusyClient() { stop(); }

    void stop() {
        running = false;
        if (worker.joinable()) {
            worker.join();
        }
    }
    int answers() const { return answered.load(); }

private:
    void run() {
        const std::vector<std::string> requests = {
            make_request<Korvane::HealthUpdateRequest>().SerializeAsString(),
            make_request<Korvane::EncoderReadPositionsRequest>().SerializeAsString(),
            make_request<Korvane::IRSensorsReadAllRequest>().SerializeAsString(),
            make_request<Korvane::DriveRequest>().SerializeAsString(),
        };
        size_t next = 0;
        while (running) {
            auto client = FramedClient::try_unix_socket();
            if (!client.connected()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            while (running) {
                if (!client.send_frame(requests[next++ % requests.size()]) || !client.read_frame(2000)) {
                    break;
                }
                ++answered;
            }
        }
    }

    std::atomic<bool> running{true};
    std::atomic<int> answered{0};
    std::thread worker;
};

}  // namespace

// ---- the board reset ------------------------------------------------------------------------

TEST(BoardReset, DrivesTheTwoLinesInOrderAndRestartsTheBoard) {
    sim::clear_gpio_calls();
    const auto resets_before = sim::SimBoard::instance().reset_count();
    const auto start = Clock::now();
    Reset::reset_robot();
    const double took = seconds_since(start);

    using Call = sim::GpioCall;
    const auto calls = sim::gpio_calls();
    const std::vector<std::tuple<Call::Kind, unsigned, unsigned>> expected = {
        {Call::INITIALISE, 0, 0},
        {Call::SET_MODE, 17, PI_OUTPUT},
        {Call::SET_MODE, 23, PI_OUTPUT},
        {Call::WRITE, 17, 0},
        {Call::WRITE, 23, 0},
        {Call::WRITE, 23, 1},
    };
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].kind, std::get<0>(expected[i])) << "call " << i;
        if (calls[i].kind != Call::INITIALISE) {
            EXPECT_EQ(calls[i].gpio, std::get<1>(expected[i])) << "call " << i;
            EXPECT_EQ(calls[i].value, std::get<2>(expected[i])) << "call " << i;
        }
    }
    // GPIO 23 is the board's reset input: one low pulse, one restart.
    EXPECT_EQ(sim::SimBoard::instance().reset_count(), resets_before + 1);
    EXPECT_GE(took, RESET_SECONDS);
}

// ---- whole simulated daemon -----------------------------------------------------------------

TEST(SimulatedDaemon, FirstLineIsTheStartLineAfterTheReset) {
    // A life that outlasts the watchdog's first stop, half a second after the start.
    DaemonRun run({KORVANE_SIM_BINARY}, {"KORVANE_SIM_LIFETIME_MS=800"});
    run.wait_for_exit(30);
    EXPECT_TRUE(run.exited_with(0)) << run.describe_end();

    const std::string output = run.standard_output();
    const auto lines = lines_of(output);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], START_LINE)) << "first line: '" << lines[0] << "'";
    // Standard output is a pipe here: no colour codes anywhere.
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& line) { return line.find("Starting korvane_server") != std::string::npos; }),
              1);
    EXPECT_GE(run.first_line_seconds(), RESET_SECONDS);
}

TEST(SimulatedDaemon, TellsTheServiceManagerItIsReadyAndThenServes) {
    NotifySocket notify("/tmp/notify.sock");
    DaemonRun run({KORVANE_SIM_BINARY}, {"NOTIFY_SOCKET=/tmp/notify.sock"});

    const std::string message = notify.receive(MESSAGE_BOUND_MS);
    const double ready_at = seconds_since(run.started());
    EXPECT_EQ(message, "READY=1");
    EXPECT_GE(ready_at, RESET_SECONDS);

    // Readiness follows the start of the server threads, not their listening: retry.
    bool answered = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(MESSAGE_BOUND_MS);
    while (!answered && Clock::now() < deadline) {
        auto client = FramedClient::try_unix_socket();
        if (client.connected() && client.send_message(make_request<Korvane::HealthUpdateRequest>())) {
            const auto reply = client.read_frame();
            answered = reply.has_value();
            EXPECT_EQ(reply.value_or(""), wire::GENERIC_RESPONSE_SUCCESS);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(answered);
    // Only one notification.
    EXPECT_EQ(notify.receive(200), "");

    run.send_signal(SIGTERM);
    run.wait_for_exit(30);
    EXPECT_TRUE(run.exited_with(0)) << run.describe_end();
    const auto lines = lines_of(run.standard_output());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], START_LINE)) << lines[0];
}

TEST(SimulatedDaemon, FeedsTheServiceManagersWatchdogWhileItsSpeedLoopRuns) {
    NotifySocket notify("/tmp/notify.sock");
    // A watchdog of 400 ms: the speed loop says it is alive every 200 ms.
    DaemonRun run({KORVANE_SIM_BINARY}, {"NOTIFY_SOCKET=/tmp/notify.sock", "WATCHDOG_USEC=400000"});
    // The speed loop starts before the daemon says it is ready, so its first message may come
    // first; the service manager takes a watchdog message at any time.
    std::string first = notify.receive(MESSAGE_BOUND_MS);
    for (int i = 0; i < 100 && first == "WATCHDOG=1"; ++i) {
        first = notify.receive(MESSAGE_BOUND_MS);
    }
    ASSERT_EQ(first, "READY=1");

    // The loop idles (no port under speed control) and still comes round for the watchdog.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(notify.receive(MESSAGE_BOUND_MS), "WATCHDOG=1") << "idle message " << i;
    }

    // Stopped, the process sends nothing more; let a message already on its way arrive first.
    run.send_signal(SIGSTOP);
    while (!notify.receive(300).empty()) {
    }
    EXPECT_EQ(notify.receive(2000), "") << "a message came while the daemon was stopped";
    run.send_signal(SIGCONT);
    EXPECT_EQ(notify.receive(MESSAGE_BOUND_MS), "WATCHDOG=1");

    // Driving, the loop works every 4 ms but says so no more often than before. Each message
    // counted is sent after the drain, and the daemon decides to send one at least 200 ms
    // after the last: over the time they took, the count has room for a first message decided
    // up to 400 ms before it went out. Sent at every turn of the loop it would be some 250 a
    // second.
    ASSERT_TRUE(korvane_test::set_speeds({{0, 5.0}, {3, -5.0}}).status().successful());
    while (!notify.receive(0).empty()) {
    }
    const auto counting_from = Clock::now();
    int driving_pings = 0;
    double counted_for_s = 0;
    while (driving_pings < 3 || counted_for_s < 1.0) {
        ASSERT_EQ(notify.receive(MESSAGE_BOUND_MS), "WATCHDOG=1") << "after " << driving_pings << " while driving";
        ++driving_pings;
        counted_for_s = seconds_since(counting_from);
    }
    EXPECT_LE(driving_pings, counted_for_s / 0.2 + 3) << "in " << counted_for_s << " s";
    run.send_signal(SIGTERM);
    // The bound counts from the start of the run.
    run.wait_for_exit(seconds_since(run.started()) + 20);
    EXPECT_TRUE(run.exited_with(0)) << run.describe_end();
}

TEST(SimulatedDaemon, EndsWithStatusZeroAtTheEndOfItsLifeWhileAClientIsBusy) {
    // Several runs: the end races with the server, watchdog and control threads. Their clock
    // runs four times faster (the life itself is real time), so each run's short life holds
    // as many of their periods as a longer one would.
    constexpr int speedup = 4;
    constexpr double lifetime_s = 0.6;
    for (int round = 0; round < 3; ++round) {
        DaemonRun run({KORVANE_SIM_BINARY}, {"KORVANE_SIM_SPEEDUP=" + std::to_string(speedup),
                                             "KORVANE_SIM_LIFETIME_MS=" + std::to_string(int(lifetime_s * 1000))});
        BusyClient client;
        run.wait_for_exit(30);
        client.stop();

        EXPECT_TRUE(run.exited_with(0)) << "round " << round << ": " << run.describe_end() << "\nstderr:\n"
                                        << run.standard_error();
        EXPECT_GE(run.seconds_run(), RESET_SECONDS / speedup + lifetime_s) << "round " << round;
        EXPECT_GT(client.answers(), 0) << "round " << round;
        const auto lines = lines_of(run.standard_output());
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(lines[0], START_LINE)) << lines[0];
    }
}

// ---- the hardware build on a machine without the board -------------------------------------

TEST(HardwareDaemon, SafeStopWithoutTheSpiDeviceSaysSoAndExitsWithStatusOne) {
    if (::access("/dev/spidev1.2", F_OK) == 0) {
        GTEST_SKIP() << "this machine has /dev/spidev1.2";
    }
    DaemonRun run({KORVANE_SAFE_STOP_BINARY}, {});
    run.wait_for_exit(20);
    EXPECT_TRUE(run.exited_with(1)) << run.describe_end();
    EXPECT_EQ(
        run.standard_error(),
        "korvane_safe_stop: cannot open /dev/spidev1.2: No such file or directory; the motors were not stopped\n");
    EXPECT_EQ(run.standard_output(), "");
}

TEST(HardwareDaemon, WithoutTheSpiDeviceLogsAndExitsWithStatusOne) {
    if (::access("/dev/spidev1.2", F_OK) == 0) {
        GTEST_SKIP() << "this machine has /dev/spidev1.2";
    }
    DaemonRun run({KORVANE_SERVER_BINARY}, {});
    run.wait_for_exit(20);
    EXPECT_TRUE(run.exited_with(1)) << run.describe_end();

    const auto lines = lines_of(run.standard_output());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], START_LINE)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines.back(), OPEN_FAILURE_LINE)) << "last line: " << lines.back();

    // The GPIO layer has no lines to drive here and says so once, on standard error only.
    const auto error_lines = lines_of(run.standard_error());
    ASSERT_EQ(error_lines.size(), 1u) << run.standard_error();
    EXPECT_FALSE(error_lines[0].empty());
    EXPECT_EQ(run.standard_output().find(error_lines[0]), std::string::npos);
}
