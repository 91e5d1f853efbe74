#pragma once

#include <chrono>
#include <string>

#include <CLI/CLI.hpp>

#include "Connection.h"

namespace korvanectl {

/// The command line of `korvanectl doctor`.
struct DoctorOptions {
    /// The wheels are off the floor: no confirmation, and no questions to the owner.
    bool yes = false;
    /// The daemon's log, where checksum and echo mismatches of the board show.
    std::string log_path;
};

/// Adds the `doctor` command to `app`; returns it, so that the caller can see it was given.
CLI::App* add_doctor_command(CLI::App& app, DoctorOptions& options);

/// Checks a robot on blocks through the daemon at `endpoint`: both transports, the board, each
/// motor port and its encoder, the IR emitters, the watchdog and the speed loop. Prints one line
/// per check (or one JSON object) and returns 0 when every check passed, 1 when one failed, 64
/// when no one confirmed that the wheels may turn, 130 on Ctrl-C. Every way out leaves power 0
/// on all four ports.
int run_doctor(const DoctorOptions& options, const Endpoint& endpoint, bool json, std::chrono::milliseconds timeout);

}  // namespace korvanectl
