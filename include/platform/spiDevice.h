#pragma once

// The one place where the SPI transport reaches the outside world. The hardware build
// passes these straight to the kernel's spidev driver; the simulated build hands the very
// same requests and spi_ioc_transfer records to the simulated co-processor board.
namespace platform {

/// open(2) of the SPI device; returns a descriptor or -1.
int spi_open(const char* path, int flags);

/// ioctl(2) on a descriptor returned by spi_open; returns the ioctl's result (-1 on failure).
int spi_ioctl(int fd, unsigned long request, void* argument);

}  // namespace platform
