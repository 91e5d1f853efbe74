#include "SimBoard.h"
#include "platform/spiDevice.h"

// The simulated build's SPI device: the daemon's requests go to the simulated board, which
// also keeps KORVANE_SIM_FRAMES's record of every exchange.
namespace platform {

int spi_open(const char* path, int flags) {
    return sim::SimBoard::instance().open_device(path, flags);
}

int spi_ioctl(int fd, unsigned long request, void* argument) {
    return sim::SimBoard::instance().ioctl(fd, request, argument);
}

}  // namespace platform
