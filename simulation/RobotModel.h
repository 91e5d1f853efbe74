#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "DriveTrain.h"
#include "MotorModel.h"
#include "RegisterFile.h"
#include "RobotDescription.h"
#include "RobotGeometry.h"
#include "World.h"

namespace sim {

/// What one motor port is doing, as seen from outside the board.
struct MotorState {
    uint16_t duty = 0;               // PWM duty register, 0 .. 65535
    uint8_t mode = 0;                // PWM_n_CTRL register (Motors::Mode values)
    double wheel_speed_rad_s = 0.0;  // of the wheel wired to the port, positive where its count rises
    int32_t count = 0;               // the port's count register: ticks, as the board reports them
    /// Ticks the wheel wired to the port has truly turned; differs from `count` by the
    /// encoder's backlash and miscounts (EncoderModel) and under an encoder fault (RobotFaults).
    int32_t wheel_count = 0;
    bool stalled = false;  // held by stall_wheel or jammed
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
    /// The robot standing at the world's start pose.
    explicit RobotModel(const RobotDescription& description, const World& world = World{});
    /// Four identical motors and wheels of this kind; the rest as by default.
    explicit RobotModel(const MotorParameters& motor_parameters);

    /// Power-on values of the registers this model writes.
    void power_on(RegisterFile& registers);
    /// Advances the simulation to `now`.
    void advance(std::chrono::steady_clock::time_point now, RegisterFile& registers);

    /// Puts the robot in another world, at that world's start pose.
    void set_world(const World& world);
    const World& world() const { return floor; }
    /// The round body's radius, as the world's contacts see it.
    double body_radius_m() const { return description.body.radius_m; }

    Pose true_pose() const;
    void set_pose(const Pose& pose);
    MotorState motor_state(int port, const RegisterFile& registers) const;
    /// Holds a wheel still (as a hand or an obstacle would) until released.
    void stall_wheel(int port, bool stalled);
    /// Sets a port's count register (and the wheel's own count), as a long run would have left it.
    void set_count(int port, int32_t count);
    /// Puts the robot on a stand with its drive wheels off the floor, where each turns on its
    /// motor alone as described, or back on the floor; the body stays where it is.
    void lift_drive_wheels(bool lifted);

    /// The robot's faults from now on, in place of those it had (at first the description's).
    /// Counts go on from where the registers stand: a dead encoder's count stays, a reversed
    /// one counts down from there.
    void set_faults(const RobotFaults& faults);
    const RobotFaults& faults() const { return robot_faults; }

    /// The drive wheels and the body stand still and their inputs would not start them: the
    /// true pose stays as it is until an input changes.
    bool drive_wheels_at_rest() const;

private:
    /// The motor (index of `motors`, which are listed by where they sit) wired to `port`.
    int motor_on_port(int port) const;
    void apply_holds();
    /// Adds what each wheel turned since the last call to the count register of its port.
    void count_edges();
    void read_inputs(const RegisterFile& registers);
    void write_outputs(RegisterFile& registers) const;
    void fine_step();
    bool auxiliaries_steady() const;
    bool all_at_rest() const;
    uint16_t ir_reading(int sensor) const;
    uint64_t sample_key(int sensor) const;

    RobotDescription description;
    std::array<MotorModel, MOTOR_COUNT> motors;
    World floor;
    DriveTrain drive_train;
    int64_t fine_tail_steps;
    std::array<bool, IR_SENSOR_COUNT> emitters_on{};
    Pose pose;
    RobotFaults robot_faults;
    std::array<bool, MOTOR_COUNT> stalled_ports{};
    // The board's count registers by port, wrapping like its 32-bit counters, and each motor's
    // own count when they last took it.
    std::array<uint32_t, MOTOR_COUNT> port_counts{};
    std::array<int32_t, MOTOR_COUNT> counted_motor_ticks{};
    bool drive_wheels_lifted = false;

    bool started = false;
    std::chrono::steady_clock::time_point epoch;
    int64_t steps_done = 0;
};

}  // namespace sim
