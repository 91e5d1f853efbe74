#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "BoardRegisters.h"

/// The register protocol to the co-processor board over /dev/spidev1.2.
///
/// Every transaction sends the same 20-byte request frame twice; the board answers, in the
/// second exchange, the request it received in the first. The reply echoes the register at
/// byte 1, carries the values from byte 2 and, for reads, a checksum at byte length+3 over
/// bytes 0 .. length+2. Echo and checksum faults are logged and otherwise ignored; a failing
/// system call on the device ends the process with status 1.
class Spi {
public:
    /// The single transport; the first call opens and configures the device.
    static Spi& getInstance();

    Spi(const Spi&) = delete;
    Spi& operator=(const Spi&) = delete;

    /// One read transaction of `length` (at most 16) registers from `reg` into `data`.
    void read_array(uint8_t reg, uint8_t length, uint8_t* data);
    /// One write transaction of `length` (at most 17) bytes from `data` to `reg` onward.
    void write_array(uint8_t reg, uint8_t length, const uint8_t* data);
    /// Reads 1 .. 4 registers as one big-endian integer.
    int32_t read(uint8_t reg, uint8_t length);
    /// Writes the low `length` (1 .. 4) bytes of `value`, most significant first.
    void write(uint8_t reg, uint8_t length, int32_t value);
    /// Model id and major, minor and patch revision of the board.
    std::array<uint8_t, 4> read_version();

private:
    Spi();
    // The one instance is never destroyed (getInstance), so the device stays open for the
    // life of the process.
    ~Spi() = delete;

    void transfer();
    void clear_buffers();
    static uint8_t calculate_checksum(const uint8_t* data, int length);

    int32_t spi_file_descriptor;
    uint8_t tx_buffer[board::FRAME_SIZE];
    uint8_t rx_buffer[board::FRAME_SIZE];
    std::recursive_mutex spi_mutex;
};
