#pragma once

#include <cstdint>

// The co-processor board's register map and frame layout as its firmware speaks them: the one
// place the daemon, the simulated board, the tests and the benchmarks take register numbers and
// frame sizes from. A second board revision gets a header of its own beside this one, with a
// namespace of its own (say board_rev2) and the same names where the registers mean the same;
// the daemon's Spi and the simulated board then choose one at build time.
namespace board {

// The register map as the board's documentation lays it out, one block per line.
// clang-format off
enum Register : uint8_t {
    IDENTIFICATION_MODEL_ID = 1,
    IDENTIFICATION_MODEL_REV_MAJOR = 2,
    IDENTIFICATION_MODEL_REV_MINOR = 3,
    IDENTIFICATION_MODEL_REV_PATCH = 4,

    MOTOR_1_POS_B3 = 10, MOTOR_1_POS_B2 = 11, MOTOR_1_POS_B1 = 12, MOTOR_1_POS_B0 = 13,
    MOTOR_2_POS_B3 = 14, MOTOR_2_POS_B2 = 15, MOTOR_2_POS_B1 = 16, MOTOR_2_POS_B0 = 17,
    MOTOR_3_POS_B3 = 18, MOTOR_3_POS_B2 = 19, MOTOR_3_POS_B1 = 20, MOTOR_3_POS_B0 = 21,
    MOTOR_4_POS_B3 = 22, MOTOR_4_POS_B2 = 23, MOTOR_4_POS_B1 = 24, MOTOR_4_POS_B0 = 25,

    PWM_1_CTRL = 26, PWM_2_CTRL = 27, PWM_3_CTRL = 28, PWM_4_CTRL = 29,

    MOTOR_1_PWM_H = 30, MOTOR_1_PWM_L = 31,
    MOTOR_2_PWM_H = 32, MOTOR_2_PWM_L = 33,
    MOTOR_3_PWM_H = 34, MOTOR_3_PWM_L = 35,
    MOTOR_4_PWM_H = 36, MOTOR_4_PWM_L = 37,

    SERVO_1_PWM_H = 38, SERVO_1_PWM_L = 39,
    SERVO_2_PWM_H = 40, SERVO_2_PWM_L = 41,
    SERVO_3_PWM_H = 42, SERVO_3_PWM_L = 43,
    SERVO_4_PWM_H = 44, SERVO_4_PWM_L = 45,
    SERVO_5_PWM_H = 46, SERVO_5_PWM_L = 47,
    SERVO_6_PWM_H = 48, SERVO_6_PWM_L = 49,
    SERVO_7_PWM_H = 50, SERVO_7_PWM_L = 51,
    SERVO_8_PWM_H = 52, SERVO_8_PWM_L = 53,

    IR_1_H = 54, IR_1_L = 55,
    IR_2_H = 56, IR_2_L = 57,
    IR_3_H = 58, IR_3_L = 59,
    IR_4_H = 60, IR_4_L = 61,
    IR_5_H = 62, IR_5_L = 63,

    IR_1_LED = 64, IR_2_LED = 65, IR_3_LED = 66, IR_4_LED = 67, IR_5_LED = 68,

    DISPLAY_LINE_1_C0 = 69,
    DISPLAY_LINE_2_C0 = 85,
    DISPLAY_LINE_3_C0 = 101,
    DISPLAY_LINE_4_C0 = 117,

    MOTOR_1_VEL_H = 133, MOTOR_1_VEL_L = 134,
    MOTOR_2_VEL_H = 135, MOTOR_2_VEL_L = 136,
    MOTOR_3_VEL_H = 137, MOTOR_3_VEL_L = 138,
    MOTOR_4_VEL_H = 139, MOTOR_4_VEL_L = 140,
};
// clang-format on

/// Size of every request and reply frame on the wire.
constexpr int FRAME_SIZE = 20;
/// Motor ports 0 .. 3 (MOTOR_n_... is port n - 1) and IR sensors 1 .. 5.
constexpr int MOTOR_PORTS = 4;
constexpr int IR_SENSORS = 5;

}  // namespace board
