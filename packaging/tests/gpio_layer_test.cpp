// The board reset's GPIO layer on a machine without the Pi's GPIO chip: every call fails the
// way pigpio fails off a Pi, and only the initialisation says so.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/gpio.h"

namespace {

bool have_gpio_chip() {
    return ::access("/dev/gpiochip0", F_OK) == 0;
}

}  // namespace

TEST(GpioLayer, CallsBeforeInitialisationFailQuietly) {
    testing::internal::CaptureStderr();
    EXPECT_LT(gpioSetMode(23, PI_OUTPUT), 0);
    EXPECT_LT(gpioWrite(23, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(GpioLayer, InitialisationWithoutChipFailsWithOneMessage) {
    if (have_gpio_chip()) {
        GTEST_SKIP() << "this machine has gpiochip0";
    }
    testing::internal::CaptureStderr();
    EXPECT_LT(gpioInitialise(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gpio: cannot open gpiochip0: No such file or directory; the board is not reset\n");
}

TEST(GpioLayer, ResetSequenceAfterFailedInitialisationFailsAtEveryStep) {
    if (have_gpio_chip()) {
        GTEST_SKIP() << "this machine has gpiochip0";
    }
    testing::internal::CaptureStderr();
    EXPECT_LT(gpioInitialise(), 0);
    const std::string message = testing::internal::GetCapturedStderr();

    testing::internal::CaptureStderr();
    EXPECT_LT(gpioSetMode(17, PI_OUTPUT), 0);
    EXPECT_LT(gpioSetMode(23, PI_OUTPUT), 0);
    EXPECT_LT(gpioWrite(17, 0), 0);
    EXPECT_LT(gpioWrite(23, 0), 0);
    EXPECT_LT(gpioWrite(23, 1), 0);
    // One message for the whole reset, from the initialisation alone.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(message.empty());
}
