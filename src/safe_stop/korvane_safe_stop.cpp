// korvane_safe_stop: power 0 on the four motor ports and the IR emitters off, written over SPI
// as the daemon writes them. The board keeps the last duty it was given and has no time-out of
// its own, so after an end the daemon could not see (SIGKILL, a crash, a hang that its
// watchdog ended) this is what stops the robot; the systemd unit runs it after every end.
//
//   korvane_safe_stop
//
// Exit status 0 once both writes went out, 1 if the SPI device could not be opened or used.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "IRSensors.h"
#include "Motors.h"
#include "platform/spiDevice.h"

namespace {

constexpr const char* SPI_DEVICE_PATH = "/dev/spidev1.2";
constexpr uint8_t PORT_COUNT = 4;

}  // namespace

int main(int argc, char** /*argv*/) {
    if (argc > 1) {
        std::fprintf(stderr, "usage: korvane_safe_stop\n");
        return 2;
    }
    // The transport's own error lines (a failing ioctl ends the program with status 1) go to
    // standard error, named after the program, as the journal shows them under the unit.
    auto logger = spdlog::stderr_logger_st("korvane_safe_stop");
    logger->set_pattern("korvane_safe_stop: %v");
    spdlog::set_default_logger(logger);

    // Opened once first to say why it cannot be: the transport itself only says that it failed.
    const int probe = platform::spi_open(SPI_DEVICE_PATH, O_RDWR);
    if (probe < 0) {
        std::fprintf(stderr, "korvane_safe_stop: cannot open %s: %s; the motors were not stopped\n", SPI_DEVICE_PATH,
                     std::strerror(errno));
        return 1;
    }
    ::close(probe);

    for (uint8_t port = 0; port < PORT_COUNT; ++port) {
        Motors::set_power(port, 0.0);
    }
    IRSensors::disable();
    std::printf("korvane_safe_stop: motors at power 0 and IR emitters off\n");
    return 0;
}
