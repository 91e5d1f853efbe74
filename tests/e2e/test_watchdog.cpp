// The health watchdog seen from the board: which SPI transactions it puts on the bus while
// clients send health updates, and the one stop (all motors to power 0, emitters off) when
// they fall silent. The daemon runs in this process on the simulated board.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BoardRegisters.h"
#include "ClosedLoopMotorController.h"
#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "SimBoard.h"
#include "SimulatedTime.h"
#include "platform/clock.h"

using namespace korvane_test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const auto* const simulated_time = ::testing::AddGlobalTestEnvironment(new SimulatedTime);

// What the watchdog guarantees: a check every 250 ms, silence from 500 ms after the last
// update. Every case runs on the virtual clock, where the watchdog's bus exchanges take no
// time and nothing runs late, so these bounds hold to the microsecond.
constexpr milliseconds SILENCE_LIMIT(500);
constexpr milliseconds CHECK_PERIOD(250);
constexpr milliseconds UPDATE_PERIOD(200);

constexpr uint8_t REG_MODEL_ID = board::IDENTIFICATION_MODEL_ID;
constexpr uint8_t REG_PWM_1_CTRL = board::PWM_1_CTRL;
constexpr uint8_t REG_MOTOR_1_PWM_H = board::MOTOR_1_PWM_H;
constexpr uint8_t REG_IR_1_LED = board::IR_1_LED;
constexpr uint8_t MODE_COAST = 0;
constexpr uint8_t MODE_FORWARD = 1;
constexpr uint8_t MODE_BACKWARD = 2;

long long ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

/// Microseconds from `from` to `to`, for comparisons that must not round a late event away.
long long us_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

constexpr long long in_us(milliseconds duration) {
    return duration.count() * 1000;
}

/// The daemon sends every request twice and the board answers in the second exchange, so
/// two identical frames in a row are one transaction; the second one marks its end.
std::vector<sim::SpiFrame> transactions_since(Clock::time_point since) {
    const auto frames = sim::SimBoard::instance().frames();
    std::vector<sim::SpiFrame> result;
    for (size_t i = 0; i < frames.size();) {
        const bool paired = i + 1 < frames.size() && frames[i + 1].received == frames[i].received;
        const auto& last = paired ? frames[i + 1] : frames[i];
        if (last.time >= since) {
            result.push_back(last);
        }
        i += paired ? 2 : 1;
    }
    return result;
}

bool is_write_of(const sim::SpiFrame& frame, uint8_t reg, const std::vector<uint8_t>& values) {
    if (!frame.is_write() || frame.reg() != reg || frame.length() != values.size()) {
        return false;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        if (frame.received[3 + i] != values[i]) {
            return false;
        }
    }
    return true;
}

bool is_version_read(const sim::SpiFrame& frame) {
    return frame.is_read() && frame.reg() == REG_MODEL_ID && frame.length() == 4;
}

bool is_emitters_off(const sim::SpiFrame& frame) {
    return is_write_of(frame, REG_IR_1_LED, {0, 0, 0, 0, 0});
}

bool is_duty_zero(const sim::SpiFrame& frame, int port) {
    return is_write_of(frame, static_cast<uint8_t>(REG_MOTOR_1_PWM_H + 2 * port), {0, 0});
}

bool is_coast(const sim::SpiFrame& frame, int port) {
    return is_write_of(frame, static_cast<uint8_t>(REG_PWM_1_CTRL + port), {MODE_COAST});
}

bool is_duty_write(const sim::SpiFrame& frame, int port) {
    return frame.is_write() && frame.reg() == REG_MOTOR_1_PWM_H + 2 * port && frame.length() == 2;
}

/// The watchdog's traffic sorted by kind, with the end time of each transaction.
struct BusRecord {
    std::vector<Clock::time_point> version_reads;
    std::vector<Clock::time_point> emitters_off;
    std::array<std::vector<Clock::time_point>, 4> duty_zero;
    std::array<std::vector<Clock::time_point>, 4> coast;
    std::vector<Clock::time_point> all;
};

BusRecord bus_record_since(Clock::time_point since) {
    BusRecord record;
    for (const auto& frame : transactions_since(since)) {
        record.all.push_back(frame.time);
        if (is_version_read(frame)) {
            record.version_reads.push_back(frame.time);
        }
        if (is_emitters_off(frame)) {
            record.emitters_off.push_back(frame.time);
        }
        for (int port = 0; port < 4; ++port) {
            if (is_duty_zero(frame, port)) {
                record.duty_zero[port].push_back(frame.time);
            }
            if (is_coast(frame, port)) {
                record.coast[port].push_back(frame.time);
            }
        }
    }
    return record;
}

