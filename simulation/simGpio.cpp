#include "simGpio.h"

#include <mutex>

#include "SimBoard.h"
#include "platform/gpio.h"

// Stand-ins for the three GPIO calls of the board reset. GPIO 23 is wired to the simulated
// board's reset input; GPIO 17 goes nowhere here.
namespace sim {
namespace {

constexpr unsigned RESET_LINE = 23;

struct GpioLog {
    std::mutex mutex;
    std::vector<GpioCall> calls;
};

GpioLog& log() {
    static GpioLog* instance = new GpioLog();
    return *instance;
}

void remember(GpioCall::Kind kind, unsigned gpio, unsigned value) {
    std::lock_guard<std::mutex> lock(log().mutex);
    log().calls.push_back(GpioCall{kind, gpio, value});
}

}  // namespace

std::vector<GpioCall> gpio_calls() {
    std::lock_guard<std::mutex> lock(log().mutex);
    return log().calls;
}

void clear_gpio_calls() {
    std::lock_guard<std::mutex> lock(log().mutex);
    log().calls.clear();
}

}  // namespace sim

int gpioInitialise() {
    sim::remember(sim::GpioCall::INITIALISE, 0, 0);
    return 79;
}

int gpioSetMode(unsigned gpio, unsigned mode) {
    sim::remember(sim::GpioCall::SET_MODE, gpio, mode);
    return 0;
}

int gpioWrite(unsigned gpio, unsigned level) {
    sim::remember(sim::GpioCall::WRITE, gpio, level);
    if (gpio == sim::RESET_LINE) {
        sim::SimBoard::instance().set_reset_line(level != 0);
    }
    return 0;
}
