// How the daemon's speed-loop gains hold the drive wheels on the simulated robot: the
// speed-mode gains holding +-10 rad/s, and the tuned gains' step response, both through the
// daemon's own ClosedLoopMotorController. Run it once per robot description:
//
//   KORVANE_SIM_ROBOT=simulation/robots/heavy_body.yaml build/bench/speed_hold_bench [SECONDS [CSV]]
//
// holds for SECONDS (default 15) and writes the hold's samples to CSV if given.
// Wheel speeds are the true ones of the simulated board, sampled every 4 ms.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "ClosedLoopMotorController.h"
#include "RobotGeometry.h"
#include "SimBoard.h"

namespace {

using Clock = std::chrono::steady_clock;
using robotGeometry::PI;
constexpr int LEFT = 3;
constexpr int RIGHT = 0;

struct Trace {
    std::vector<double> seconds;
    std::vector<double> left;  // forward wheel speed, rad/s
    std::vector<double> right;
};

/// Seconds from `from_s` after which `values` stay within `band` of `target` to the end of the
/// stretch up to `to_s`; negative if they never settle.
double settling_time(const std::vector<double>& seconds, const std::vector<double>& values, double target, double band,
                     double from_s, double to_s) {
    double settled_at = -1.0;
    for (size_t i = 0; i < seconds.size(); ++i) {
        if (seconds[i] < from_s || seconds[i] > to_s) {
            continue;
        }
        const bool inside = std::fabs(values[i] - target) <= band;
        if (!inside) {
            settled_at = -1.0;
        } else if (settled_at < 0.0) {
            settled_at = seconds[i];
        }
    }
    return settled_at < 0.0 ? -1.0 : settled_at - from_s;
}

double standard_deviation(const std::vector<double>& seconds, const std::vector<double>& values, double from_s,
                          double to_s) {
    double sum = 0.0, squares = 0.0;
    int count = 0;
    for (size_t i = 0; i < seconds.size(); ++i) {
        if (seconds[i] >= from_s && seconds[i] <= to_s) {
            sum += values[i];
            squares += values[i] * values[i];
            ++count;
        }
    }
    if (count == 0) {
        return 0.0;
    }
    const double mean = sum / count;
    return std::sqrt(std::max(0.0, squares / count - mean * mean));
}

void wait_until_at_rest() {
    ClosedLoopMotorController::getInstance().stop_all();
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

Trace hold_ten_rad_s(double run_s) {
    auto& motors = ClosedLoopMotorController::getInstance();
    auto& board = sim::SimBoard::instance();
    Trace trace;
    const auto start = Clock::now();
    motors.set_speed(LEFT, 10.0);
    motors.set_speed(RIGHT, -10.0);
    for (auto next = start; next - start < std::chrono::duration<double>(run_s); next += std::chrono::milliseconds(4)) {
        std::this_thread::sleep_until(next);
        trace.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        trace.left.push_back(board.motor_state(LEFT).wheel_speed_rad_s);
        trace.right.push_back(-board.motor_state(RIGHT).wheel_speed_rad_s);
    }
    wait_until_at_rest();
    return trace;
}

/// The tuned routine's own samples of the left wheel: "time; target; measured".
Trace tuned_step_response() {
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    auto logger = std::make_shared<spdlog::logger>("generate_tuned_step_response_data", sink);
    spdlog::register_logger(logger);
    ClosedLoopMotorController::getInstance().generate_tuned_step_response_data();
    spdlog::drop("generate_tuned_step_response_data");
    Trace trace;
    std::istringstream input(lines.str());
    for (std::string line; std::getline(input, line);) {
        double time_s = 0.0, target = 0.0, measured = 0.0;
        if (std::sscanf(line.c_str(), "%lf; %lf; %lf", &time_s, &target, &measured) == 3) {
            trace.seconds.push_back(time_s);
            trace.left.push_back(measured);
            trace.right.push_back(target);  // the target, for finding the steps
        }
    }
    wait_until_at_rest();
    return trace;
}

/// Start of the stretch in which the target is `target`, seconds; -1 if none.
double step_time(const Trace& trace, double target) {
    for (size_t i = 0; i < trace.seconds.size(); ++i) {
        // The samples carry four decimals.
        if (std::fabs(trace.right[i] - target) < 1e-3) {
            return trace.seconds[i];
        }
    }
    return -1.0;
}

void print_seconds(const char* label, double seconds) {
    if (seconds < 0.0) {
        std::printf("  %-52s never within the run\n", label);
    } else {
        std::printf("  %-52s %.2f s\n", label, seconds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double hold_s = argc > 1 ? std::atof(argv[1]) : 15.0;
    spdlog::set_level(spdlog::level::info);
    const char* robot = std::getenv("KORVANE_SIM_ROBOT");
    std::printf("Robot: %s\n", robot != nullptr ? robot : "default");
    sim::SimBoard::instance();
    // A first command creates the controller and its loop, as a client's would.
    wait_until_at_rest();

    const Trace hold = hold_ten_rad_s(hold_s);
    if (argc > 2) {
        if (FILE* csv = std::fopen(argv[2], "w")) {
            std::fprintf(csv, "t_s,left_rad_s,right_rad_s\n");
            for (size_t i = 0; i < hold.seconds.size(); ++i) {
                std::fprintf(csv, "%.4f,%.4f,%.4f\n", hold.seconds[i], hold.left[i], hold.right[i]);
            }
            std::fclose(csv);
        }
    }
    std::printf("Speed-mode gains (P 15, I 5, ramp 4 pi rad/s^2), +-10 rad/s for %.0f s:\n", hold_s);
    print_seconds("left wheel within 5 % for good after",
                  settling_time(hold.seconds, hold.left, 10.0, 0.5, 0.0, hold_s));
    print_seconds("right wheel within 5 % for good after",
                  settling_time(hold.seconds, hold.right, 10.0, 0.5, 0.0, hold_s));
    const double tail_from = hold_s - 3.0;
    std::printf("  %-52s %.2f / %.2f rad/s\n", "standard deviation over the last 3 s (left / right)",
                standard_deviation(hold.seconds, hold.left, tail_from, hold_s),
                standard_deviation(hold.seconds, hold.right, tail_from, hold_s));

    const Trace tuned = tuned_step_response();
    std::printf("Tuned gains (P 5.5, I 50), the routine's steps of the left wheel:\n");
    const double second_step = step_time(tuned, 4 * PI);
    const double third_step = step_time(tuned, PI);
    print_seconds("2 pi rad/s: within 5 % for good after (from the first sample)",
                  settling_time(tuned.seconds, tuned.left, 2 * PI, 0.05 * 2 * PI, 0.0, second_step));
    print_seconds("4 pi rad/s: within 5 % for good after the step",
                  settling_time(tuned.seconds, tuned.left, 4 * PI, 0.05 * 4 * PI, second_step, third_step));
    std::printf("  %-52s %.2f rad/s\n", "standard deviation at 4 pi over the stage's last 2 s",
                standard_deviation(tuned.seconds, tuned.left, third_step - 2.0, third_step));
    return 0;
}
