#pragma once

#include <cstdint>

/// Signed power in percent to the duty and mode registers of one motor port (0 .. 3).
class Motors {
public:
    /// Output mode, as the board expects it in PWM_n_CTRL.
    enum Mode : uint8_t {
        COAST = 0,
        FORWARD = 1,
        BACKWARD = 2,
        BREAK = 3,
        SERVO = 4,
        NONE = 5,
    };

    /// -100 .. 100 percent; the sign selects the direction, 0 coasts.
    static void set_power(uint8_t port, double percent);
    /// Writes the 16-bit duty, then the mode, as two transactions.
    static void set_pwm(uint8_t port, uint16_t pwm, Mode mode);

private:
    Motors() = delete;
};
