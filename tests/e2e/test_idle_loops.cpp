// An idle daemon sleeps: no bus traffic, no log lines, hardly a wake-up; and the next command
// gets its loop going at once.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "BoardRegisters.h"
#include "BusTransactions.h"
#include "ClosedLoopMotorController.h"
#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "OdometryController.h"
#include "SimBoard.h"
#include "SimulatedTime.h"
#include "Waiting.h"
#include "platform/clock.h"

using namespace korvane_test;

namespace {

using Clock = std::chrono::steady_clock;
using Clmc = ClosedLoopMotorController;
constexpr uint8_t LEFT_WHEEL = 3;
constexpr uint8_t MOTOR_1_PWM_H = board::MOTOR_1_PWM_H;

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
/// watchdog's stop, after which nothing is left to do. It runs on the process's clock, real or
/// simulated.
void start_and_let_the_daemon_fall_idle() {
    start_daemon({true, true, true});
    auto& motors = Clmc::getInstance();
    auto& odometry = OdometryController::getInstance();
    auto& clock = platform::clock();
    odometry.enable();
    motors.set_speed(1, 2.0);
    clock.sleep_for(std::chrono::milliseconds(50));
    odometry.disable();
    motors.set_power(1, 0.0);
    // The watchdog stops all motors about 0.5 s after start, since no health update comes.
    ASSERT_TRUE(wait_until(
        [&] {
            return sim::SimBoard::instance().register_value(26 + LEFT_WHEEL) == 0 &&
                   motors.control_mode(LEFT_WHEEL) == Clmc::POWER;
        },
        std::chrono::seconds(5)))
        << "the watchdog did not stop the motors";
    // Its stop is four power writes and the emitters off, all within one check.
    clock.sleep_for(std::chrono::milliseconds(300));
}

/// On simulated time, which stands still while the test's thread is awake: waits in real time
/// for `condition`, which only a thread that runs without waiting for time can bring about.
bool comes_true_while_time_stands_still(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

/// The board's record as it stands while the loops may still run: one may be between the two
/// exchanges of a transaction, whose first is then left out.
std::vector<Transaction> transactions_so_far() {
    return transactions_of(sim::SimBoard::instance().frames(), true);
}

double milliseconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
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

// The next two run on simulated time: the loop must wake on the command itself, before any time
// passes, whatever the machine's load. A loop that looked for work on a timer, however short,
// would not run at all while time stands still.
TEST(IdleDaemon, ASpeedRequestWakesTheLoopAtOnceAndDrivesTheWheelOnePeriodLater) {
    auto& clock = use_virtual_clock();
    start_and_let_the_daemon_fall_idle();
    sim::SimBoard::instance().clear_frames();

    auto request = make_request<Korvane::MotorsSetSpeedRequest>();
    auto* element = request.add_requests();
    element->set_port(LEFT_WHEEL);
    element->set_speed(5.0);
    const auto sent = clock.now();
    const auto response = unix_call<Korvane::GenericResponse>(request);
    ASSERT_TRUE(response.status().successful());

    // The loop wakes on the request and works at once: its first step, from a still wheel and
    // a setpoint ramp starting at 0, writes duty 0; the next one, a period on, a duty that drives.
    const auto left_duty_writes = [] {
        std::vector<Transaction> writes;
        for (const auto& transaction : transactions_so_far()) {
            const auto& bytes = transaction.request;
            if (bytes[0] == 1 && bytes[1] == MOTOR_1_PWM_H + 2 * LEFT_WHEEL && bytes[2] == 2) {
                writes.push_back(transaction);
            }
        }
        return writes;
    };
    const auto drives = [](const Transaction& write) { return write.request[3] != 0 || write.request[4] != 0; };
    ASSERT_TRUE(comes_true_while_time_stands_still([&] { return !left_duty_writes().empty(); }))
        << "the speed loop did not wake on the request";
    // Time then goes on in 1 ms steps, so the next step is seen to the millisecond.
    ASSERT_TRUE(wait_until_simulated(
        [&] {
            const auto writes = left_duty_writes();
            return std::any_of(writes.begin(), writes.end(), drives);
        },
        std::chrono::milliseconds(100)))
        << "the speed loop never drove the wheel";

    const auto writes = left_duty_writes();
    const auto first_drive = std::find_if(writes.begin(), writes.end(), drives);
    EXPECT_EQ(milliseconds_between(sent, writes.front().time), 0.0);
    // One 4 ms period, with room for the loop's own pace; a loop that found no work on its
    // first step and slept would take a period more.
    EXPECT_LT(milliseconds_between(writes.front().time, first_drive->time), 8.0);
    Clmc::getInstance().stop_all();
}

TEST(IdleDaemon, OdometryIntegratesWithinAPeriodOfBeingEnabled) {
    use_virtual_clock();
    start_and_let_the_daemon_fall_idle();
    sim::SimBoard::instance().clear_frames();
    const auto count_reads = [] {
        std::vector<Clock::time_point> times;
        for (const auto& transaction : transactions_so_far()) {
            if (transaction.is_read_of(10, 16)) {
                times.push_back(transaction.time);
            }
        }
        return times;
    };

    // enable() reads its reference counts itself and wakes the loop. The loop's first step, at
    // the same instant, finds them in the encoders' 2 ms cache, so only its debug line shows
    // it; its next, a period on, reads them from the board.
    spdlog::set_level(spdlog::level::debug);
    LogCapture log;
    OdometryController::getInstance().enable();
    ASSERT_TRUE(comes_true_while_time_stands_still([&] { return log.count("ODOM:") > 0; }))
        << "the odometry loop did not wake on enable";
    ASSERT_TRUE(wait_until_simulated([&] { return count_reads().size() >= 2; }, std::chrono::milliseconds(30)))
        << "the odometry loop never read the counts";
    OdometryController::getInstance().disable();

    const auto reads = count_reads();
    EXPECT_LT(milliseconds_between(reads[0], reads[1]), 8.0);
}

}  // namespace
