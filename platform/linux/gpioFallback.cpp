#include <cstdio>

#include "platform/gpio.h"

// Without pigpio the hardware build has no way to drive the reset lines yet: the calls fail
// the way pigpio does on a machine that is not a Pi, and start-up goes on without the pulse.
int gpioInitialise() {
    std::fprintf(stderr, "gpio: no GPIO library available; the board is not reset\n");
    return -1;
}

int gpioSetMode(unsigned, unsigned) {
    return -1;
}

int gpioWrite(unsigned, unsigned) {
    return -1;
}
