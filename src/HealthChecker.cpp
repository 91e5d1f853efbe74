#include "HealthChecker.h"

#include "ClosedLoopMotorController.h"
#include "IRSensors.h"
#include "platform/clock.h"
#include "spi.h"

namespace {
constexpr auto CHECK_PERIOD = std::chrono::milliseconds(250);
constexpr auto SILENCE_LIMIT = std::chrono::milliseconds(500);

std::chrono::steady_clock::rep now_ticks() {
    return platform::clock().now().time_since_epoch().count();
}
}  // namespace

HealthChecker& HealthChecker::getInstance() {
    // Never destroyed: its detached thread runs until the very end of the process.
    static HealthChecker* instance = new HealthChecker();
    return *instance;
}

HealthChecker::HealthChecker() : last_update(now_ticks()), stop_sent(false) {
    check_thread = std::thread(&HealthChecker::check_loop, this);
    check_thread.detach();
}

void HealthChecker::update() {
    last_update.store(now_ticks());
}

void HealthChecker::check_loop() {
    while (true) {
        const auto since_update = std::chrono::steady_clock::duration(now_ticks() - last_update.load());
        if (since_update < SILENCE_LIMIT) {
            Spi::getInstance().read_version();
            stop_sent = false;
        } else if (!stop_sent) {
            ClosedLoopMotorController::getInstance().stop_all();
            IRSensors::disable();
            stop_sent = true;
        }
        platform::clock().sleep_for(CHECK_PERIOD);
    }
}
