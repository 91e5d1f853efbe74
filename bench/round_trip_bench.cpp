// Request round trips, throughput and control-loop periods of the daemon, each beside its floor
// in the same run.
//
//   round trip   HealthUpdateRequest and EncoderReadPositionsRequest over the local socket
//                and over TCP, against a bare echo server with the same framing on the same
//                kind of socket (the local echo keeps its connection like the daemon's local
//                server; the TCP echo takes one request per connection like the daemon's);
//   throughput   HealthUpdateRequest per second from one client and from four;
//   loops        the speed loop's and the odometry loop's periods, idle and under four TCP
//                clients, from the times the simulated board received their bus traffic.
// The daemon runs in this process on the simulated board, in a network and mount namespace of
// its own, with its debug lines formatted into /dev/null as the service writes them to the
// journal. Nothing is asserted.
//
//   build-dir/bench/round_trip_bench                    everything above
//   build-dir/bench/round_trip_bench --hold-speeds S    a client only: against a daemon already
//       serving /tmp/korvane here, hold ports 0 and 3 at 10 rad/s for S seconds with health
//       updates every 200 ms (for the whole-process CPU and memory figures of scripts/bench.sh)

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "ClosedLoopMotorController.h"
#include "FramedConnection.h"
#include "HealthChecker.h"
#include "InProcessDaemon.h"
#include "Isolation.h"
#include "Korvane.pb.h"
#include "OdometryController.h"
#include "SimBoard.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvane_client::FramedConnection;
using korvane_client::make_request;

constexpr const char* ECHO_PATH = "/tmp/korvane_echo";
constexpr uint16_t ECHO_PORT = 9091;
constexpr int ROUND_TRIPS = 5000;
constexpr auto THROUGHPUT_WINDOW = std::chrono::seconds(2);
constexpr auto LOOP_WINDOW = std::chrono::seconds(2);

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5));
    return values[index];
}

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// ---- the floor: an echo server with the daemon's framing ------------------------------------

// Reads frames and writes each back unchanged, in one write, until the peer closes (or after
// the first frame when `one_per_connection`), then closes.
void echo_connection(int fd, bool one_per_connection) {
    FramedConnection connection(fd);
    while (const auto body = connection.read_frame(-1)) {
        if (!connection.send_frame(*body) || one_per_connection) {
            break;
        }
    }
}

void start_echo_servers() {
    const int unix_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    std::strncpy(unix_address.sun_path, ECHO_PATH, sizeof(unix_address.sun_path) - 1);
    ::unlink(ECHO_PATH);
    if (::bind(unix_fd, reinterpret_cast<sockaddr*>(&unix_address), sizeof(unix_address)) != 0 ||
        ::listen(unix_fd, 1) != 0) {
        std::perror("echo: local socket");
        std::exit(1);
    }
    std::thread([unix_fd] {
        while (true) {
            const int client = ::accept(unix_fd, nullptr, nullptr);
            if (client >= 0) {
                echo_connection(client, false);
            }
        }
    }).detach();

    const int tcp_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(tcp_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in tcp_address{};
    tcp_address.sin_family = AF_INET;
    tcp_address.sin_port = htons(ECHO_PORT);
    tcp_address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(tcp_fd, reinterpret_cast<sockaddr*>(&tcp_address), sizeof(tcp_address)) != 0 ||
        ::listen(tcp_fd, 5) != 0) {
        std::perror("echo: TCP");
        std::exit(1);
    }
    std::thread([tcp_fd] {
        while (true) {
            const int client = ::accept(tcp_fd, nullptr, nullptr);
            if (client >= 0) {
                echo_connection(client, true);
            }
        }
    }).detach();
}

// ---- round trips ----------------------------------------------------------------------------

struct Target {
    const char* name;
    bool tcp;
    bool echo;
};

// One request over `target`: the local socket keeps `connection` open across calls, TCP takes
// a new connection per request, as the daemon's servers require.
bool one_round_trip(const Target& target, FramedConnection& connection, const std::string& body) {
    if (target.tcp) {
        connection = FramedConnection::tcp("127.0.0.1", target.echo ? ECHO_PORT : 9090);
    } else if (!connection.connected()) {
        connection = FramedConnection::unix_socket(target.echo ? ECHO_PATH : "/tmp/korvane");
    }
    return connection.connected() && connection.send_frame(body) && connection.read_frame(5000).has_value();
}

struct Latency {
    double median_us;
    double p99_us;
    double worst_us;
};

