/*
 * Sends protobuf requests to the daemon and unpacks the answers, so that a test can set motors or
 * read sensors in one call. The setters hand back the daemon's answer unjudged, while the readers
 * record a test failure on an unsuccessful status and still return whatever values came with it.
 * wait_for_held_speeds polls the velocity reader and judges a sliding average. HealthFeeder works
 * beside this on its own thread, with a mutex over the two times it shares with the test.
 */
#include "ClientRequests.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "FramedClient.h"
#include "platform/clock.h"

namespace korvane_test {

using Clock = std::chrono::steady_clock;

// Puts all targets into one request, one element per target in the given order, so the daemon gets
// them together. The status is left to the caller, which lets a test expect a refusal.
Korvane::GenericResponse set_speeds(const std::vector<Target>& targets) {
    auto request = make_request<Korvane::MotorsSetSpeedRequest>();
    for (const auto& target : targets) {
        auto* element = request.add_requests();
        element->set_port(target.port);
        element->set_speed(target.value);
    }
    return unix_call<Korvane::GenericResponse>(request);
}

Korvane::GenericResponse set_powers(const std::vector<Target>& targets) {
    auto request = make_request<Korvane::MotorsSetPowerRequest>();
    for (const auto& target : targets) {
        auto* element = request.add_requests();
        element->set_port(target.port);
        element->set_power(target.value);
    }
    return unix_call<Korvane::GenericResponse>(request);
}

// EXPECT_TRUE does not stop the caller: after an unsuccessful answer the vector may be shorter
// than the number of ports.
std::vector<double> velocities() {
    const auto response =
        unix_call<Korvane::EncoderReadVelocitiesResponse>(make_request<Korvane::EncoderReadVelocitiesRequest>());
    EXPECT_TRUE(response.status().successful());
    return std::vector<double>(response.velocities().begin(), response.velocities().end());
}

std::vector<int32_t> positions() {
    const auto response =
        unix_call<Korvane::EncoderReadPositionsResponse>(make_request<Korvane::EncoderReadPositionsRequest>());
    EXPECT_TRUE(response.status().successful());
    return std::vector<int32_t>(response.positions().begin(), response.positions().end());
}

std::vector<uint32_t> ir_readings() {
    const auto response =
        unix_call<Korvane::IRSensorsReadAllResponse>(make_request<Korvane::IRSensorsReadAllRequest>());
    EXPECT_TRUE(response.status().successful());
    return std::vector<uint32_t>(response.data().begin(), response.data().end());
}

// The tolerance scales with the target: at target 10 and fraction 0.05 a reading of 9.6 passes and
// 9.4 does not. A target of 0 leaves no tolerance, so only exactly 0 passes. A NAN reading fails.
bool near_target(double measured, double target, double fraction) {
    return std::fabs(measured - target) <= std::fabs(target) * fraction;
}

bool wait_for_held_speeds(const std::vector<Target>& targets, double fraction) {
    auto& clock = platform::clock();
    const auto start = clock.now();
    // About 8 s on an idle machine; a loaded one, a sanitizer and the emulated device each slow
    // the loop's passes and add to it.
    const auto deadline = start + std::chrono::seconds(60);
    // Readings 20 ms apart. A loop whose passes a slow machine stretches holds the speed on
    // average while its readings swing about it, so the mean of a second of them is judged.
    constexpr size_t WINDOW = 50;
    std::deque<std::vector<double>> window;
    // NAN marks a mean not yet formed; it shows up in the last printout if the deadline passes
    // before the window has filled.
    std::vector<double> means(targets.size(), NAN);
    while (clock.now() < deadline) {
        window.push_back(velocities());
        if (window.size() > WINDOW) {
            window.pop_front();
        }
        if (window.size() == WINDOW) {
            for (size_t i = 0; i < targets.size(); ++i) {
                double sum = 0.0;
                for (const auto& reading : window) {
                    // A port beyond the reported velocities makes at() throw instead of reading
                    // past the end.
                    sum += reading.at(targets[i].port);
                }
                means[i] = sum / WINDOW;
            }
            // With no targets this stays true, so the wait succeeds as soon as the window is full.
            bool all_near = true;
            for (size_t i = 0; i < targets.size(); ++i) {
                all_near = all_near && near_target(means[i], targets[i].value, fraction);
            }
            if (all_near) {
                const auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
                std::printf("held within %.0f %% on average over 1 s after %lld ms\n", fraction * 100,
                            static_cast<long long>(held_ms.count()));
                return true;
            }
        }
        clock.sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("not held within %.0f %%; last mean over 1 s:", fraction * 100);
    for (size_t i = 0; i < targets.size(); ++i) {
        std::printf(" port %u %.3f rad/s (target %.3f)", static_cast<unsigned>(targets[i].port), means[i],
                    targets[i].value);
    }
    std::printf("\n");
    return false;
}

// The thread starts in the initializer list; worker is declared last, so the flag, mutex and times
// that run() uses exist before it does.
HealthFeeder::HealthFeeder(std::chrono::milliseconds period) : period(period), worker(&HealthFeeder::run, this) {}

HealthFeeder::~HealthFeeder() {
    stop();
}

// May be called again, as the destructor does: the second call finds nothing to join. It blocks
// until the current pass, including its sleep of one period, is over.
void HealthFeeder::stop() {
    running = false;
    if (worker.joinable()) {
        worker.join();
    }
}

Clock::time_point HealthFeeder::last_sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
}

Clock::time_point HealthFeeder::last_answered() {
    std::lock_guard<std::mutex> lock(mutex);
    return answered;
}

void HealthFeeder::run() {
    const auto request = make_request<Korvane::HealthUpdateRequest>();
    while (running) {
        auto client = FramedClient::try_tcp();
        const auto send_time = Clock::now();
        if (client.connected() && client.send_message(request) && client.read_frame()) {
            // Both times change under one lock and only after an answer, so a failed attempt
            // leaves the previous pair in place.
            std::lock_guard<std::mutex> lock(mutex);
            sent = send_time;
            answered = Clock::now();
        }
        std::this_thread::sleep_for(period);
    }
}

}  // namespace korvane_test
