// Arbitrary reply frames from the board (bad echoes, bad checksums, garbage) through the SPI
// transport and the sensor reads. Each step of an input is
//   [operation][register][length][20 reply bytes]
// and the board answers that step's one transaction with exactly those 20 bytes. A read must
// deliver the reply's value bytes as they are, and each echo or checksum fault must be logged
// once, and only when there is one. A sensor read that finds its cache fresh makes no
// transaction and must return what it returned before.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BoardReplies.h"
#include "Encoders.h"
#include "FuzzSupport.h"
#include "IRSensors.h"
#include "SimBoard.h"
#include "spi.h"

namespace {

using Reply = korvane_harness::Frame;

constexpr size_t STEP_SIZE = 3 + 20;
constexpr size_t MAX_STEPS = 6;
constexpr double MAX_VELOCITY_CHANGE_RAD_S = 0.7853981633974483;

[[noreturn]] void fail(const char* what, int value) {
    std::fprintf(stderr, "spi_reply_fuzz: %s (%d)\n", what, value);
    std::abort();
}

uint32_t big_endian(const uint8_t* bytes, int length) {
    uint32_t value = 0;
    for (int i = 0; i < length; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

bool checksum_is_wrong(const Reply& reply, int length) {
    return korvane_harness::reply_checksum(reply, length) != reply[length + 3];
}

struct Expectation {
    uint8_t reg;
    int read_length;          // 0 for a write: only the echo is checked
    bool from_cache = false;  // a sensor read answered from its cache, without a transaction
};

// What each sensor read returned last: within its cache window (2 ms, 4 ms for IR) a read
// must return exactly that, without a bus transaction. Waiting the window out before every
// read made this target ten times slower than the others; whether a read finds its cache
// fresh now depends on how fast the inputs come.
std::array<uint16_t, 5> previous_ir{};
std::array<int, 4> previous_positions{};
std::array<double, 4> previous_ticks{};
std::array<double, 4> previous_velocities{};

bool answered_from_cache() {
    return sim::SimBoard::instance().supplied_replies_pending() != 0;
}

void check_values(const uint8_t* got, const Reply& reply, int length) {
    if (std::memcmp(got, reply.data() + 2, static_cast<size_t>(length)) != 0) {
        fail("read did not deliver the reply's value bytes", length);
    }
}

template <typename Values>
void check_unchanged(const Values& values, const Values& previous, const char* what) {
    if (values != previous) {
        fail(what, 0);
    }
}

Expectation run_step(uint8_t operation, uint8_t reg, uint8_t length_byte, const uint8_t* payload, const Reply& reply) {
    auto& spi = Spi::getInstance();
    switch (operation % 8) {
        case 0: {
            const auto version = spi.read_version();
            check_values(version.data(), reply, 4);
            return {board::IDENTIFICATION_MODEL_ID, 4};
        }
        case 1: {
            // Callers never read more than 16 registers: the checksum must lie in the frame.
            const uint8_t length = static_cast<uint8_t>(1 + length_byte % 16);
            uint8_t data[16] = {};
            spi.read_array(reg, length, data);
            check_values(data, reply, length);
            return {reg, length};
        }
        case 2: {
            const uint8_t length = static_cast<uint8_t>(1 + length_byte % 4);
            const int32_t value = spi.read(reg, length);
            if (static_cast<uint32_t>(value) != big_endian(reply.data() + 2, length)) {
                fail("read() is not the big-endian value of the reply", length);
            }
            return {reg, length};
        }
        case 3: {
            const uint8_t length = static_cast<uint8_t>(1 + length_byte % 17);
            spi.write_array(reg, length, payload);
            return {reg, 0};
        }
        case 4: {
            const auto values = IRSensors::getInstance().read();
            if (answered_from_cache()) {
                check_unchanged(values, previous_ir, "cached IR readings changed");
                return {board::IR_1_H, 10, true};
            }
            previous_ir = values;
            for (int i = 0; i < 5; ++i) {
                if (values[i] != big_endian(reply.data() + 2 + 2 * i, 2)) {
                    fail("IR reading differs from the reply", i);
                }
            }
            return {board::IR_1_H, 10};
        }
        case 5: {
            const auto positions = Encoders::getInstance().get_positions();
            if (answered_from_cache()) {
                check_unchanged(positions, previous_positions, "cached encoder positions changed");
                return {board::MOTOR_1_POS_B3, 16, true};
            }
            previous_positions = positions;
            for (int i = 0; i < 4; ++i) {
                if (static_cast<uint32_t>(positions[i]) != big_endian(reply.data() + 2 + 4 * i, 4)) {
                    fail("encoder position differs from the reply", i);
                }
            }
            return {board::MOTOR_1_POS_B3, 16};
        }
        case 6: {
            const auto ticks = Encoders::getInstance().get_velocities_ticks_s();
            if (answered_from_cache()) {
                check_unchanged(ticks, previous_ticks, "cached velocities in ticks/s changed");
                return {board::MOTOR_1_VEL_H, 8, true};
            }
            previous_ticks = ticks;
            for (int i = 0; i < 4; ++i) {
                const auto raw = static_cast<int16_t>(big_endian(reply.data() + 2 + 2 * i, 2));
                if (ticks[i] != static_cast<double>(raw)) {
                    fail("velocity in ticks/s differs from the reply", i);
                }
            }
            return {board::MOTOR_1_VEL_H, 8};
        }
        default: {
            const auto velocities = Encoders::getInstance().get_velocities_rad_s();
            if (answered_from_cache()) {
                check_unchanged(velocities, previous_velocities, "cached velocities in rad/s changed");
                return {board::MOTOR_1_VEL_H, 8, true};
            }
            for (int i = 0; i < 4; ++i) {
                // Whatever the board says, the speed loop sees a finite value that moved by at
                // most the rate limit.
                if (!std::isfinite(velocities[i]) ||
                    std::fabs(velocities[i] - previous_velocities[i]) > MAX_VELOCITY_CHANGE_RAD_S + 1e-9) {
                    fail("velocity in rad/s jumped past the rate limit", i);
                }
            }
            previous_velocities = velocities;
            return {board::MOTOR_1_VEL_H, 8};
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& board = sim::SimBoard::instance();
    for (size_t step = 0; step < MAX_STEPS && step * STEP_SIZE + 3 <= size; ++step) {
        const uint8_t* input = data + step * STEP_SIZE;
        Reply reply{};
        const size_t available = std::min<size_t>(20, size - step * STEP_SIZE - 3);
        std::memcpy(reply.data(), input + 3, available);

        fuzz_support::clear_error_lines();
        board.supply_next_replies({reply});
        const Expectation expected = run_step(input[0], input[1], input[2], reply.data(), reply);
        if (expected.from_cache) {
            board.supply_next_replies({});
        } else if (board.supplied_replies_pending() != 0) {
            fail("the step made no transaction", input[0] % 8);
        }

        const long echo_lines = fuzz_support::error_lines_containing("SPI error during read/write of register");
        const long checksum_lines = fuzz_support::error_lines_containing("Received invalid checksum");
        const bool bad_echo = !expected.from_cache && reply[1] != expected.reg;
        if (echo_lines != (bad_echo ? 1 : 0)) {
            fail("echo fault logged wrongly", static_cast<int>(echo_lines));
        }
        const bool bad_checksum =
            !expected.from_cache && expected.read_length > 0 && checksum_is_wrong(reply, expected.read_length);
        if (checksum_lines != (bad_checksum ? 1 : 0)) {
            fail("checksum fault logged wrongly", static_cast<int>(checksum_lines));
        }
    }
    fuzz_support::end_input();
    return 0;
}
