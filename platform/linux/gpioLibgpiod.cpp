// The board reset's three GPIO calls for a Pi without pigpio, on the kernel's GPIO character
// device through libgpiod. The Pi's header lines are the lines of gpiochip0, numbered as
// Broadcom numbers them, so the pigpio numbering carries over unchanged.
#include <gpiod.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/gpio.h"

namespace {

constexpr const char* CHIP_NAME = "gpiochip0";
constexpr const char* CONSUMER = "korvane_server";

// Negative results, as pigpio gives them; the reset does not look at them, a person might.
constexpr int GPIO_INIT_FAILED = -1;
constexpr int GPIO_BAD_GPIO = -3;
constexpr int GPIO_BAD_MODE = -4;
constexpr int GPIO_BAD_LEVEL = -5;
constexpr int GPIO_NOT_INITIALISED = -31;
constexpr int GPIO_WRITE_FAILED = -32;

struct ChipCloser {
    void operator()(gpiod_chip* chip) const { gpiod_chip_close(chip); }
};

// A line this process has requested from the kernel; released when dropped.
class RequestedLine {
public:
    RequestedLine(gpiod_line* line, unsigned mode) : line(line), mode(mode) {}
    ~RequestedLine() {
        if (line != nullptr) {
            gpiod_line_release(line);
        }
    }
    RequestedLine(RequestedLine&& other) noexcept : line(other.line), mode(other.mode) { other.line = nullptr; }
    RequestedLine(const RequestedLine&) = delete;
    RequestedLine& operator=(const RequestedLine&) = delete;
    RequestedLine& operator=(RequestedLine&&) = delete;

    gpiod_line* line;
    unsigned mode;
};

class GpioChip {
public:
    explicit GpioChip(gpiod_chip* chip) : chip(chip) {}

    int set_mode(unsigned gpio, unsigned mode) {
        if (mode != PI_INPUT && mode != PI_OUTPUT) {
            return GPIO_BAD_MODE;
        }
        auto found = lines.find(gpio);
        if (found != lines.end()) {
            if (found->second.mode == mode) {
                return 0;
            }
            lines.erase(found);  // a line changes direction only through a new request
        }
        gpiod_line* line = gpiod_chip_get_line(chip.get(), gpio);
        if (line == nullptr) {
            return GPIO_BAD_GPIO;
        }
        // Both reset lines are driven low right after; starting low avoids a brief high.
        const int requested =
            mode == PI_OUTPUT ? gpiod_line_request_output(line, CONSUMER, 0) : gpiod_line_request_input(line, CONSUMER);
        if (requested < 0) {
            // Said once, like a missing chip: the reset requests both of its lines in turn.
            if (!request_failure_reported) {
                std::fprintf(stderr, "gpio: cannot request line %u of %s: %s; the board is not reset\n", gpio,
                             CHIP_NAME, std::strerror(errno));
                request_failure_reported = true;
            }
            return GPIO_BAD_GPIO;
        }
        lines.emplace(gpio, RequestedLine(line, mode));
        return 0;
    }

    int write(unsigned gpio, unsigned level) {
        if (level > 1) {
            return GPIO_BAD_LEVEL;
        }
        auto found = lines.find(gpio);
        if (found == lines.end() || found->second.mode != PI_OUTPUT) {
            return GPIO_BAD_GPIO;
        }
        return gpiod_line_set_value(found->second.line, static_cast<int>(level)) < 0 ? GPIO_WRITE_FAILED : 0;
    }

private:
    // Declared before the lines, so that the lines are released before the chip is closed.
    std::unique_ptr<gpiod_chip, ChipCloser> chip;
    std::map<unsigned, RequestedLine> lines;
    bool request_failure_reported = false;
};

// The one chip of the process, like pigpio's own state behind the same three calls.
struct GpioState {
    std::mutex mutex;
    std::unique_ptr<GpioChip> chip;
};

GpioState& gpio_state() {
    static GpioState state;
    return state;
}

}  // namespace

int gpioInitialise() {
    auto& state = gpio_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.chip) {
        return 0;
    }
    gpiod_chip* chip = gpiod_chip_open_by_name(CHIP_NAME);
    if (chip == nullptr) {
        std::fprintf(stderr, "gpio: cannot open %s: %s; the board is not reset\n", CHIP_NAME, std::strerror(errno));
        return GPIO_INIT_FAILED;
    }
    state.chip = std::make_unique<GpioChip>(chip);
    return 0;
}

int gpioSetMode(unsigned gpio, unsigned mode) {
    auto& state = gpio_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.chip ? state.chip->set_mode(gpio, mode) : GPIO_NOT_INITIALISED;
}

int gpioWrite(unsigned gpio, unsigned level) {
    auto& state = gpio_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.chip ? state.chip->write(gpio, level) : GPIO_NOT_INITIALISED;
}