/// The first check of a watchdog started at `started` at or after `instant`: the one that
/// finds the silence and stops the robot.
Clock::time_point check_at_or_after(Clock::time_point started, Clock::time_point instant) {
    const auto checks = (instant - started + CHECK_PERIOD - std::chrono::nanoseconds(1)) / CHECK_PERIOD;
    return started + checks * CHECK_PERIOD;
}

/// Waits until the emitters have been switched off since `since`; the stop ends with it.
bool wait_for_stop(Clock::time_point since, milliseconds timeout) {
    const auto deadline = platform::clock().now() + timeout;
    while (platform::clock().now() < deadline) {
        if (!bus_record_since(since).emitters_off.empty()) {
            return true;
        }
        platform::clock().sleep_for(milliseconds(10));
    }
    return false;
}

/// Checks that `record` holds exactly one stop (each motor to duty 0 and coast, then the
/// emitters off), that none of it came before `not_before`, that it was complete by
/// `not_after`, and that the bus stayed silent afterwards. `stop_begin` gets the time the
/// stop began.
void expect_one_stop(const BusRecord& record, Clock::time_point not_before, Clock::time_point not_after,
                     Clock::time_point* stop_begin = nullptr) {
    ASSERT_EQ(record.emitters_off.size(), 1u) << "the emitters must be switched off once";
    const auto stop_end = record.emitters_off.front();
    auto begin = stop_end;
    for (int port = 0; port < 4; ++port) {
        SCOPED_TRACE("motor port " + std::to_string(port));
        ASSERT_EQ(record.duty_zero[port].size(), 1u) << "each motor gets duty 0 once";
        ASSERT_EQ(record.coast[port].size(), 1u) << "each motor is set to coast once";
        EXPECT_LE(record.duty_zero[port].front(), stop_end) << "motors stop before the emitters go off";
        EXPECT_LE(record.coast[port].front(), stop_end);
        begin = std::min({begin, record.duty_zero[port].front(), record.coast[port].front()});
    }
    if (stop_begin != nullptr) {
        *stop_begin = begin;
    }
    EXPECT_GE(us_between(not_before, begin), 0)
        << "the stop began " << ms_between(begin, not_before) << " ms too early";
    EXPECT_LE(us_between(not_after, stop_end), 0)
        << "the stop ended " << ms_between(not_after, stop_end) << " ms too late";
    for (const auto& read : record.version_reads) {
        EXPECT_LT(read, begin) << "a version read " << ms_between(stop_end, read)
                               << " ms after the stop: the watchdog must stay off the bus";
    }
    for (const auto& time : record.all) {
        EXPECT_LE(time, stop_end) << "bus traffic " << ms_between(stop_end, time) << " ms after the stop";
    }
}

enum class Transport { UNIX, TCP };

std::string transport_name(Transport transport) {
    return transport == Transport::UNIX ? "Unix" : "Tcp";
}

void PrintTo(Transport transport, std::ostream* out) {
    *out << transport_name(transport);
}

/// Sends health updates every 200 ms on a fixed schedule and remembers when the first was
/// sent and when the last one was answered.
struct UpdateSender {
    explicit UpdateSender(Transport transport) : transport(transport) {
        if (transport == Transport::UNIX) {
            unix_client.emplace(FramedClient::unix_socket());
        }
    }

    void send_one() {
        const auto request = make_request<Korvane::HealthUpdateRequest>();
        const auto started = platform::clock().now();
        Korvane::GenericResponse response;
        if (transport == Transport::UNIX) {
            response = unix_client->call<Korvane::GenericResponse>(request);
        } else {
            response = tcp_call<Korvane::GenericResponse>(request);
        }
        EXPECT_TRUE(response.status().successful());
        if (sends.empty()) {
            first_sent = started;
        }
        sends.push_back(started);
        last_sent = started;
        last_answered = platform::clock().now();
    }

    void send_every_period(int count) {
        auto next = platform::clock().now();
        for (int i = 0; i < count; ++i) {
            platform::clock().sleep_until(next);
            send_one();
            next += UPDATE_PERIOD;
        }
    }

    /// The longest time between two updates: the premise of a "healthy" test is that it
    /// stayed well under the silence limit.
    milliseconds longest_gap() const {
        milliseconds longest(0);
        for (size_t i = 1; i < sends.size(); ++i) {
            longest = std::max(longest, std::chrono::duration_cast<milliseconds>(sends[i] - sends[i - 1]));
        }
        return longest;
    }