// Echo and daemon alternate request by request, so both see the same machine load.
std::pair<Latency, Latency> measure_round_trips(const Target& floor, const Target& daemon, const std::string& body) {
    FramedConnection floor_connection = FramedConnection::unix_socket("/nonexistent");
    FramedConnection daemon_connection = FramedConnection::unix_socket("/nonexistent");
    std::vector<double> floor_samples;
    std::vector<double> daemon_samples;
    for (int i = 0; i < ROUND_TRIPS + 200; ++i) {
        for (int side = 0; side < 2; ++side) {
            const Target& target = side == 0 ? floor : daemon;
            auto& connection = side == 0 ? floor_connection : daemon_connection;
            const auto start = Clock::now();
            if (!one_round_trip(target, connection, body)) {
                std::fprintf(stderr, "round trip to %s failed\n", target.name);
                std::exit(1);
            }
            if (i >= 200) {  // the first ones warm caches and connections up
                (side == 0 ? floor_samples : daemon_samples).push_back(micros_since(start));
            }
        }
    }
    const auto summary = [](const std::vector<double>& samples) {
        return Latency{percentile(samples, 0.5), percentile(samples, 0.99), percentile(samples, 1.0)};
    };
    return {summary(floor_samples), summary(daemon_samples)};
}

// ---- throughput -----------------------------------------------------------------------------

double requests_per_second(bool tcp, int clients, const std::string& body) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            while (!stop) {
                if (tcp) {
                    auto connection = FramedConnection::tcp();
                    if (connection.connected() && connection.send_frame(body) && connection.read_frame(5000)) {
                        ++done;
                    }
                    continue;
                }
                // The local server serves one client at a time: each client holds its
                // connection for a batch of requests, then lets the next one in.
                auto connection = FramedConnection::unix_socket();
                for (int i = 0; i < 20 && !stop && connection.connected(); ++i) {
                    if (!connection.send_frame(body) || !connection.read_frame(5000)) {
                        break;
                    }
                    ++done;
                }
            }
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(THROUGHPUT_WINDOW);
    stop = true;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& thread : threads) {
        thread.join();
    }
    return static_cast<double>(done.load()) / seconds;
}

// ---- loop periods ---------------------------------------------------------------------------

// Milliseconds between successive transactions of one kind, from the board's record: each
// transaction is two exchanges with the same request, so every other matching frame counts.
std::vector<double> periods_ms(Clock::time_point from, Clock::time_point to,
                               const std::function<bool(const sim::SpiFrame&)>& matches) {
    std::vector<Clock::time_point> times;
    const auto frames = sim::SimBoard::instance().frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].time >= from && frames[i].time < to && matches(frames[i])) {
            times.push_back(frames[i].time);
            ++i;
        }
    }
    std::vector<double> periods;
    for (size_t i = 1; i < times.size(); ++i) {
        periods.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    return periods;
}

void print_periods(const char* loop, const char* condition, const std::vector<double>& periods) {
    std::printf("  %-10s %-12s %6zu   %7.3f   %7.3f   %7.3f\n", loop, condition, periods.size(),
                percentile(periods, 0.5), percentile(periods, 0.99), percentile(periods, 1.0));
}

