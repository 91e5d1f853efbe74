#pragma once

#include <vector>

namespace sim {

/// One GPIO call as the stand-in received it.
struct GpioCall {
    enum Kind { INITIALISE, SET_MODE, WRITE } kind;
    unsigned gpio;
    unsigned value;
};

/// Every GPIO call made so far, oldest first.
std::vector<GpioCall> gpio_calls();
void clear_gpio_calls();

}  // namespace sim
