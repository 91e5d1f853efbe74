#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "MotorModel.h"
#include "RegisterFile.h"
#include "RobotGeometry.h"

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
    double wheel_speed_rad_s = 0.0;  // positive in the direction in which the count rises
    int32_t count = 0;           // encoder ticks
    bool stalled = false;
};

/// The physics behind the register file: four DC gear motors with encoders, the robot body
/// on the two drive wheels (port 3 left, port 0 right) and five IR sensors in a walled arena.
/// It never sees protocol bytes: it reads the duty, mode and LED registers and writes the
/// count, velocity and IR reading registers.
///
/// Time runs in fixed steps of MotorModel::STEP_S from the first `advance`; a stretch in which
/// nothing can change any more (wheels at rest, or turning at their final speed) is covered in
/// one go or in coarse steps, so long gaps cost little.
class RobotModel {
public:
    static constexpr int MOTOR_COUNT = 4;
    static constexpr int LEFT_WHEEL_PORT = robotGeometry::LEFT_WHEEL_PORT;
    /// Mounted mirrored: its forward travel counts down.
    static constexpr int RIGHT_WHEEL_PORT = robotGeometry::RIGHT_WHEEL_PORT;
    static constexpr double WHEEL_DIAMETER_M = robotGeometry::WHEEL_DIAMETER_M;
    static constexpr double TRACK_WIDTH_M = robotGeometry::TRACK_WIDTH_M;
    /// The chassis as a disc: the track plus the tyres' width, and the IR sensors sit on its rim.
    static constexpr double BODY_RADIUS_M = 0.09;

    static constexpr int IR_SENSOR_COUNT = 5;
    /// Sensor 1 looks to the right, sensor 3 straight ahead, sensor 5 to the left. Which
    /// connector the real robot wires to which direction is a guess to check on the robot.
    static constexpr std::array<double, IR_SENSOR_COUNT> IR_SENSOR_ANGLES_RAD{
        -1.5707963267948966, -0.7853981633974483, 0.0, 0.7853981633974483, 1.5707963267948966};
    /// Reading of a wall touching the sensor: near the top of the 16-bit range, never clipped.
    static constexpr double IR_PEAK = 60000.0;
    /// Reflected light falls with the square of the distance past about this much, so a wall
    /// 5 cm off gives a quarter of the peak and one 1 m off about 140.
    static constexpr double IR_FALLOFF_M = 0.05;
    /// What the receivers show from room light alone, emitters off or nothing in range.
    static constexpr int IR_AMBIENT = 20;
    /// Readings wander by up to this much either way, the same way for every run.
    static constexpr int IR_NOISE = 3;

    RobotModel();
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

private:
    void read_inputs(const RegisterFile& registers);
    void write_outputs(RegisterFile& registers) const;
    void fine_step();
    void run_steady(int64_t steps);
    bool all_steady() const;
    bool all_at_rest() const;
    void move_body();
    uint16_t ir_reading(int sensor) const;

    std::array<MotorModel, MOTOR_COUNT> motors;
    std::array<bool, IR_SENSOR_COUNT> emitters_on{};
    Pose pose;

    bool started = false;
    std::chrono::steady_clock::time_point epoch;
    int64_t steps_done = 0;
};

}  // namespace sim
