#pragma once

#include <atomic>
#include <chrono>

/// What the watchdog decides at one check, from the time of the last health update alone.
/// Updates may come from any thread; checks come from one thread at a time.
class WatchdogState {
public:
    enum class Action {
        EXCHANGE,  // updates are fresh: the periodic exchange with the board
        STOP,      // the first check of a silence: motors to power 0, emitters off
        NONE,      // the silence goes on and the stop has been made
    };

    /// Longest silence under which updates count as fresh.
    static constexpr std::chrono::milliseconds SILENCE_LIMIT{500};

    /// Starts as if an update came at `start`.
    explicit WatchdogState(std::chrono::steady_clock::time_point start);

    void update(std::chrono::steady_clock::time_point now);
    Action check(std::chrono::steady_clock::time_point now);

private:
    // Ticks of the steady clock at the last update, atomic so that a check never sees a
    // half-written time.
    std::atomic<std::chrono::steady_clock::rep> last_update;
    bool stop_sent = false;
};
