#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

// What the board answers on the bus, written down once for the tests and fuzz targets that
// check the daemon against it. The simulated board keeps its own copy on purpose: two
// independent writings of the rule are the oracle.
namespace korvane_harness {

using Frame = std::array<uint8_t, 20>;

/// A 20-byte frame starting with `head`, zeros after it.
inline Frame frame(std::initializer_list<uint8_t> head) {
    Frame result{};
    std::copy(head.begin(), head.end(), result.begin());
    return result;
}

/// The checksum of a reply to a read of `length` registers: the sum of reply bytes
/// 0 .. length+2 (command, echo, values and the byte after them), modulo 256.
inline uint8_t reply_checksum(const Frame& reply, int length) {
    unsigned sum = 0;
    for (int i = 0; i < length + 3; ++i) {
        sum += reply[i];
    }
    return static_cast<uint8_t>(sum % 256);
}

/// What the board answers to a read of `values.size()` registers from `reg`: the echo, the
/// values, and the checksum.
inline Frame read_reply(uint8_t reg, const std::vector<uint8_t>& values) {
    Frame reply{};
    reply[1] = reg;
    std::copy(values.begin(), values.end(), reply.begin() + 2);
    const int length = static_cast<int>(values.size());
    reply[length + 3] = reply_checksum(reply, length);
    return reply;
}

/// What the board answers to a write: the command, the echo and the length.
inline Frame write_reply(uint8_t reg, uint8_t length) {
    return frame({1, reg, length});
}

}  // namespace korvane_harness
