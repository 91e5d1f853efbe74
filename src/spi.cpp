/*
 * Talks to the board over SPI in frames of fixed size, through one shared instance that opens and
 * configures the device on first use. Integer reads and writes go through the array forms, which
 * fill the shared transmit buffer and call transfer. One recursive mutex covers filling, exchange
 * and reading back, so threads cannot mix their frames. A failing device call ends the process,
 * while a wrong register or checksum in a reply is only logged.
 */
#include "spi.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <unistd.h>

#include <cstring>

#include <spdlog/spdlog.h>

#include "mathUtils.h"
#include "platform/spiDevice.h"
#include "processExit.h"

namespace {

constexpr const char* SPI_DEVICE_PATH = "/dev/spidev1.2";
constexpr uint32_t SPI_SPEED_HZ = 2000000;
constexpr uint8_t SPI_BITS_PER_WORD = 8;

constexpr uint8_t COMMAND_READ = 0;
constexpr uint8_t COMMAND_WRITE = 1;

// Takes the result of an open or ioctl, where negative means failure; zero and positive results
// pass.
void check_for_error(int error_code, const char* error_message) {
    if (error_code < 0) {
        spdlog::error(error_message);
        processExit::end_process(1);
    }
}

}  // namespace

Spi& Spi::getInstance() {
    // Never destroyed: detached threads may still talk to the board while the process exits.
    static Spi* instance = new Spi();
    return *instance;
}

Spi::Spi() : spi_file_descriptor(0), tx_buffer{}, rx_buffer{} {
    spi_file_descriptor = platform::spi_open(SPI_DEVICE_PATH, O_RDWR);
    check_for_error(spi_file_descriptor, "Could not open SPI device");

    int32_t spi_mode = SPI_MODE_0;
    int32_t spi_bits_per_workd = SPI_BITS_PER_WORD;
    int32_t spi_speed = SPI_SPEED_HZ;

    // Mode and word size travel as one byte, the clock as 32 bits; what is read back only
    // has to succeed.
    uint8_t mode_byte = static_cast<uint8_t>(spi_mode);
    check_for_error(platform::spi_ioctl(spi_file_descriptor, SPI_IOC_WR_MODE, &mode_byte),
                    "Could not set SPI_IOC_WR_MODE");
    check_for_error(platform::spi_ioctl(spi_file_descriptor, SPI_IOC_RD_MODE, &mode_byte),
                    "Could not set SPI_IOC_RD_MODE");

    uint8_t bits_byte = static_cast<uint8_t>(spi_bits_per_workd);
    check_for_error(platform::spi_ioctl(spi_file_descriptor, SPI_IOC_WR_BITS_PER_WORD, &bits_byte),
                    "Could not set SPI_IOC_WR_BITS_PER_WORD");
    check_for_error(platform::spi_ioctl(spi_file_descriptor, SPI_IOC_RD_BITS_PER_WORD, &bits_byte),
                    "Could not set SPI_IOC_RD_BITS_PER_WORD");

    uint32_t speed_word = static_cast<uint32_t>(spi_speed);
    check_for_error(platform::spi_ioctl(spi_file_descriptor, SPI_IOC_WR_MAX_SPEED_HZ, &speed_word),
                    "Could not set SPI_IOC_WR_MAX_SPEED_HZ");
    check_for_error(platform::spi_ioctl(spi_file_descriptor, SPI_IOC_RD_MAX_SPEED_HZ, &speed_word),
                    "Could not set SPI_IOC_RD_MAX_SPEED_HZ");
}

// Both buffers are shared, so call this with the mutex held. Zeroing keeps bytes of an earlier,
// longer frame from going out behind a shorter one.
void Spi::clear_buffers() {
    std::memset(tx_buffer, 0, sizeof(tx_buffer));
    std::memset(rx_buffer, 0, sizeof(rx_buffer));
}

uint8_t Spi::calculate_checksum(const uint8_t* data, int length) {
    unsigned sum = 0;
    for (int i = 0; i < length; ++i) {
        sum += data[i];
    }
    // The sum modulo 256: bytes 200 and 100 add up to 300 and give 44.
    return static_cast<uint8_t>(sum % 256);
}