void measure_loops() {
    auto& board = sim::SimBoard::instance();
    // The loop periods come from the board's record of frames, which is off unless asked for.
    board.record_frames(sim::SimBoard::TEST_RECORD_CAPACITY);
    // The speed loop is the only writer of port 0's duty while the port is under speed
    // control; the odometry loop is the only reader of the encoder counts while no client asks.
    const auto speed_loop_write = [](const sim::SpiFrame& frame) { return frame.is_write() && frame.reg() == 30; };
    const auto odometry_read = [](const sim::SpiFrame& frame) {
        return frame.is_read() && frame.reg() == 10 && frame.length() == 16;
    };

    // The earlier health requests started the watchdog: keep it fed, or it stops the wheels
    // half a second after the last update and the speed loop has nothing to drive.
    std::atomic<bool> stop_health{false};
    std::thread health_feeder([&stop_health] {
        while (!stop_health) {
            HealthChecker::getInstance().update();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    ClosedLoopMotorController::getInstance().set_speed(0, -10.0);
    ClosedLoopMotorController::getInstance().set_speed(3, 10.0);
    OdometryController::getInstance().enable();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::printf("\nControl-loop periods in ms (the loops sleep 4 ms, then work)\n");
    std::printf("  %-10s %-12s %6s   %7s   %7s   %7s\n", "loop", "condition", "count", "median", "p99", "worst");

    board.clear_frames();
    auto start = Clock::now();
    std::this_thread::sleep_for(LOOP_WINDOW);
    auto end = Clock::now();
    print_periods("speed", "idle", periods_ms(start, end, speed_loop_write));
    print_periods("odometry", "idle", periods_ms(start, end, odometry_read));

    // Load that leaves both loops' own bus traffic recognisable: velocity reads and health
    // updates from four TCP clients.
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    const std::string velocities = make_request<Korvane::EncoderReadVelocitiesRequest>().SerializeAsString();
    const std::string health = make_request<Korvane::HealthUpdateRequest>().SerializeAsString();
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            while (!stop) {
                auto connection = FramedConnection::tcp();
                if (connection.connected()) {
                    connection.send_frame(c % 2 == 0 ? velocities : health);
                    connection.read_frame(5000);
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    board.clear_frames();
    start = Clock::now();
    std::this_thread::sleep_for(LOOP_WINDOW);
    end = Clock::now();
    stop = true;
    for (auto& client : clients) {
        client.join();
    }
    print_periods("speed", "4 clients", periods_ms(start, end, speed_loop_write));
    print_periods("odometry", "4 clients", periods_ms(start, end, odometry_read));

    OdometryController::getInstance().disable();
    ClosedLoopMotorController::getInstance().stop_all();
    stop_health = true;
    health_feeder.join();
}

// ---- the whole-process client ---------------------------------------------------------------

int hold_speeds(int seconds) {
    auto speed = make_request<Korvane::MotorsSetSpeedRequest>();
    for (uint32_t port : {0u, 3u}) {
        auto* entry = speed.add_requests();
        entry->set_port(port);
        entry->set_speed(port == 0 ? -10.0 : 10.0);
    }
    const std::string health = make_request<Korvane::HealthUpdateRequest>().SerializeAsString();
    auto connection = FramedConnection::unix_socket();
    if (!connection.connected() || !connection.send_message(speed) || !connection.read_frame(5000)) {
        std::fprintf(stderr, "hold-speeds: no daemon at /tmp/korvane\n");
        return 1;
    }
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!connection.send_frame(health) || !connection.read_frame(5000)) {
            std::fprintf(stderr, "hold-speeds: the daemon stopped answering\n");
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--hold-speeds") == 0) {
        return hold_speeds(std::atoi(argv[2]));
    }
    if (!korvane_harness::isolate_process()) {
        return 2;
    }
    const std::string failure = korvane_harness::start_daemon({true, true, false});
    if (!failure.empty()) {
        std::fprintf(stderr, "round_trip_bench: %s\n", failure.c_str());
        return 1;
    }
    // As the service: every debug line formatted and written, here to /dev/null.
    auto logger = spdlog::basic_logger_mt("null", "/dev/null");
    logger->set_pattern("%H:%M:%S.%e %^%-8l%$: %v", spdlog::pattern_time_type::local);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    start_echo_servers();

    const std::string health = make_request<Korvane::HealthUpdateRequest>().SerializeAsString();
    const std::string positions = make_request<Korvane::EncoderReadPositionsRequest>().SerializeAsString();

    std::printf("Round trip in microseconds, %d requests each (daemon and echo floor alternating)\n", ROUND_TRIPS);
    std::printf("  %-6s %-28s %9s %9s %9s %9s %9s\n", "socket", "request", "median", "p99", "worst", "x median",
                "x p99");
    for (bool tcp : {false, true}) {
        const Target echo{tcp ? "tcp echo" : "local echo", tcp, true};
        const Target daemon{tcp ? "tcp daemon" : "local daemon", tcp, false};
        for (const auto& [name, body] :
             {std::pair<const char*, std::string>{"HealthUpdateRequest", health},
              std::pair<const char*, std::string>{"EncoderReadPositionsRequest", positions}}) {
            const auto [floor, ours] = measure_round_trips(echo, daemon, body);
            std::printf("  %-6s %-28s %9.1f %9.1f %9.1f\n", tcp ? "tcp" : "local", "(echo, same bytes)",
                        floor.median_us, floor.p99_us, floor.worst_us);
            std::printf("  %-6s %-28s %9.1f %9.1f %9.1f %9.2f %9.2f\n", tcp ? "tcp" : "local", name, ours.median_us,
                        ours.p99_us, ours.worst_us, ours.median_us / floor.median_us, ours.p99_us / floor.p99_us);
        }
    }

    std::printf("\nHealthUpdateRequest per second over %lld s\n", static_cast<long long>(THROUGHPUT_WINDOW.count()));
    std::printf("  %-6s %8s %12s\n", "socket", "clients", "requests/s");
    for (bool tcp : {false, true}) {
        for (int clients : {1, 4}) {
            std::printf("  %-6s %8d %12.0f\n", tcp ? "tcp" : "local", clients,
                        requests_per_second(tcp, clients, health));
        }
    }

    measure_loops();
    std::fflush(stdout);
    std::_Exit(0);
}
