/*
 * Turns the age of the last update into an action at each check: exchange while it is fresh, a
 * single stop once silence reaches the limit, then nothing until an update ends the silence.
 */
#include "WatchdogState.h"

WatchdogState::WatchdogState(std::chrono::steady_clock::time_point start)
    : last_update(start.time_since_epoch().count()) {}

void WatchdogState::update(std::chrono::steady_clock::time_point now) {
    last_update.store(now.time_since_epoch().count());
}

WatchdogState::Action WatchdogState::check(std::chrono::steady_clock::time_point now) {
    const auto since_update = now.time_since_epoch() - std::chrono::steady_clock::duration(last_update.load());
    if (since_update < SILENCE_LIMIT) {
        // Re-arms the stop, so a later silence gets its own.
        stop_sent = false;
        return Action::EXCHANGE;
    }
    if (stop_sent) {
        return Action::NONE;
    }
    stop_sent = true;
    return Action::STOP;
}
