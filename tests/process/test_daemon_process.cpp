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

#include "FramedClient.h"
#include "Korvane.pb.h"
#include "SimBoard.h"
#include "WireVectors.h"
#include "reset.h"
#include "simGpio.h"

extern char** environ;

using korvane_test::FramedClient;
using korvane_test::make_request;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The start line: time of day with milliseconds, the level padded to eight, no colour codes.
const std::regex START_LINE(R"(^\d{2}:\d{2}:\d{2}\.\d{3} info    : Starting korvane_server\.\.\.$)");
const std::regex OPEN_FAILURE_LINE(R"(^\d{2}:\d{2}:\d{2}\.\d{3} error   : Could not open SPI device$)");

/// One run of a daemon program with its standard output and error collected on a thread of
/// their own, so that a chatty daemon never blocks on a full pipe.
class DaemonRun {
public:
    DaemonRun(const char* binary, const std::vector<std::string>& extra_environment) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable = *entry;
            // Only what this run is given: no inherited service manager or simulation switches.
            if (variable.rfind("NOTIFY_SOCKET=", 0) != 0 && variable.rfind("KORVANE_SIM_", 0) != 0) {
                environment.push_back(variable);
            }
        }
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        std::vector<char*> envp;
        for (auto& variable : environment) {
            envp.push_back(&variable[0]);
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        char* argv[] = {const_cast<char*>(binary), nullptr};
        start = Clock::now();
        const int result = ::posix_spawn(&pid, binary, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        if (result != 0) {
            ADD_FAILURE() << "posix_spawn " << binary << ": " << std::strerror(result);
            pid = -1;
            ::close(out[0]);
            ::close(err[0]);
            return;
        }
        collector = std::thread(&DaemonRun::collect, this, out[0], err[0]);
    }

    ~DaemonRun() {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (collector.joinable()) {
            collector.join();
        }
    }

    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    /// Waits for the process to end by itself; kills it and fails the test after `timeout_s`.
    void wait_for_exit(double timeout_s) {
        ASSERT_GT(pid, 0);
        while (true) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                break;
            }
            if (seconds_since(start) > timeout_s) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ended = true;
                collector.join();
                FAIL() << "the daemon did not end within " << timeout_s << " s";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ended = true;
        run_seconds = seconds_since(start);
        collector.join();
    }

    bool exited_with(int code) const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == code; }
    std::string describe_end() const {
        if (!ended) {
            return "still running";
        }
        if (WIFSIGNALED(status)) {
            return "killed by signal " + std::to_string(WTERMSIG(status));
        }
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    double seconds_run() const { return run_seconds; }
    Clock::time_point started() const { return start; }

    std::string standard_output() {
        std::lock_guard<std::mutex> lock(mutex);
        return out_text;
    }
    std::string standard_error() {
        std::lock_guard<std::mutex> lock(mutex);
        return err_text;
    }
    /// Seconds from the spawn to the end of the first line of standard output; -1 if none.
    double first_line_seconds() {
        std::lock_guard<std::mutex> lock(mutex);
        return first_line_at;
    }

private:
    void collect(int out_fd, int err_fd) {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        int open_count = 2;
        char buffer[4096];
        while (open_count > 0) {
            if (::poll(fds, 2, 1000) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const ssize_t count = ::read(fds[i].fd, buffer, sizeof(buffer));
                if (count <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_count;
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex);
                if (i == 0) {
                    out_text.append(buffer, static_cast<size_t>(count));
                    if (first_line_at < 0 && out_text.find('\n') != std::string::npos) {
                        first_line_at = seconds_since(start);
                    }
                } else {
                    err_text.append(buffer, static_cast<size_t>(count));
                }
            }
        }
    }

    pid_t pid = -1;
    int status = 0;
    bool ended = false;
    double run_seconds = 0;
    Clock::time_point start;
    std::thread collector;
    std::mutex mutex;
    std::string out_text;
    std::string err_text;
    double first_line_at = -1;
};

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

// The reset takes 100 ms low pulse plus 500 ms of waiting; allow for coarse clocks.
constexpr double RESET_SECONDS = 0.59;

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
    DaemonRun run(KORVANE_SIM_BINARY, {"KORVANE_SIM_LIFETIME_MS=1500"});
    run.wait_for_exit(30);
    EXPECT_TRUE(run.exited_with(0)) << run.describe_end();

    const std::string output = run.standard_output();
    const auto lines = lines_of(output);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], START_LINE)) << "first line: '" << lines[0] << "'";
    // Standard output is a pipe here: no colour codes anywhere.
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("Starting korvane_server") != std::string::npos; }),
              1);
    EXPECT_GE(run.first_line_seconds(), RESET_SECONDS);
}

TEST(SimulatedDaemon, TellsTheServiceManagerItIsReadyAndThenServes) {
    NotifySocket notify("/tmp/notify.sock");
    DaemonRun run(KORVANE_SIM_BINARY, {"NOTIFY_SOCKET=/tmp/notify.sock", "KORVANE_SIM_LIFETIME_MS=3000"});

    const std::string message = notify.receive(15000);
    const double ready_at = seconds_since(run.started());
    EXPECT_EQ(message, "READY=1");
    EXPECT_GE(ready_at, RESET_SECONDS);

    // Readiness follows the start of the server threads, not their listening: retry briefly.
    bool answered = false;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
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

    run.wait_for_exit(30);
    EXPECT_TRUE(run.exited_with(0)) << run.describe_end();
    const auto lines = lines_of(run.standard_output());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], START_LINE)) << lines[0];
}

TEST(SimulatedDaemon, EndsWithStatusZeroAtTheEndOfItsLifeWhileAClientIsBusy) {
    // Several runs: the end races with the server, watchdog and control threads.
    for (int round = 0; round < 3; ++round) {
        DaemonRun run(KORVANE_SIM_BINARY, {"KORVANE_SIM_LIFETIME_MS=1500"});
        BusyClient client;
        run.wait_for_exit(30);
        client.stop();

        EXPECT_TRUE(run.exited_with(0)) << "round " << round << ": " << run.describe_end() << "\nstderr:\n"
                                        << run.standard_error();
        EXPECT_GE(run.seconds_run(), RESET_SECONDS + 1.5) << "round " << round;
        EXPECT_GT(client.answers(), 0) << "round " << round;
        const auto lines = lines_of(run.standard_output());
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(lines[0], START_LINE)) << lines[0];
    }
}

TEST(SimulatedDaemon, MissingSpiDeviceEndsTheProcessWithStatusOneAtTheFirstCheck) {
    DaemonRun run(KORVANE_SIM_BINARY, {"KORVANE_SIM_FAIL_OPEN=1"});
    // Its life would be twelve hours: ending at all shows the watchdog's first bus access.
    run.wait_for_exit(20);
    EXPECT_TRUE(run.exited_with(1)) << run.describe_end();

    const auto lines = lines_of(run.standard_output());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], START_LINE)) << lines[0];
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return std::regex_match(line, OPEN_FAILURE_LINE); }),
              1);
    EXPECT_TRUE(std::regex_match(lines.back(), OPEN_FAILURE_LINE)) << "last line: " << lines.back();
    EXPECT_GE(run.seconds_run(), RESET_SECONDS);
}

// ---- the hardware build on a machine without the board -------------------------------------

TEST(HardwareDaemon, WithoutTheSpiDeviceLogsAndExitsWithStatusOne) {
    if (::access("/dev/spidev1.2", F_OK) == 0) {
        GTEST_SKIP() << "this machine has /dev/spidev1.2";
    }
    DaemonRun run(KORVANE_SERVER_BINARY, {});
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
