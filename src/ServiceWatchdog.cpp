#include "ServiceWatchdog.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdint>

namespace {

std::chrono::microseconds requested_ping_interval() {
    uint64_t watchdog_usec = 0;
    // Also checks WATCHDOG_PID, so a program started by the daemon's process would not feed it.
    if (sd_watchdog_enabled(0, &watchdog_usec) <= 0) {
        return std::chrono::microseconds::zero();
    }
    return std::chrono::microseconds(watchdog_usec / 2);
}

}  // namespace

std::chrono::microseconds ServiceWatchdog::ping_interval() {
    static const std::chrono::microseconds interval = requested_ping_interval();
    return interval;
}

void ServiceWatchdog::loop_alive() {
    const auto interval = ping_interval();
    if (interval == std::chrono::microseconds::zero()) {
        return;
    }
    // The manager's timer runs on the monotonic wall clock, whatever clock the robot runs on.
    static std::atomic<std::chrono::steady_clock::rep> last_ping{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto last = std::chrono::steady_clock::duration(last_ping.load());
    if (last != std::chrono::steady_clock::duration::zero() && now - last < interval) {
        return;
    }
    last_ping.store(now.count());
    sd_notify(0, "WATCHDOG=1");
}
