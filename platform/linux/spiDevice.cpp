/*
 * Passes SPI device calls straight to the system, so failures come back as -1 with errno set.
 */
#include "platform/spiDevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>

namespace platform {

int spi_open(const char* path, int flags) {
    return ::open(path, flags);
}

int spi_ioctl(int fd, unsigned long request, void* argument) {
    return ::ioctl(fd, request, argument);
}

}  // namespace platform