    Transport transport;
    std::optional<FramedClient> unix_client;  // one connection carries all updates
    std::vector<Clock::time_point> sends;
    Clock::time_point first_sent;
    Clock::time_point last_sent;
    Clock::time_point last_answered;
};

void start_with_watchdog() {
    start_daemon({true, true, true});
}

}  // namespace

TEST(WatchdogTest, WithoutAnyClientTheRobotIsStoppedOnceAbout500msAfterStart) {
    const auto before_start = platform::clock().now();
    start_with_watchdog();
    ASSERT_TRUE(wait_for_stop(before_start, milliseconds(3000))) << "no stop within 3 s of start";
    // However long the silence lasts, nothing more is sent: not in four more checks either.
    platform::clock().sleep_for(4 * CHECK_PERIOD);

    const auto record = bus_record_since(before_start);
    ASSERT_FALSE(record.version_reads.empty()) << "the first check reads the version at once";
    const auto first_check = record.version_reads.front();
    EXPECT_EQ(us_between(before_start, first_check), 0)
        << "the first check came " << ms_between(before_start, first_check) << " ms after start, not at once";
    expect_one_stop(record, before_start + SILENCE_LIMIT,
                    check_at_or_after(before_start, before_start + SILENCE_LIMIT));
}

class WatchdogHealthyTest : public ::testing::TestWithParam<Transport> {};

TEST_P(WatchdogHealthyTest, UpdatesEvery200msKeepTheRobotRunningAndTheVersionIsReadEvery250ms) {
    const auto before_start = platform::clock().now();
    start_with_watchdog();
    UpdateSender sender(GetParam());
    sender.send_every_period(13);  // 2.4 s
    ASSERT_LT(sender.longest_gap().count(), 450) << "the test could not keep its own update schedule";

    const auto record = bus_record_since(before_start);
    EXPECT_TRUE(record.emitters_off.empty()) << "emitters switched off while updates came";
    for (int port = 0; port < 4; ++port) {
        EXPECT_TRUE(record.duty_zero[port].empty()) << "motor port " << port << " stopped while updates came";
        EXPECT_TRUE(record.coast[port].empty()) << "motor port " << port << " set to coast while updates came";
    }

    const auto& reads = record.version_reads;
    // One read per check, from the start on: 2.4 s hold the checks at 0, 250, ... 2,250 ms.
    ASSERT_EQ(reads.size(), 10u);
    for (size_t i = 1; i < reads.size(); ++i) {
        EXPECT_EQ(us_between(reads[i - 1], reads[i]), in_us(CHECK_PERIOD))
            << "reads " << i - 1 << " and " << i << " " << ms_between(reads[i - 1], reads[i]) << " ms apart";
    }
    // The checks go on while healthy: the last read is recent.
    EXPECT_LE(us_between(reads.back(), platform::clock().now()), in_us(CHECK_PERIOD));
}

INSTANTIATE_TEST_SUITE_P(Transports, WatchdogHealthyTest, ::testing::Values(Transport::UNIX, Transport::TCP),
                         [](const auto& info) { return transport_name(info.param); });

struct SilenceCase {
    const char* name;
    bool after_startup_stop;  // the updates come only once the start-up silence has stopped the robot
    int updates;
    Transport transport;
};

void PrintTo(const SilenceCase& silence_case, std::ostream* out) {
    *out << silence_case.name;
}

class WatchdogSilenceTest : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(WatchdogSilenceTest, WhenUpdatesStopTheRobotIsStoppedOnceBetween500And750msLater) {
    const auto& param = GetParam();
    const auto before_start = platform::clock().now();
    start_with_watchdog();

    auto since = before_start;
    if (param.after_startup_stop) {
        ASSERT_TRUE(wait_for_stop(before_start, milliseconds(3000))) << "no start-up stop within 3 s";
        // The watchdog is silent on the bus now: everything from here on belongs to the new run.
        // The stop's transactions bear the instant it ended, the one the wait saw it at.
        platform::clock().sleep_for(milliseconds(1));
        since = platform::clock().now();
        ASSERT_TRUE(bus_record_since(since).all.empty());
    }

    UpdateSender sender(param.transport);
    sender.send_every_period(param.updates);
    ASSERT_LT(sender.longest_gap().count(), 450) << "the test could not keep its own update schedule";
    // A silence far longer than the limit: the stop must still come only once, though the
    // watchdog checks four more times after it.
    ASSERT_TRUE(wait_for_stop(sender.last_sent, milliseconds(3000))) << "no stop within 3 s of the last update";
    platform::clock().sleep_for(4 * CHECK_PERIOD);

