#include "RobotModel.h"

// Placeholder physics: nothing moves yet.
namespace sim {

RobotModel::RobotModel() = default;

void RobotModel::power_on(RegisterFile&) {}

void RobotModel::advance(std::chrono::steady_clock::time_point, RegisterFile&) {}

Pose RobotModel::true_pose() const {
    return Pose{};
}

void RobotModel::set_pose(const Pose&) {}

MotorState RobotModel::motor_state(int port, const RegisterFile& registers) const {
    MotorState state;
    state.duty = read_u16(registers, reg::MOTOR_PWM_H + 2 * port);
    state.mode = registers[reg::PWM_CTRL + port];
    state.count = read_i32(registers, reg::MOTOR_POS_B3 + 4 * port);
    return state;
}

void RobotModel::stall_wheel(int, bool) {}

}  // namespace sim
