/*
 * Runs a detached thread that every 250 ms asks the watchdog state what is due and carries it out.
 * That is either an SPI exchange or a stop of all motors followed by switching off the IR
 * emitters. update() only passes a time to the state; the action is taken by the next check.
 */
#include "HealthChecker.h"

#include "ClosedLoopMotorController.h"
#include "IRSensors.h"
#include "platform/clock.h"
#include "spi.h"

namespace {
constexpr auto CHECK_PERIOD = std::chrono::milliseconds(250);
}  // namespace

HealthChecker& HealthChecker::getInstance() {
    // Never destroyed: its detached thread runs until the very end of the process.
    static HealthChecker* instance = new HealthChecker();
    return *instance;
}

// The state is built before the thread starts, because check_loop() uses it at once.
HealthChecker::HealthChecker() : state(platform::clock().now()) {
    check_thread = platform::clock().start_thread([this] { check_loop(); });
    check_thread.detach();
}

void HealthChecker::update() {
    update(platform::clock().now());
}

void HealthChecker::update(std::chrono::steady_clock::time_point now) {
    state.update(now);
}

void HealthChecker::check(std::chrono::steady_clock::time_point now) {
    switch (state.check(now)) {
        case WatchdogState::Action::EXCHANGE:
            // The version itself is discarded; the read is made for the exchange on the bus.
            Spi::getInstance().read_version();
            break;
        case WatchdogState::Action::STOP:
            ClosedLoopMotorController::getInstance().stop_all();
            IRSensors::disable();
            break;
        case WatchdogState::Action::NONE:
            break;
    }
}

void HealthChecker::check_loop() {
    while (true) {
        check(platform::clock().now());
        platform::clock().sleep_for(CHECK_PERIOD);
    }
}
