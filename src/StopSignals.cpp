#include "StopSignals.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace stopSignals {

namespace {

// Each stops the motors and the emitters alike. SIGTERM (systemctl stop) and SIGINT (Ctrl-C)
// are how the daemon is asked to end: status 0. The others are nobody's way of stopping the
// service, so they end it as a failure (128 + the signal, as a shell reports a killed program)
// that "systemctl status" shows; Restart=always brings it back either way.
constexpr StopSignal STOP_SIGNALS[] = {
    {SIGTERM, "SIGTERM", 0},
    {SIGINT, "SIGINT", 0},
    {SIGHUP, "SIGHUP", 128 + SIGHUP},
    {SIGQUIT, "SIGQUIT", 128 + SIGQUIT},
    {SIGUSR1, "SIGUSR1", 128 + SIGUSR1},
    {SIGUSR2, "SIGUSR2", 128 + SIGUSR2},
    {SIGALRM, "SIGALRM", 128 + SIGALRM},
};

}  // namespace

sigset_t all() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const StopSignal& stop : STOP_SIGNALS) {
        sigaddset(&signals, stop.number);
    }
    return signals;
}

void block_in_every_thread() {
    const sigset_t signals = all();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

const StopSignal* find(int number) {
    for (const StopSignal& stop : STOP_SIGNALS) {
        if (stop.number == number) {
            return &stop;
        }
    }
    return nullptr;
}

int wait_for_one(std::chrono::milliseconds limit) {
    const sigset_t signals = all();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto remaining = end - std::chrono::steady_clock::now();
        if (remaining <= std::chrono::steady_clock::duration::zero()) {
            return 0;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining - seconds);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(seconds.count());
        timeout.tv_nsec = static_cast<long>(nanoseconds.count());
        const int received = ::sigtimedwait(&signals, nullptr, &timeout);
        if (received > 0) {
            return received;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return 0;
        }
    }
}

}  // namespace stopSignals