    const auto record = bus_record_since(since);
    Clock::time_point stop_begin;
    expect_one_stop(record, sender.last_sent + SILENCE_LIMIT,
                    check_at_or_after(before_start, sender.last_sent + SILENCE_LIMIT), &stop_begin);
    if (HasFatalFailure()) {
        return;
    }

    // While the updates came the watchdog was healthy again: it went back to reading the version.
    int reads_while_healthy = 0;
    for (const auto& read : record.version_reads) {
        if (read >= sender.first_sent && read < stop_begin) {
            ++reads_while_healthy;
        }
    }
    EXPECT_GE(reads_while_healthy, 1) << "no version read between the first update and the stop";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, WatchdogSilenceTest,
                         ::testing::Values(
                             // Updates from start-up on, then silence.
                             SilenceCase{"UpdatesOverUnixFromStartThenSilence", false, 6, Transport::UNIX},
                             SilenceCase{"UpdatesOverTcpFromStartThenSilence", false, 6, Transport::TCP},
                             // An update after a stop re-arms the watchdog: the next silence stops the robot again.
                             SilenceCase{"OneUpdateAfterTheStartupStop", true, 1, Transport::UNIX},
                             SilenceCase{"UpdatesOverTcpAfterTheStartupStop", true, 4, Transport::TCP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WatchdogTest, AfterTheStopASpeedRequestWithoutUpdatesDrivesAgainAndKeepsDriving) {
    const auto before_start = platform::clock().now();
    start_with_watchdog();
    ASSERT_TRUE(wait_for_stop(before_start, milliseconds(3000))) << "no start-up stop within 3 s";
    // Past the instant of the stop, whose transactions bear it.
    platform::clock().sleep_for(milliseconds(1));

    // The drive wheels forward: port 3 turns positive, port 0 negative.
    auto request = make_request<Korvane::MotorsSetSpeedRequest>();
    auto* left = request.add_requests();
    left->set_port(3);
    left->set_speed(6.0);
    auto* right = request.add_requests();
    right->set_port(0);
    right->set_speed(-6.0);
    const auto requested = platform::clock().now();
    const auto response = tcp_call<Korvane::GenericResponse>(request);
    ASSERT_TRUE(response.status().successful());

    // No health update at all: the stop was one-shot, so the speed loop drives on.
    platform::clock().sleep_for(milliseconds(2000));
    const auto end = platform::clock().now();

    const auto record = bus_record_since(requested);
    EXPECT_TRUE(record.emitters_off.empty()) << "a second stop came without any update in between";
    EXPECT_TRUE(record.version_reads.empty()) << "the watchdog came back to life without any update";

    // The speed loop still writes duty to both drive ports in the last second, all of it
    // non-zero in the commanded direction.
    int recent_duty_writes[4] = {0, 0, 0, 0};
    for (const auto& frame : transactions_since(end - milliseconds(1000))) {
        for (int port : {0, 3}) {
            if (is_duty_write(frame, port)) {
                ++recent_duty_writes[port];
                EXPECT_FALSE(is_duty_zero(frame, port)) << "port " << port << " given duty 0 while driving";
            }
        }
    }
    for (int port : {0, 3}) {
        EXPECT_GE(recent_duty_writes[port], 20) << "port " << port << " is no longer driven by the speed loop";
    }
    EXPECT_EQ(ClosedLoopMotorController::getInstance().control_mode(3), ClosedLoopMotorController::SPEED);
    EXPECT_EQ(ClosedLoopMotorController::getInstance().control_mode(0), ClosedLoopMotorController::SPEED);

    auto& board = sim::SimBoard::instance();
    const auto left_state = board.motor_state(3);
    const auto right_state = board.motor_state(0);
    EXPECT_GT(left_state.duty, 0);
    EXPECT_EQ(left_state.mode, MODE_FORWARD);
    EXPECT_GT(right_state.duty, 0);
    EXPECT_EQ(right_state.mode, MODE_BACKWARD);
    // And the wheels really turn, near the commanded speed, two seconds on.
    EXPECT_NEAR(left_state.wheel_speed_rad_s, 6.0, 1.5);
    EXPECT_NEAR(right_state.wheel_speed_rad_s, -6.0, 1.5);
    // The emitters stay off: the stop switched them off and nothing switched them on.
    for (uint8_t led = REG_IR_1_LED; led < REG_IR_1_LED + 5; ++led) {
        EXPECT_EQ(board.register_value(led), 0) << "emitter register " << static_cast<int>(led);
    }
}
