#pragma once

#include <chrono>

#include "RegisterFile.h"

namespace sim {

/// The robot's true position on the arena floor: metres and radians (left turn positive).
struct Pose {
    double x_m = 0.0;
    double y_m = 0.0;
    double heading_rad = 0.0;
};

/// What one motor port is doing, as seen from outside the board.
struct MotorState {
    uint16_t duty = 0;           // PWM duty register, 0 .. 65535
    uint8_t mode = 0;            // PWM_n_CTRL register (Motors::Mode values)
    double wheel_speed_rad_s = 0.0;
    int32_t count = 0;           // encoder ticks
    bool stalled = false;
};

/// The physics behind the register file: four DC gear motors with encoders, the robot body
/// on the two drive wheels (port 3 left, port 0 right) and five IR sensors in a walled arena.
/// It never sees protocol bytes: it reads the duty, mode and LED registers and writes the
/// count, velocity and IR reading registers.
class RobotModel {
public:
    RobotModel();

    /// Power-on values of the registers this model writes.
    void power_on(RegisterFile& registers);
    /// Advances the simulation to `now`.
    void advance(std::chrono::steady_clock::time_point now, RegisterFile& registers);

    Pose true_pose() const;
    void set_pose(const Pose& pose);
    MotorState motor_state(int port, const RegisterFile& registers) const;
    /// Holds a wheel still (as a hand or an obstacle would) until released.
    void stall_wheel(int port, bool stalled);
};

}  // namespace sim
