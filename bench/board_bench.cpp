// The hardware build's own binary on the simulated board (korvane_board -- korvane_server),
// beside the simulated build (korvane_sim) measured the same way in the same run:
//
//   exchange      the cost of one SPI exchange as the daemon meets it: the time between the
//                 two exchanges of each transaction, which the daemon submits back to back;
//   loops         the speed loop's period (port 0's duty writes) holding ports 0 and 3, and
//                 both loops' periods (duty writes, 16-register count reads) during a drive;
//   round trip    HealthUpdateRequest over the local socket, idle and holding two speeds.
//
// Both programs run as whole processes with their debug lines going to a pipe that is read at
// once, and the board's frame log on; every figure comes from that log or from the client.
// Nothing is asserted. Run: build-dir/bench/board_bench (scripts/bench.sh runs it).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BoardRegisters.h"
#include "BusTransactions.h"
#include "ClientRequests.h"
#include "DaemonHarness.h"
#include "DaemonPrograms.h"
#include "FramedClient.h"
#include "Isolation.h"
#include "Korvane.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace korvane_test;

constexpr const char* FRAME_LOG = "/tmp/bench-frames.log";
constexpr int ROUND_TRIPS = 2000;
constexpr auto WINDOW = std::chrono::seconds(3);

struct Spread {
    double median = 0;
    double p99 = 0;
    size_t count = 0;
};

Spread spread_of(std::vector<double> values) {
    Spread result;
    result.count = values.size();
    if (values.empty()) {
        return result;
    }
    std::sort(values.begin(), values.end());
    const auto at = [&](double fraction) {
        return values[std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5))];
    };
    result.median = at(0.5);
    result.p99 = at(0.99);
    return result;
}

double micros(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

/// The frames the board logged from `first` on.
std::vector<sim::SpiFrame> frames_from(size_t first) {
    auto frames = read_frame_log(FRAME_LOG);
    frames.erase(frames.begin(), frames.begin() + static_cast<long>(std::min(first, frames.size())));
    return frames;
}

Spread exchange_costs_us(const std::vector<sim::SpiFrame>& frames) {
    std::vector<double> costs;
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        if (frames[i].received == frames[i + 1].received) {
            costs.push_back(micros(frames[i + 1].time - frames[i].time));
            ++i;
        }
    }
    return spread_of(costs);
}

/// Milliseconds between successive transactions whose request starts with `command`, `reg`
/// and `length`: each is two exchanges with the same request, so the first of a pair counts.
Spread periods_ms(const std::vector<sim::SpiFrame>& frames, uint8_t command, uint8_t reg, uint8_t length) {
    std::vector<Clock::time_point> times;
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        const auto& request = frames[i].received;
        if (request[0] == command && request[1] == reg && request[2] == length && frames[i + 1].received == request) {
            times.push_back(frames[i].time);
            ++i;
        }
    }
    std::vector<double> periods;
    for (size_t i = 1; i < times.size(); ++i) {
        periods.push_back(micros(times[i] - times[i - 1]) / 1000);
    }
    return spread_of(periods);
}

Spread health_round_trips_us() {
    auto client = FramedClient::unix_socket();
    const std::string health = make_request<Korvane::HealthUpdateRequest>().SerializeAsString();
    std::vector<double> times;
    for (int i = 0; i < ROUND_TRIPS; ++i) {
        const auto start = Clock::now();
        if (!client.send_frame(health) || !client.read_frame()) {
            break;
        }
        times.push_back(micros(Clock::now() - start));
    }
    return spread_of(times);
}

struct Figures {
    Spread exchange_idle;
    Spread exchange_holding;
    Spread speed_holding;
    Spread speed_driving;
    Spread odometry_driving;
    Spread round_trip_idle;
    Spread round_trip_holding;
};

