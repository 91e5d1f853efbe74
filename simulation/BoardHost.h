#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EmulatedGpioChip.h"
#include "FrameLog.h"

struct _UMockdevTestbed;
struct _UMockdevIoctlBase;
struct _UMockdevIoctlClient;
struct _UMockdevIoctlData;
struct spi_ioc_transfer;

namespace sim {

/// The fields of one spi_ioc_transfer record as a program submitted it, and how it ended.
struct TransferRecord {
    uint32_t length = 0;
    uint32_t speed_hz = 0;
    uint8_t bits_per_word = 0;
    uint16_t delay_usecs = 0;
    uint8_t cs_change = 0;
    /// 0 if the record was carried out, else the errno the ioctl failed with.
    int error = 0;
};

/// One configuration ioctl (SPI_IOC_{WR,RD}_{MODE,BITS_PER_WORD,MAX_SPEED_HZ}) as answered.
struct ConfigurationCall {
    unsigned long request = 0;
    /// The value written, or the value read back.
    uint32_t value = 0;
    int error = 0;
};

/// The simulated board behind an emulated /dev/spidev1.2 that another process can open.
///
/// It builds a umockdev testbed (which sets UMOCKDEV_DIR in this process's environment) with
/// the spidev node and answers every ioctl on it, on umockdev's own thread, the way the
/// kernel's spidev driver would, handing the exchanges to the process's SimBoard. A program
/// started with program_environment() sees the device; this process itself stays unpreloaded.
///
/// Records the driver refuses fail with the driver's errno: EMSGSIZE for a length past its
/// 4096-byte buffer, EINVAL for a word size the controller lacks (it clocks 8-bit words only)
/// or a message size that is no whole number of records, EFAULT for a buffer that cannot be
/// read, ENOTTY for a request spidev does not know. A record of length 0 clocks nothing and
/// succeeds, as in the driver. A length the driver takes but that is not a 20-byte frame is
/// refused by the board model with EINVAL (what the real firmware does with it is not known).
///
/// Beside it the testbed holds the Pi's /dev/gpiochip0 (EmulatedGpioChip), whose line
/// requests fail: the reset lines stay untouched, as the board needs no reset here.
class BoardHost {
public:
    static constexpr const char* DEVICE_PATH = "/dev/spidev1.2";
    /// spidev's bounce buffer (its `bufsiz` module parameter, 4096 by default).
    static constexpr uint32_t DRIVER_BUFFER_SIZE = 4096;
    /// The newest records kept, as many as the board keeps frames.
    static constexpr size_t MAX_RECORDS = 200000;

    /// Creates the testbed and the device node, unless the board's open is set to fail
    /// (KORVANE_SIM_FAIL_OPEN=1): then no node exists and the program's open gets ENOENT.
    /// With a `frame_log_path`, every exchange of 20 bytes or more is written there (FrameLog).
    explicit BoardHost(const std::string& frame_log_path = "");
    ~BoardHost();
    BoardHost(const BoardHost&) = delete;
    BoardHost& operator=(const BoardHost&) = delete;

    /// False (with the reason in error()) if the testbed could not be built.
    bool ready() const { return error_text.empty(); }
    const std::string& error() const { return error_text; }

    /// This process's environment plus what a program needs to see the emulated device: the
    /// umockdev preload library first in LD_PRELOAD (and AddressSanitizer told to accept that).
    std::vector<std::string> program_environment() const;
    /// The testbed's directory (the emulated /dev and /sys), which destroying the host removes.
    std::string testbed_directory() const;

    std::vector<TransferRecord> transfers();
    std::vector<ConfigurationCall> configuration_calls();

private:
    static int handle_ioctl(_UMockdevIoctlBase* handler, _UMockdevIoctlClient* client, void* self);
    void answer(_UMockdevIoctlClient* client);
    int configure(unsigned long request, _UMockdevIoctlClient* client);
    int message(unsigned long request, _UMockdevIoctlClient* client, long& result);
    int clock(const spi_ioc_transfer& transfer, _UMockdevIoctlData* records_data, size_t record_offset);
    void remember(const std::vector<TransferRecord>& message_records);

    struct TestbedUnref {
        void operator()(_UMockdevTestbed* testbed) const;
    };
    struct HandlerUnref {
        void operator()(_UMockdevIoctlBase* handler) const;
    };

    std::unique_ptr<_UMockdevTestbed, TestbedUnref> testbed;
    std::unique_ptr<_UMockdevIoctlBase, HandlerUnref> handler;
    std::unique_ptr<EmulatedGpioChip> gpio_chip;
    std::unique_ptr<FrameLog> frame_log;
    int board_fd = -1;
    /// board_fd as the handlers use it, taken under the lock (they run on one thread only).
    int handler_fd = -1;
    std::string error_text;

    std::mutex mutex;
    std::deque<TransferRecord> records;
    std::vector<ConfigurationCall> configurations;
};

}  // namespace sim
