#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "DriveTrain.h"
#include "MotorModel.h"
#include "RegisterFile.h"
#include "RobotDescription.h"
#include "RobotGeometry.h"

namespace sim {

/// What one motor port is doing, as seen from outside the board.
struct MotorState {
    uint16_t duty = 0;               // PWM duty register, 0 .. 65535
    uint8_t mode = 0;                // PWM_n_CTRL register (Motors::Mode values)
    double wheel_speed_rad_s = 0.0;  // positive in the direction in which the count rises
    int32_t count = 0;               // encoder ticks
    bool stalled = false;
};

/// The physics behind the register file: four DC gear motors with encoders, the robot body
/// on the two drive wheels (port 3 left, port 0 right) and five IR sensors in a walled arena.
/// It never sees protocol bytes: it reads the duty, mode and LED registers and writes the
/// count, velocity and IR reading registers.
///
/// Time runs in fixed steps of MotorModel::STEP_S from the first `advance`; a stretch in which
/// nothing can change any more (the robot at rest, ports 1 and 2 at rest or at their final
/// speed) is covered in one go, so long gaps at rest cost little.
class RobotModel {
public:
    static constexpr int MOTOR_COUNT = 4;
    static constexpr int LEFT_WHEEL_PORT = robotGeometry::LEFT_WHEEL_PORT;
    /// Mounted mirrored: its forward travel counts down.
    static constexpr int RIGHT_WHEEL_PORT = robotGeometry::RIGHT_WHEEL_PORT;
    /// The geometry the daemon counts with; the description's wheels differ a little.
    static constexpr double WHEEL_DIAMETER_M = robotGeometry::WHEEL_DIAMETER_M;
    static constexpr double TRACK_WIDTH_M = robotGeometry::TRACK_WIDTH_M;

    static constexpr int IR_SENSOR_COUNT = 5;
    /// Sensor 1 looks to the right, sensor 3 straight ahead, sensor 5 to the left. Which
    /// connector the real robot wires to which direction is a guess to check on the robot.
    static constexpr std::array<double, IR_SENSOR_COUNT> IR_SENSOR_ANGLES_RAD{
        -1.5707963267948966, -0.7853981633974483, 0.0, 0.7853981633974483, 1.5707963267948966};

    /// The default robot (RobotDescription's defaults).
    RobotModel();
    explicit RobotModel(const RobotDescription& description);
    /// Four identical motors and wheels of this kind; the rest as by default.
    explicit RobotModel(const MotorParameters& motor_parameters);

    /// Power-on values of the registers this model writes.
    void power_on(RegisterFile& registers);
    /// Advances the simulation to `now`.
    void advance(std::chrono::steady_clock::time_point now, RegisterFile& registers);

    Pose true_pose() const;
    void set_pose(const Pose& pose);
    MotorState motor_state(int port, const RegisterFile& registers) const;
    /// Holds a wheel still (as a hand or an obstacle would) until released.
    void stall_wheel(int port, bool stalled);
    /// Sets a port's encoder count, as a long run would have left it.
    void set_count(int port, int32_t count);
    /// Puts the robot on a stand with its drive wheels off the floor, where each turns on its
    /// motor alone as described, or back on the floor; the body stays where it is.
    void lift_drive_wheels(bool lifted);

private:
    void read_inputs(const RegisterFile& registers);
    void write_outputs(RegisterFile& registers) const;
    void fine_step();
    bool auxiliaries_steady() const;
    bool all_at_rest() const;
    bool drive_wheels_at_rest() const;
    uint16_t ir_reading(int sensor) const;

    RobotDescription description;
    std::array<MotorModel, MOTOR_COUNT> motors;
    DriveTrain drive_train;
    int64_t fine_tail_steps;
    std::array<bool, IR_SENSOR_COUNT> emitters_on{};
    Pose pose;
    bool drive_wheels_lifted = false;

    bool started = false;
    std::chrono::steady_clock::time_point epoch;
    int64_t steps_done = 0;
};

}  // namespace sim
