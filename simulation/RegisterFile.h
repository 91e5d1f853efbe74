#pragma once

#include <array>
#include <cstdint>

#include "BoardRegisters.h"

namespace sim {

/// The board's flat file of 8-bit registers, addressed 0 .. 255. Multi-byte values are
/// big-endian (the lower register number holds the most significant byte).
using RegisterFile = std::array<uint8_t, 256>;

inline uint16_t read_u16(const RegisterFile& registers, int reg) {
    return static_cast<uint16_t>((registers[reg] << 8) | registers[reg + 1]);
}

inline void write_u16(RegisterFile& registers, int reg, uint16_t value) {
    registers[reg] = static_cast<uint8_t>(value >> 8);
    registers[reg + 1] = static_cast<uint8_t>(value & 0xFF);
}

inline void write_i32(RegisterFile& registers, int reg, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        registers[reg + i] = static_cast<uint8_t>(bits >> (8 * (3 - i)));
    }
}

inline int32_t read_i32(const RegisterFile& registers, int reg) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        bits = (bits << 8) | registers[reg + i];
    }
    return static_cast<int32_t>(bits);
}

// The first register of each block the simulated board gives meaning to, from the board's map.
namespace reg {
constexpr int MODEL_ID = board::IDENTIFICATION_MODEL_ID;
constexpr int MOTOR_POS_B3 = board::MOTOR_1_POS_B3;  // + 4 * port
constexpr int PWM_CTRL = board::PWM_1_CTRL;          // + port
constexpr int MOTOR_PWM_H = board::MOTOR_1_PWM_H;    // + 2 * port
constexpr int IR_H = board::IR_1_H;                  // + 2 * sensor
constexpr int IR_LED = board::IR_1_LED;              // + sensor
constexpr int MOTOR_VEL_H = board::MOTOR_1_VEL_H;    // + 2 * port
}  // namespace reg

}  // namespace sim
