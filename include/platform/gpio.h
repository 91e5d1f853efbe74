#pragma once

// The three GPIO calls of the board reset. On the Pi they come from the pigpio library;
// elsewhere the project supplies functions with the same names and meaning (a libgpiod-based
// layer for hardware without pigpio, or the simulated board's reset line).
#ifdef KORVANE_HAVE_PIGPIO
#include <pigpio.h>
#else

#ifndef PI_OUTPUT
#define PI_INPUT 0
#define PI_OUTPUT 1
#endif

/// Initialises the GPIO layer; returns a version number >= 0, or a negative error code.
int gpioInitialise();
/// Sets a Broadcom-numbered line to PI_INPUT or PI_OUTPUT; 0 on success.
int gpioSetMode(unsigned gpio, unsigned mode);
/// Drives an output line low (0) or high (1); 0 on success.
int gpioWrite(unsigned gpio, unsigned level);

#endif
