// Speed-loop timing and CPU use of the daemon on the simulated board.
//
// The daemon runs in this process (local socket server, speed loop) with its debug lines
// formatted and written to /dev/null, as the service would write them to the journal. Three
// phases, each measured, nothing asserted:
//   idle        the speed loop exists but no port is under speed control;
//   holding     ports 0 and 3 held at 10 and -10 rad/s, no client;
//   contended   the same, while a client thread reads the encoder velocities over the local
//               socket as fast as it can.
// The loop's iteration times are the times at which the simulated board received the loop's
// duty write for port 0: nothing else writes that register while the port is under speed
// control, and the loop writes it exactly once per iteration.
//
// Run: build-dir/bench/speed_loop_bench

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "BoardRegisters.h"
#include "ClosedLoopMotorController.h"
#include "FramedConnection.h"
#include "InProcessDaemon.h"
#include "Isolation.h"
#include "Korvane.pb.h"
#include "SimBoard.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint8_t PORT_0_DUTY_REGISTER = board::MOTOR_1_PWM_H;

double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5));
    return values[index];
}

/// Milliseconds between successive loop writes of port 0's duty received in [from, to).
std::vector<double> loop_periods_ms(Clock::time_point from, Clock::time_point to) {
    std::vector<Clock::time_point> writes;
    const auto frames = sim::SimBoard::instance().frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        if (frame.is_write() && frame.reg() == PORT_0_DUTY_REGISTER && frame.time >= from && frame.time < to) {
            writes.push_back(frame.time);
            ++i;  // the repeat of the same request
        }
    }
    std::vector<double> periods;
    for (size_t i = 1; i < writes.size(); ++i) {
        periods.push_back(std::chrono::duration<double, std::milli>(writes[i] - writes[i - 1]).count());
    }
    return periods;
}

void print_periods(const char* phase, const std::vector<double>& periods) {
    if (periods.empty()) {
        std::printf("%-10s no loop iterations recorded\n", phase);
        return;
    }
    std::printf("%-10s loop period over %zu iterations: median %.3f ms, p99 %.3f ms, max %.3f ms\n", phase,
                periods.size(), percentile(periods, 0.5), percentile(periods, 0.99),
                *std::max_element(periods.begin(), periods.end()));
}

void print_cpu(const char* phase, double cpu_s, double wall_s) {
    std::printf("%-10s daemon CPU %.2f %% of one core (%.3f s in %.2f s)\n", phase, 100.0 * cpu_s / wall_s, cpu_s,
                wall_s);
}

void set_speeds(double right, double left) {
    auto request = korvane_client::make_request<Korvane::MotorsSetSpeedRequest>();
    auto* port_0 = request.add_requests();
    port_0->set_port(0);
    port_0->set_speed(right);
    auto* port_3 = request.add_requests();
    port_3->set_port(3);
    port_3->set_speed(left);
    auto connection = korvane_client::FramedConnection::unix_socket();
    if (!connection.send_message(request) || !connection.read_frame()) {
        std::fprintf(stderr, "speed_loop_bench: no answer to the speed request\n");
        std::exit(1);
    }
}

struct ClientFigures {
    uint64_t requests = 0;
    double cpu_s = 0.0;
    std::vector<double> latencies_us;
};

/// Reads the velocities on one connection, back to back, until `stop`.
void hammer(std::atomic<bool>& stop, ClientFigures& figures) {
    auto client = korvane_client::FramedConnection::unix_socket();
    const auto request = korvane_client::make_request<Korvane::EncoderReadVelocitiesRequest>();
    while (!stop) {
        const auto sent = Clock::now();
        if (!client.send_message(request) || !client.read_frame()) {
            break;
        }
        figures.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        ++figures.requests;
    }
    figures.cpu_s = cpu_seconds(RUSAGE_THREAD);
}

}  // namespace

int main() {
    if (!korvane_harness::isolate_process()) {
        return 2;
    }
    // Debug lines are formatted and written as in the service, but not onto this output.
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.clear();
    sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null"));
    const std::string failure = korvane_harness::start_daemon({true, false, false});
    if (!failure.empty()) {
        std::fprintf(stderr, "speed_loop_bench: %s\n", failure.c_str());
        return 1;
    }
    spdlog::set_level(spdlog::level::debug);

    auto& controller = ClosedLoopMotorController::getInstance();
    constexpr double IDLE_S = 3.0;
    constexpr double HOLD_S = 3.0;
    constexpr double CONTENDED_S = 5.0;

    // Idle: the loop wakes every 4 ms and finds nothing to do.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double cpu_start = cpu_seconds(RUSAGE_SELF);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(IDLE_S));
    print_cpu("idle", cpu_seconds(RUSAGE_SELF) - cpu_start, seconds_between(start, Clock::now()));

    // Holding two speeds, no client.
    set_speeds(10.0, -10.0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The loop periods come from the board's record of frames, which is off unless asked for.
    sim::SimBoard::instance().record_frames(sim::SimBoard::TEST_RECORD_CAPACITY);
    sim::SimBoard::instance().clear_frames();
    uint64_t iterations_start = controller.speed_loop_iterations();
    cpu_start = cpu_seconds(RUSAGE_SELF);
    start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(HOLD_S));
    auto end = Clock::now();
    print_cpu("holding", cpu_seconds(RUSAGE_SELF) - cpu_start, seconds_between(start, end));
    print_periods("holding", loop_periods_ms(start, end));
    std::printf("%-10s %llu iterations counted by the loop (mean period %.3f ms)\n", "holding",
                static_cast<unsigned long long>(controller.speed_loop_iterations() - iterations_start),
                1000.0 * seconds_between(start, end) / (controller.speed_loop_iterations() - iterations_start));

    // Holding while a client reads the encoders flat out.
    sim::SimBoard::instance().clear_frames();
    std::atomic<bool> stop{false};
    ClientFigures client;
    iterations_start = controller.speed_loop_iterations();
    cpu_start = cpu_seconds(RUSAGE_SELF);
    start = Clock::now();
    std::thread reader(hammer, std::ref(stop), std::ref(client));
    std::this_thread::sleep_for(std::chrono::duration<double>(CONTENDED_S));
    stop = true;
    reader.join();
    end = Clock::now();
    const double wall_s = seconds_between(start, end);
    const double process_cpu_s = cpu_seconds(RUSAGE_SELF) - cpu_start;
    print_cpu("contended", process_cpu_s - client.cpu_s, wall_s);
    std::printf("%-10s client thread CPU %.2f %% of one core\n", "contended", 100.0 * client.cpu_s / wall_s);
    print_periods("contended", loop_periods_ms(start, end));
    const uint64_t iterations = controller.speed_loop_iterations() - iterations_start;
    std::printf("%-10s %llu iterations counted by the loop (mean period %.3f ms)\n", "contended",
                static_cast<unsigned long long>(iterations), 1000.0 * wall_s / iterations);
    std::printf("%-10s client: %llu velocity reads (%.0f per s), latency median %.1f us, p99 %.1f us\n", "contended",
                static_cast<unsigned long long>(client.requests), client.requests / wall_s,
                percentile(client.latencies_us, 0.5), percentile(client.latencies_us, 0.99));
    std::fflush(stdout);

    // The daemon's threads are detached and run until the process ends, as in the service.
    std::_Exit(0);
}
