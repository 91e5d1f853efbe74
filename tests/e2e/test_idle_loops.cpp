// An idle daemon sleeps: no bus traffic, no log lines, hardly a wake-up; and the next command
// gets its loop going at once.
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BusTransactions.h"
#include "ClosedLoopMotorController.h"
#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "OdometryController.h"
#include "SimBoard.h"

using namespace korvane_test;

namespace {

using Clock = std::chrono::steady_clock;
using Clmc = ClosedLoopMotorController;
constexpr uint8_t LEFT_WHEEL = 3;
constexpr uint8_t MOTOR_1_PWM_H = 30;

/// Voluntary context switches of every thread of this process so far: each is a sleep or a
/// wait that ended, so a loop that wakes every 4 ms adds 250 a second.
uint64_t wake_ups() {
    uint64_t total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/task";
        return 0;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                total += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    ::closedir(tasks);
    return total;
}

/// Starts the daemon with its watchdog, lets both loops work once and waits for the
/// watchdog's stop, after which nothing is left to do.
void start_and_let_the_daemon_fall_idle() {
    start_daemon({true, true, true});
    auto& motors = Clmc::getInstance();
    auto& odometry = OdometryController::getInstance();
    odometry.enable();
    motors.set_speed(1, 2.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    odometry.disable();
    motors.set_power(1, 0.0);
    // The watchdog stops all motors about 0.5 s after start, since no health update comes.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && (sim::SimBoard::instance().register_value(26 + LEFT_WHEEL) != 0 ||
                                       motors.control_mode(LEFT_WHEEL) != Clmc::POWER)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(motors.control_mode(LEFT_WHEEL), Clmc::POWER) << "the watchdog did not stop the motors";
    // Its stop is four power writes and the emitters off, all within one check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST(IdleDaemon, MakesNoBusTransferLogsNothingAndHardlyWakesUp) {
    start_and_let_the_daemon_fall_idle();
    LogCapture log;
    const uint64_t frames_before = sim::SimBoard::instance().frame_count();
    const uint64_t wake_ups_before = wake_ups();

    std::this_thread::sleep_for(std::chrono::seconds(1));

    EXPECT_EQ(sim::SimBoard::instance().frame_count(), frames_before);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    // Left: the watchdog's four checks a second, this thread's sleep, the odd wake-up of a
    // sanitizer's own thread. Waking every 4 ms, the two loops alone would add 500.
    EXPECT_LT(wake_ups() - wake_ups_before, 100u);
}

TEST(IdleDaemon, ASpeedRequestWakesTheLoopAtOnceAndDrivesTheWheelOnePeriodLater) {
    start_and_let_the_daemon_fall_idle();
    sim::SimBoard::instance().clear_frames();

    auto request = make_request<Korvane::MotorsSetSpeedRequest>();
    auto* element = request.add_requests();
    element->set_port(LEFT_WHEEL);
    element->set_speed(5.0);
    const auto sent = Clock::now();
    const auto response = unix_call<Korvane::GenericResponse>(request);
    ASSERT_TRUE(response.status().successful());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // The loop wakes on the request and works at once: its first step, from a still wheel and
    // a setpoint ramp starting at 0, writes duty 0; the next one, a period on, a duty that drives.
    Clock::time_point wake_up{};
    Clock::time_point first_drive{};
    for (const auto& transaction : transactions()) {
        const auto& bytes = transaction.request;
        if (bytes[0] != 1 || bytes[1] != MOTOR_1_PWM_H + 2 * LEFT_WHEEL || bytes[2] != 2) {
            continue;
        }
        if (wake_up == Clock::time_point{}) {
            wake_up = transaction.time;
        }
        if (bytes[3] != 0 || bytes[4] != 0) {
            first_drive = transaction.time;
            break;
        }
    }
    ASSERT_NE(wake_up, Clock::time_point{}) << "the speed loop never woke";
    ASSERT_NE(first_drive, Clock::time_point{}) << "the speed loop never drove the wheel";
    const double wake_up_ms = std::chrono::duration<double, std::milli>(wake_up - sent).count();
    const double drive_ms = std::chrono::duration<double, std::milli>(first_drive - wake_up).count();
    // Two 4 ms periods each: the bound a loop polling every period would just meet, with room
    // for a loaded machine.
    EXPECT_LT(wake_up_ms, 8.0);
    EXPECT_LT(drive_ms, 8.0);
    Clmc::getInstance().stop_all();
}

TEST(IdleDaemon, OdometryIntegratesWithinAPeriodOfBeingEnabled) {
    start_and_let_the_daemon_fall_idle();
    sim::SimBoard::instance().clear_frames();
    OdometryController::getInstance().enable();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    OdometryController::getInstance().disable();

    // enable() reads its reference counts itself, then wakes the loop, whose first step reads
    // them again.
    std::vector<Clock::time_point> count_reads;
    for (const auto& transaction : transactions()) {
        if (transaction.is_read_of(10, 16)) {
            count_reads.push_back(transaction.time);
        }
    }
    ASSERT_GE(count_reads.size(), 2u) << "the odometry loop never woke";
    const double after_ms = std::chrono::duration<double, std::milli>(count_reads[1] - count_reads[0]).count();
    EXPECT_LT(after_ms, 8.0);
}

}  // namespace
