#include "SignalStop.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "ClosedLoopMotorController.h"
#include "StopSignals.h"
#include "processExit.h"

SignalStop::SignalStop() {
    stopSignals::block_in_every_thread();
    std::thread(&SignalStop::wait_for_signals, this).detach();
}

void SignalStop::arm() {
    // Blocks for good while a signal is handled, so the run never starts under it.
    std::lock_guard<std::mutex> lock(mutex);
    armed = true;
}

bool SignalStop::stop_if_armed() {
    std::lock_guard<std::mutex> lock(mutex);
    if (armed) {
        ClosedLoopMotorController::getInstance().stop_and_hold();
    }
    return armed;
}

void SignalStop::wait_for_signals() {
    int received = 0;
    while (received == 0) {
        received = stopSignals::wait_for_one(std::chrono::hours(24));
    }
    const stopSignals::StopSignal* stop = stopSignals::find(received);
    // Held until the process has gone (end_process never returns): arm() cannot let a run
    // start behind this.
    std::lock_guard<std::mutex> lock(mutex);
    if (armed) {
        ClosedLoopMotorController::getInstance().stop_and_hold();
        std::fprintf(stderr, "\nkorvane_tune: %s: motors stopped, run ended\n", stop->name);
    } else {
        std::fprintf(stderr, "\nkorvane_tune: %s: nothing was moved\n", stop->name);
    }
    processExit::end_process(128 + received);
}
