// How closely the go-to motions end at their targets on the simulated robot, and how long
// they take compared with the ideal time (distance over speed), judged by the true pose.
//
//   motion_accuracy_bench [runs per motion, default 3]
//
// The motions are called in-process, as the dispatcher calls them; no socket is opened.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "GoToController.h"
#include "RobotGeometry.h"
#include "SimBoard.h"

namespace {

using robotGeometry::PI;
constexpr double DEG = PI / 180.0;

struct MotionCase {
    const char* name;
    bool turn;
    double amount;  // metres, or degrees for a turn
    double speed;   // m/s, or rad/s for a turn
};

struct Sample {
    double error;    // along the motion: mm, or degrees for a turn
    double side;     // drives: lateral mm; turns: drift of the centre in mm
    double heading;  // drives: heading change in degrees; turns: unused
    double seconds;
};

// A motion has no time limit of its own; one that never settles must end the run, not hang it.
constexpr auto RUN_LIMIT = std::chrono::seconds(120);
std::atomic<long> runs_started{0};
std::atomic<long> runs_finished{0};

void start_run_limit() {
    std::thread([] {
        while (true) {
            const long started = runs_started.load();
            std::this_thread::sleep_for(RUN_LIMIT);
            if (runs_started.load() == started && runs_finished.load() < started) {
                std::fprintf(stderr, "a motion did not end within %lld s\n", static_cast<long long>(RUN_LIMIT.count()));
                std::_Exit(2);
            }
        }
    }).detach();
}

double wrap(double angle) {
    return std::atan2(std::sin(angle), std::cos(angle));
}

Sample run_once(const MotionCase& motion, const sim::Pose& start_pose) {
    auto& board = sim::SimBoard::instance();
    board.set_pose(start_pose);
    const sim::Pose start = board.true_pose();

    const auto started = std::chrono::steady_clock::now();
    runs_started.fetch_add(1);
    if (motion.turn) {
        GoToController::turn_degrees(motion.amount, motion.speed);
    } else {
        GoToController::drive_distance(motion.amount, motion.speed);
    }
    runs_finished.fetch_add(1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Let the coasting wheels come to rest: the pose that counts is where the robot stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const sim::Pose end = board.true_pose();

    const double dx = end.x_m - start.x_m;
    const double dy = end.y_m - start.y_m;
    const double c = std::cos(start.heading_rad);
    const double s = std::sin(start.heading_rad);
    const double ahead = c * dx + s * dy;
    const double left = -s * dx + c * dy;
    const double turned = wrap(end.heading_rad - start.heading_rad);

    if (motion.turn) {
        const double target = wrap(motion.amount * DEG);
        return {wrap(turned - target) / DEG, std::hypot(ahead, left) * 1000.0, 0.0, seconds};
    }
    return {(ahead - motion.amount) * 1000.0, left * 1000.0, turned / DEG, seconds};
}

double ideal_seconds(const MotionCase& motion) {
    if (motion.turn) {
        return std::fabs(wrap(motion.amount * DEG)) / std::fabs(motion.speed);
    }
    return std::fabs(motion.amount) / std::fabs(motion.speed);
}

double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (double value : values) {
        sum += value;
    }
    return values.empty() ? 0.0 : sum / values.size();
}

double max_abs(const std::vector<double>& values) {
    double worst = 0.0;
    for (double value : values) {
        worst = std::max(worst, std::fabs(value));
    }
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    spdlog::set_level(spdlog::level::info);
    start_run_limit();

    const std::vector<MotionCase> motions = {
        {"drive 0.5 m @ 0.2 m/s", false, 0.5, 0.2},
        {"drive 1.0 m @ 0.2 m/s", false, 1.0, 0.2},
        {"turn 90 deg @ 3.0 rad/s", true, 90.0, 3.0},
        {"turn 180 deg @ 3.0 rad/s", true, 180.0, 3.0},
    };

    const sim::Pose start_pose = sim::SimBoard::instance().true_pose();
    std::printf("Motion accuracy on the simulated robot, %d run(s) per motion, true pose after 0.3 s rest\n\n", runs);
    std::printf("%-26s %12s %12s %12s %12s %10s %10s %8s\n", "motion", "err mean", "err max|.|", "side max", "head max",
                "time s", "ideal s", "ratio");
    std::printf("%-26s %12s %12s %12s %12s %10s %10s %8s\n", "", "(mm|deg)", "(mm|deg)", "(mm)", "(deg)", "(mean)", "",
                "");

    for (const MotionCase& motion : motions) {
        std::vector<double> errors, sides, headings, times;
        for (int run = 0; run < runs; ++run) {
            const Sample sample = run_once(motion, start_pose);
            errors.push_back(sample.error);
            sides.push_back(sample.side);
            headings.push_back(sample.heading);
            times.push_back(sample.seconds);
        }
        const double ideal = ideal_seconds(motion);
        const std::string heading = motion.turn ? "-" : std::to_string(max_abs(headings)).substr(0, 6);
        std::printf("%-26s %12.2f %12.2f %12.2f %12s %10.3f %10.3f %8.2f\n", motion.name, mean(errors), max_abs(errors),
                    max_abs(sides), heading.c_str(), mean(times), ideal, mean(times) / ideal);
    }
    std::printf(
        "\nerr: drives in mm along the heading (negative = short), turns in degrees (negative = short of"
        " a left turn);\nside: drives' lateral offset, turns' drift of the centre; time includes the"
        " 50 ms stop sequence.\n");
    return 0;
}
