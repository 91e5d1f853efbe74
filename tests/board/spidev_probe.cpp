// Submits one request to /dev/spidev1.2 and prints its result and errno, for the tests of the
// emulated device's answers to records the kernel's driver would refuse.
//
//   spidev_probe record LENGTH BITS_PER_WORD   one SPI_IOC_MESSAGE(1) record
//   spidev_probe ragged                        a message size that is no whole number of records
//   spidev_probe unknown                       a request spidev does not know
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int fd = ::open("/dev/spidev1.2", O_RDWR);
    if (fd < 0 || argc < 2) {
        std::perror("spidev_probe");
        return 2;
    }
    const std::string kind = argv[1];
    int result = -1;
    if (kind == "record" && argc == 4) {
        const unsigned long length = std::strtoul(argv[2], nullptr, 10);
        std::vector<unsigned char> tx(length + 1, 0);
        std::vector<unsigned char> rx(length + 1, 0);
        spi_ioc_transfer transfer{};
        transfer.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
        transfer.rx_buf = reinterpret_cast<uintptr_t>(rx.data());
        transfer.len = static_cast<uint32_t>(length);
        transfer.speed_hz = 2000000;
        transfer.bits_per_word = static_cast<uint8_t>(std::atoi(argv[3]));
        result = ::ioctl(fd, SPI_IOC_MESSAGE(1), &transfer);
    } else if (kind == "ragged") {
        unsigned char bytes[sizeof(spi_ioc_transfer) + 8] = {};
        result = ::ioctl(fd, _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, sizeof(bytes)), bytes);
    } else if (kind == "unknown") {
        unsigned char byte = 0;
        result = ::ioctl(fd, _IOR(SPI_IOC_MAGIC, 42, __u8), &byte);
    } else {
        std::fprintf(stderr, "spidev_probe: unknown case %s\n", argv[1]);
        return 2;
    }
    std::printf("%d %d\n", result, result < 0 ? errno : 0);
    ::close(fd);
    return 0;
}
