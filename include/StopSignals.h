#pragma once

#include <signal.h>

#include <chrono>

/// The signals that end a program which drives the motors, and the wait for one of them. Each
/// must leave the robot at rest, so they are blocked in every thread (block_in_every_thread,
/// before the first thread starts) and taken as pending signals by wait_for_one: no handler
/// ever runs code that is unsafe in one.
namespace stopSignals {

struct StopSignal {
    int number;
    const char* name;
    /// The daemon's exit status for it.
    int exit_status;
};

/// The signal set of all of them.
sigset_t all();

/// Blocks them in the calling thread, and so in every thread it starts afterwards.
void block_in_every_thread();

/// The entry of `number`, or nullptr if it is not one of them.
const StopSignal* find(int number);

/// Waits for one of them for at most `limit`; returns the signal, or 0 once the limit is over.
/// The limit is wall-clock time in every build (sigtimedwait knows no other), whatever clock
/// the robot runs on.
int wait_for_one(std::chrono::milliseconds limit);

}  // namespace stopSignals
