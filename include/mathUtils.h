#pragma once

#include <cmath>
#include <cstdint>

// Small value helpers shared by the register transport, the device classes and the motion code.
// Values that span several board registers are big-endian: the first byte is the most significant.
namespace mathUtils {

/// Big-endian bytes to a 32-bit int; bytes are never sign-extended (length 1 .. 4).
inline int32_t int_from_bytes(const uint8_t* data, int length) {
    uint32_t result = 0;
    for (int i = 0; i < length; ++i) {
        result |= static_cast<uint32_t>(data[i]) << (8 * (length - 1 - i));
    }
    return static_cast<int32_t>(result);
}

/// Big-endian bytes read as the bit pattern of T (length 1 .. sizeof(T)).
template <typename T>
T from_bytes(const uint8_t* data, int length) {
    // Accumulate unsigned so that shifting into the sign bit is well defined, then reinterpret.
    uint64_t accumulator = 0;
    for (int i = 0; i < length; ++i) {
        accumulator |= static_cast<uint64_t>(data[i]) << (8 * (length - 1 - i));
    }
    return static_cast<T>(accumulator);
}

/// The low `length` bytes of `data`, most significant first.
inline void bytes_from_int(int32_t data, int length, uint8_t* result) {
    for (int i = 0; i < length; ++i) {
        result[i] = static_cast<uint8_t>((data >> (8 * (length - 1 - i))) & 0xFF);
    }
}

/// An equivalent angle in [-pi, pi], through sine and cosine so any finite input takes one step.
template <typename T>
T wrap_angle_to_pi(T angle) {
    return std::atan2(std::sin(angle), std::cos(angle));
}

/// Keeps a value away from zero, preserving its sign; zero goes to +min.
template <typename T>
T limit_min(T val, T min) {
    if (val < 0 && val > -min) {
        return -min;
    }
    if (val > 0 && val < min) {
        return min;
    }
    if (val == 0) {
        return min;
    }
    return val;
}

/// Clamps into [min, max]; fmin/fmax ignore a NaN operand, so NaN yields max.
template <typename T>
T limit_max(T val, T min, T max) {
    return std::fmax(min, std::fmin(max, val));
}

}  // namespace mathUtils
