#pragma once

#include <chrono>

#include "Connection.h"

namespace korvanectl {

/// What the daemon can tell of itself and the robot, on one screen (or one JSON object): whether
/// the local socket and TCP answer and how fast, the encoder counts and whether each port moves
/// (two reads of the counts apart), the wheel speeds, the IR readings and the odometry. No
/// request reports the board's version, so the status says so. It changes nothing on the robot
/// and sends no health update. Returns 0 when either transport answered, 2 when neither did.
int run_status(const Endpoint& local, const Endpoint& tcp, std::chrono::milliseconds timeout, bool json);

}  // namespace korvanectl
