#pragma once

#include <chrono>

#include "platform/clock.h"
#include "platform/gpio.h"

namespace Reset {

/// Resets the co-processor board: GPIO 17 is driven low and stays low, GPIO 23 carries one
/// 100 ms low pulse, then the board gets 500 ms to come up. Results are not examined: without
/// a working GPIO layer start-up goes on and the pulse simply has no effect.
inline void reset_robot() {
    constexpr unsigned GPIO_BOOT_SELECT = 17;
    constexpr unsigned GPIO_RESET = 23;

    gpioInitialise();
    gpioSetMode(GPIO_BOOT_SELECT, PI_OUTPUT);
    gpioSetMode(GPIO_RESET, PI_OUTPUT);
    gpioWrite(GPIO_BOOT_SELECT, 0);
    gpioWrite(GPIO_RESET, 0);
    platform::clock().sleep_for(std::chrono::milliseconds(100));
    gpioWrite(GPIO_RESET, 1);
    platform::clock().sleep_for(std::chrono::milliseconds(500));
}

}  // namespace Reset