void Spi::transfer() {
    // Callers already hold this mutex, which is why it must be recursive.
    std::lock_guard<std::recursive_mutex> lock(spi_mutex);

    // Zeroed first, so that fields not set below reach the driver as 0.
    spi_ioc_transfer message{};
    message.tx_buf = reinterpret_cast<uintptr_t>(tx_buffer);
    message.rx_buf = reinterpret_cast<uintptr_t>(rx_buffer);
    message.len = board::FRAME_SIZE;
    message.speed_hz = SPI_SPEED_HZ;
    message.bits_per_word = SPI_BITS_PER_WORD;
    message.delay_usecs = 0;
    message.cs_change = 0;

    // The board answers, in the second exchange, the request it received in the first.
    check_for_error(platform::spi_ioctl(spi_file_descriptor, SPI_IOC_MESSAGE(1), &message),
                    "Problem transmitting spi data");
    check_for_error(platform::spi_ioctl(spi_file_descriptor, SPI_IOC_MESSAGE(1), &message),
                    "Problem transmitting spi data");

    // By now the receive buffer holds the second answer, which overwrote the first. Byte 1 of it
    // repeats the register asked for.
    if (rx_buffer[1] != tx_buffer[1]) {
        spdlog::error("SPI error during read/write of register {}. Got reg {} instead!",
                      static_cast<unsigned>(tx_buffer[1]), static_cast<unsigned>(rx_buffer[1]));
    }
}

// The length must leave room for the checksum at index length + 3: at most 16 in a 20-byte frame.
void Spi::read_array(uint8_t reg, uint8_t length, uint8_t* data) {
    std::lock_guard<std::recursive_mutex> lock(spi_mutex);

    clear_buffers();
    tx_buffer[0] = COMMAND_READ;
    tx_buffer[1] = reg;
    tx_buffer[2] = length;

    transfer();

    // For length 4, bytes 0 to 6 are summed and compared with byte 7. The data are bytes 2 to 5,
    // one place earlier than in a written frame. After a mismatch they are still copied out.
    const uint8_t expected = calculate_checksum(rx_buffer, length + 3);
    const uint8_t received = rx_buffer[length + 3];
    if (received != expected) {
        spdlog::error("Received invalid checksum {}. Should be {}", static_cast<unsigned>(received),
                      static_cast<unsigned>(expected));
    }

    std::memcpy(data, rx_buffer + 2, length);
}

// Data start after the three header bytes, so a 20-byte frame takes at most 17. The transfer sends
// the frame twice, so the board gets the same write twice.
void Spi::write_array(uint8_t reg, uint8_t length, const uint8_t* data) {
    std::lock_guard<std::recursive_mutex> lock(spi_mutex);

    clear_buffers();
    tx_buffer[0] = COMMAND_WRITE;
    tx_buffer[1] = reg;
    tx_buffer[2] = length;
    std::memcpy(tx_buffer + 3, data, length);

    transfer();
}

int32_t Spi::read(uint8_t reg, uint8_t length) {
    std::lock_guard<std::recursive_mutex> lock(spi_mutex);

    // A whole frame in size, so any length that fits a frame fits here too.
    uint8_t buffer[board::FRAME_SIZE] = {};
    read_array(reg, length, buffer);
    return mathUtils::int_from_bytes(buffer, length);
}

void Spi::write(uint8_t reg, uint8_t length, int32_t value) {
    std::lock_guard<std::recursive_mutex> lock(spi_mutex);

    // Only the first length bytes are passed on to be sent.
    uint8_t buffer[board::FRAME_SIZE] = {};
    mathUtils::bytes_from_int(value, length, buffer);
    write_array(reg, length, buffer);
}

std::array<uint8_t, 4> Spi::read_version() {
    std::array<uint8_t, 4> version{};
    // Needs no lock of its own: the array is local and read_array locks the shared buffers.
    read_array(board::IDENTIFICATION_MODEL_ID, 4, version.data());
    return version;
}