constexpr uint8_t READ = 0;
constexpr uint8_t WRITE = 1;
constexpr uint8_t REG_MOTOR_1_POS_B3 = board::MOTOR_1_POS_B3;
constexpr uint8_t REG_MOTOR_1_PWM_H = board::MOTOR_1_PWM_H;

Figures measure(DaemonProgram program) {
    Figures figures;
    auto run = start_program(program, FRAME_LOG);
    wait_for_unix_socket();
    // Past the watchdog's start-up stop, then fed: only its version reads are on the bus.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    HealthFeeder feeder;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    size_t mark = read_frame_log(FRAME_LOG).size();
    figures.round_trip_idle = health_round_trips_us();
    std::this_thread::sleep_for(WINDOW);
    figures.exchange_idle = exchange_costs_us(frames_from(mark));

    set_speeds({{0, 10.0}, {3, -10.0}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    mark = read_frame_log(FRAME_LOG).size();
    std::this_thread::sleep_for(WINDOW);
    auto window = frames_from(mark);
    figures.exchange_holding = exchange_costs_us(window);
    figures.speed_holding = periods_ms(window, WRITE, REG_MOTOR_1_PWM_H, 2);
    figures.round_trip_holding = health_round_trips_us();
    set_powers({{0, 0.0}, {3, 0.0}});

    // A drive long enough for a window in its middle; the local socket is busy with it, so the
    // window is marked from the log alone.
    auto drive = make_request<Korvane::DriveDistanceRequest>();
    drive.set_distance_m(1.2);
    drive.set_velocity_m_s(0.2);
    auto motion = std::async(std::launch::async, [&] { return unix_call<Korvane::GenericResponse>(drive, 30000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    mark = read_frame_log(FRAME_LOG).size();
    std::this_thread::sleep_for(WINDOW);
    window = frames_from(mark);
    figures.speed_driving = periods_ms(window, WRITE, REG_MOTOR_1_PWM_H, 2);
    figures.odometry_driving = periods_ms(window, READ, REG_MOTOR_1_POS_B3, 16);
    motion.wait();
    return figures;
}

void print_row(const char* what, const char* unit, const Spread& board, const Spread& simulated) {
    std::printf("  %-34s %-3s %6zu %9.3f %9.3f   %6zu %9.3f %9.3f   %7.2f %7.2f\n", what, unit, board.count,
                board.median, board.p99, simulated.count, simulated.median, simulated.p99,
                simulated.median > 0 ? board.median / simulated.median : 0.0,
                simulated.p99 > 0 ? board.p99 / simulated.p99 : 0.0);
}

}  // namespace

int main() {
    if (!korvane_harness::isolate_process()) {
        return 2;
    }
    if (daemon_programs().size() < 2) {
        std::printf("korvane_board is not built here (umockdev missing): nothing to compare\n");
        return 0;
    }
    const Figures simulated = measure(DaemonProgram::SIMULATED);
    const Figures board = measure(DaemonProgram::HARDWARE_ON_BOARD);

    std::printf("korvane_server on korvane_board beside korvane_sim, same run\n");
    std::printf("  %-34s %-3s %6s %9s %9s   %6s %9s %9s   %7s %7s\n", "", "", "count", "board", "p99", "count", "sim",
                "p99", "x med", "x p99");
    print_row("exchange, idle (watchdog reads)", "us", board.exchange_idle, simulated.exchange_idle);
    print_row("exchange, holding two speeds", "us", board.exchange_holding, simulated.exchange_holding);
    print_row("speed loop, holding two speeds", "ms", board.speed_holding, simulated.speed_holding);
    print_row("speed loop, driving", "ms", board.speed_driving, simulated.speed_driving);
    print_row("odometry loop, driving", "ms", board.odometry_driving, simulated.odometry_driving);
    print_row("HealthUpdateRequest, idle", "us", board.round_trip_idle, simulated.round_trip_idle);
    print_row("HealthUpdateRequest, holding", "us", board.round_trip_holding, simulated.round_trip_holding);
    std::fflush(stdout);
    std::_Exit(0);
}
