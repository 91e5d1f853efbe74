// Requests a second on one local-socket connection, asked for at a fixed rate: the daemon
// serving /tmp/korvane beside a bare echo server with the same framing, in a process of its
// own as the daemon is, measured in alternating windows so that both see the same load.
// One request is outstanding at a time: request i goes out at start + i / RATE, or as soon as
// the reply to request i - 1 is in, whichever is later, so the rate reached is the rate asked
// for while a round trip takes less than 1 / RATE.
//
//   build-dir/bench/socket_rate_bench [RATE [WINDOW_S [ROUNDS]]]
//       against a daemon already serving /tmp/korvane here; starts the echo server itself
//       (defaults: 20000 requests/s, 1 s windows, 3 rounds)
//   build-dir/bench/socket_rate_bench --echo PATH      the echo server alone

#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FramedConnection.h"
#include "Korvane.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvane_client::FramedConnection;
using korvane_client::make_request;

constexpr const char* DAEMON_PATH = "/tmp/korvane";
constexpr const char* ECHO_PATH = "/tmp/korvane_rate_echo";

[[noreturn]] void serve_echo(const char* path) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    ::unlink(path);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 1) != 0) {
        std::perror("socket_rate_bench: echo");
        std::exit(1);
    }
    // As the daemon's local server: one connection at a time, kept open, each frame written
    // back whole in one write.
    while (true) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) {
            continue;
        }
        FramedConnection connection(client);
        while (const auto body = connection.read_frame(-1)) {
            if (!connection.send_frame(*body)) {
                break;
            }
        }
    }
}

// The echo server may run on the CPUs the daemon may run on (those of the peer of
// `daemon_fd`), so that a client pinned apart from the daemon is as far from the echo.
pid_t start_echo(const char* self, int daemon_fd) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const bool have_cpus = ::getsockopt(daemon_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                           ::sched_getaffinity(peer.pid, sizeof(cpus), &cpus) == 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (have_cpus) {
            ::sched_setaffinity(0, sizeof(cpus), &cpus);
        }
        ::execl(self, self, "--echo", ECHO_PATH, static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    return pid;
}

FramedConnection connect_to(const char* path) {
    // The echo server may still be starting.
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto connection = FramedConnection::unix_socket(path);
        if (connection.connected()) {
            return connection;
        }
        ::usleep(10000);
    }
    std::fprintf(stderr, "socket_rate_bench: nothing serves %s\n", path);
    std::exit(1);
}

void sleep_until(Clock::time_point when) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec target{static_cast<time_t>(since_epoch / 1000000000), static_cast<long>(since_epoch % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
    }
}

// Requests answered a second over one window at `rate` asked for.
double reached_rate(FramedConnection& connection, const std::string& body, double rate, double window_s) {
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(window_s));
    const auto interval = std::chrono::duration<double>(1.0 / rate);
    long answered = 0;
    while (true) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * answered);
        if (due >= end) {
            break;
        }
        if (due > Clock::now()) {
            sleep_until(due);
        }
        if (!connection.send_frame(body) || !connection.read_frame(5000)) {
            std::fprintf(stderr, "socket_rate_bench: the server stopped answering\n");
            std::exit(1);
        }
        ++answered;
    }
    return static_cast<double>(answered) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--echo") == 0) {
        serve_echo(argv[2]);
    }
    const double rate = argc >= 2 ? std::atof(argv[1]) : 20000.0;
    const double window_s = argc >= 3 ? std::atof(argv[2]) : 1.0;
    const int rounds = argc >= 4 ? std::atoi(argv[3]) : 3;
    if (rate <= 0 || window_s <= 0 || rounds <= 0 || argc > 4) {
        std::fprintf(stderr, "usage: %s [RATE [WINDOW_S [ROUNDS]]] | --echo PATH\n", argv[0]);
        return 64;
    }
    // Timer slack would make every sleep up to 50 us late, a whole interval at 20,000/s.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    FramedConnection daemon_connection = connect_to(DAEMON_PATH);
    const pid_t echo = start_echo(argv[0], daemon_connection.file_descriptor());
    FramedConnection echo_connection = connect_to(ECHO_PATH);
    const std::string body = make_request<Korvane::HealthUpdateRequest>().SerializeAsString();
    // Both connections warm up first.
    reached_rate(echo_connection, body, rate, 0.2);
    reached_rate(daemon_connection, body, rate, 0.2);

    std::printf("HealthUpdateRequest on one local connection, %.0f requests/s asked, %.1f s windows\n", rate, window_s);
    std::printf("  %-6s %14s %14s %8s\n", "round", "echo /s", "daemon /s", "x echo");
    double echo_total = 0;
    double daemon_total = 0;
    for (int round = 1; round <= rounds; ++round) {
        const double echo_rate = reached_rate(echo_connection, body, rate, window_s);
        const double daemon_rate = reached_rate(daemon_connection, body, rate, window_s);
        echo_total += echo_rate;
        daemon_total += daemon_rate;
        std::printf("  %-6d %14.0f %14.0f %8.2f\n", round, echo_rate, daemon_rate, echo_rate / daemon_rate);
    }
    std::printf("  %-6s %14.0f %14.0f %8.2f\n", "mean", echo_total / rounds, daemon_total / rounds,
                echo_total / daemon_total);
    ::kill(echo, SIGKILL);
    ::waitpid(echo, nullptr, 0);
    return 0;
}
