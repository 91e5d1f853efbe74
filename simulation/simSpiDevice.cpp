#include <linux/spi/spidev.h>

#include <cstdlib>
#include <memory>

#include "FrameLog.h"
#include "SimBoard.h"
#include "platform/spiDevice.h"

// The simulated build's SPI device: the daemon's requests go to the simulated board.
namespace platform {
namespace {

// KORVANE_SIM_FRAMES names a file that receives every exchange, for tests of the whole process.
sim::FrameLog* frame_log() {
    static const std::unique_ptr<sim::FrameLog> log = [] {
        const char* path = std::getenv("KORVANE_SIM_FRAMES");
        return path != nullptr && *path != '\0' ? std::make_unique<sim::FrameLog>(path) : nullptr;
    }();
    return log.get();
}

}  // namespace

int spi_open(const char* path, int flags) {
    return sim::SimBoard::instance().open_device(path, flags);
}

int spi_ioctl(int fd, unsigned long request, void* argument) {
    const int result = sim::SimBoard::instance().ioctl(fd, request, argument);
    sim::FrameLog* log = frame_log();
    if (log != nullptr && result >= 0 && request == SPI_IOC_MESSAGE(1)) {
        const auto* transfer = static_cast<const spi_ioc_transfer*>(argument);
        if (transfer->len >= sim::FrameLog::FRAME_BYTES) {
            log->write(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(transfer->tx_buf)),
                       reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(transfer->rx_buf)));
        }
    }
    return result;
}

}  // namespace platform
