#include "Motors.h"

#include <cmath>

#include <spdlog/spdlog.h>

#include "spi.h"

namespace {
constexpr double MAX_PERCENT = 100.0;
constexpr uint8_t MAX_PORT = 3;
}  // namespace

void Motors::set_power(uint8_t port, double percent) {
    if (std::fabs(percent) > MAX_PERCENT) {
        spdlog::error("Invalid motor percent specified. Should be -100 <= percent <= 100");
        // A larger percent would overflow the 16-bit duty; drive full scale in that direction.
        percent = percent > 0 ? MAX_PERCENT : -MAX_PERCENT;
    }

    Mode mode = COAST;
    if (percent < 0) {
        mode = BACKWARD;
    } else if (percent > 0) {
        mode = FORWARD;
    }

    // NaN fails both comparisons above and coasts with duty 0. The duty is truncated, not
    // rounded (50 % is 32767): recorded SPI frames and the board's own tests expect these bytes.
    double magnitude = std::fabs(percent) * (static_cast<double>(65535) / 100.0);
    if (std::isnan(magnitude)) {
        magnitude = 0.0;
    }
    set_pwm(port, static_cast<uint16_t>(magnitude), mode);
}

void Motors::set_pwm(uint8_t port, uint16_t pwm, Mode mode) {
    if (port > MAX_PORT) {
        spdlog::error("Invalid motor port {} specified", static_cast<unsigned>(port));
        // Registers past motor 4 belong to the servos and the IR sensors: write nothing.
        return;
    }
    Spi::getInstance().write(board::MOTOR_1_PWM_H + 2 * port, 2, pwm);
    Spi::getInstance().write(board::PWM_1_CTRL + port, 1, mode);
}
