#pragma once

#include <chrono>

#include "Connection.h"

namespace korvanectl {

/// How fast `teleop` drives while a key is held.
struct TeleopSpeeds {
    double linear_m_s = 0.2;
    double angular_rad_s = 1.0;
};

/// A held key sends one press, then nothing until the keyboard's auto-repeat starts (250 to
/// 500 ms on common set-ups), then a press every 30 to 40 ms. Silence this long therefore
/// means the key was let go; shorter would stutter at the start of every press.
constexpr std::chrono::milliseconds TELEOP_KEY_RELEASE{600};

/// Drives the robot from the keys typed on standard input, which must be a terminal: arrow
/// keys or WASD drive while they repeat, space stops, q quits. Drive commands go to
/// `endpoint`, one connection each; health updates go to `side_channel` (TCP) for as long as
/// it runs. Every way out stops the motors and restores the terminal. Returns the exit status.
int run_teleop(const Endpoint& endpoint, const Endpoint& side_channel, std::chrono::milliseconds timeout,
               const TeleopSpeeds& speeds);

}  // namespace korvanectl
