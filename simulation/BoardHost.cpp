#include "BoardHost.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <umockdev.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "SimBoard.h"

extern char** environ;

namespace sim {
namespace {

constexpr const char* PRELOAD_LIBRARY = "libumockdev-preload.so.0";

// The node as udev would describe the Pi's SPI bus 1, chip select 2.
constexpr const char* DEVICE_DESCRIPTION =
    "P: /devices/platform/soc/fe204000.spi/spi_master/spi1/spi1.2/spidev/spidev1.2\n"
    "N: spidev1.2\n"
    "E: DEVNAME=/dev/spidev1.2\n"
    "E: SUBSYSTEM=spidev\n"
    "E: MAJOR=153\n"
    "E: MINOR=2\n"
    "A: dev=153:2\n";

// Resolved data of the client's memory belong to the caller.
struct DataUnref {
    void operator()(UMockdevIoctlData* data) const { g_object_unref(data); }
};
using Data = std::unique_ptr<UMockdevIoctlData, DataUnref>;

Data resolve(UMockdevIoctlData* parent, size_t offset, size_t length) {
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(parent, offset, length, &error);
    if (error != nullptr) {
        g_error_free(error);
    }
    return Data(data);
}

bool is_configuration(unsigned long request) {
    switch (request) {
        case SPI_IOC_WR_MODE:
        case SPI_IOC_RD_MODE:
        case SPI_IOC_WR_BITS_PER_WORD:
        case SPI_IOC_RD_BITS_PER_WORD:
        case SPI_IOC_WR_MAX_SPEED_HZ:
        case SPI_IOC_RD_MAX_SPEED_HZ:
            return true;
        default:
            return false;
    }
}

bool is_message(unsigned long request) {
    return _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == _IOC_NR(SPI_IOC_MESSAGE(0)) &&
           _IOC_DIR(request) == _IOC_WRITE;
}

}  // namespace

void BoardHost::TestbedUnref::operator()(_UMockdevTestbed* bed) const {
    g_object_unref(bed);
}

void BoardHost::HandlerUnref::operator()(_UMockdevIoctlBase* base) const {
    g_object_unref(base);
}

BoardHost::BoardHost(const std::string& frame_log_path) {
    // The handlers read what is set here on umockdev's thread, which GLib starts: the lock
    // orders the two where a sanitizer cannot see inside GLib.
    std::lock_guard<std::mutex> lock(mutex);
    if (!frame_log_path.empty()) {
        frame_log = std::make_unique<FrameLog>(frame_log_path);
        if (!frame_log->is_open()) {
            error_text = "cannot write " + frame_log_path + ": " + std::strerror(frame_log->open_error());
            return;
        }
    }
    auto& board = SimBoard::instance();
    testbed.reset(umockdev_testbed_new());
    gpio_chip = std::make_unique<EmulatedGpioChip>(testbed.get());
    if (!gpio_chip->error().empty()) {
        error_text = gpio_chip->error();
        return;
    }
    board_fd = board.open_device(SimBoard::DEVICE_PATH, O_RDWR);
    if (board_fd < 0) {
        // The board's open is set to fail: no node, so the program's open fails as it would.
        return;
    }
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed.get(), DEVICE_DESCRIPTION, &error)) {
        error_text = std::string("cannot add ") + DEVICE_PATH + ": " + error->message;
        g_error_free(error);
        return;
    }
    handler.reset(umockdev_ioctl_base_new());
    g_signal_connect(handler.get(), "handle-ioctl", G_CALLBACK(&BoardHost::handle_ioctl), this);
    if (!umockdev_testbed_attach_ioctl(testbed.get(), DEVICE_PATH, handler.get(), &error)) {
        error_text = std::string("cannot attach to ") + DEVICE_PATH + ": " + error->message;
        g_error_free(error);
    }
}

BoardHost::~BoardHost() {
    if (handler) {
        umockdev_testbed_detach_ioctl(testbed.get(), DEVICE_PATH, nullptr);
    }
    gpio_chip.reset();  // before the testbed goes
    // The handlers ran on umockdev's worker thread, which is never joined: taking their lock
    // orders every record they left before the records are destroyed.
    std::lock_guard<std::mutex> lock(mutex);
}

std::string BoardHost::testbed_directory() const {
    if (!testbed) {
        return "";
    }
    gchar* root = umockdev_testbed_get_root_dir(testbed.get());
    std::string directory = root != nullptr ? root : "";
    g_free(root);
    return directory;
}

std::vector<std::string> BoardHost::program_environment() const {
    std::vector<std::string> environment;
    std::string preload = PRELOAD_LIBRARY;
    // A program built with AddressSanitizer refuses to start when its runtime is not first in
    // the library list, and the preload library must be. Its check is switched off, soundly:
    // the sanitizer initialises from the program's own preinit array before any library's
    // constructor, the preload library replaces no allocator, and it passes each call on to
    // the next definition, the sanitizer's interceptor, so nothing escapes the sanitizer.
    std::string asan_options = "verify_asan_link_order=0";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("LD_PRELOAD=", 0) == 0) {
            preload += " " + variable.substr(std::strlen("LD_PRELOAD="));
        } else if (variable.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan_options = variable.substr(std::strlen("ASAN_OPTIONS=")) + ":" + asan_options;
        } else {
            environment.push_back(variable);
        }
    }
    environment.push_back("LD_PRELOAD=" + preload);
    environment.push_back("ASAN_OPTIONS=" + asan_options);
    return environment;
}

std::vector<TransferRecord> BoardHost::transfers() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::vector<TransferRecord>(records.begin(), records.end());
}

std::vector<ConfigurationCall> BoardHost::configuration_calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return configurations;
}

int BoardHost::handle_ioctl(_UMockdevIoctlBase*, _UMockdevIoctlClient* client, void* self) {
    static_cast<BoardHost*>(self)->answer(client);
    return TRUE;
}

void BoardHost::answer(_UMockdevIoctlClient* client) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        handler_fd = board_fd;
    }
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    long result = 0;
    int error = ENOTTY;  // spidev's answer to a request it does not know
    if (is_configuration(request)) {
        error = configure(request, client);
    } else if (is_message(request)) {
        error = message(request, client, result);
    }
    umockdev_ioctl_client_complete(client, error == 0 ? result : -1, error);
}

int BoardHost::configure(unsigned long request, _UMockdevIoctlClient* client) {
    const size_t size = _IOC_SIZE(request);
    Data value = resolve(umockdev_ioctl_client_get_arg(client), 0, size);
    ConfigurationCall call;
    call.request = request;
    if (!value) {
        call.error = EFAULT;
    } else {
        uint32_t word = 0;
        std::memcpy(&word, value->data, size);
        // The Pi's SPI controllers clock 8-bit words only; 0 means 8, as in the driver.
        const bool bad_word_size = request == SPI_IOC_WR_BITS_PER_WORD && word != 0 && word != 8;
        if (bad_word_size) {
            call.error = EINVAL;
        } else if (SimBoard::instance().ioctl(handler_fd, request, &word) != 0) {
            call.error = errno;
        } else {
            std::memcpy(value->data, &word, size);
        }
        call.value = word;
    }
    std::lock_guard<std::mutex> lock(mutex);
    configurations.push_back(call);
    return call.error;
}

int BoardHost::message(unsigned long request, _UMockdevIoctlClient* client, long& result) {
    const size_t size = _IOC_SIZE(request);
    if (size % sizeof(spi_ioc_transfer) != 0) {
        return EINVAL;
    }
    const size_t count = size / sizeof(spi_ioc_transfer);
    if (count == 0) {
        return 0;
    }
    Data records_data = resolve(umockdev_ioctl_client_get_arg(client), 0, size);
    if (!records_data) {
        return EFAULT;
    }
    std::vector<spi_ioc_transfer> transfers(count);
    std::memcpy(transfers.data(), records_data->data, size);

    // The driver checks every record before it clocks any of them.
    std::vector<TransferRecord> checked;
    uint64_t total = 0;
    for (const auto& transfer : transfers) {
        TransferRecord record{transfer.len,         transfer.speed_hz,  transfer.bits_per_word,
                              transfer.delay_usecs, transfer.cs_change, 0};
        total += transfer.len;
        if (total > INT_MAX || transfer.len > DRIVER_BUFFER_SIZE) {
            record.error = EMSGSIZE;
        } else if (transfer.bits_per_word != 0 && transfer.bits_per_word != 8) {
            record.error = EINVAL;
        }
        checked.push_back(record);
        if (record.error != 0) {
            remember(checked);
            return record.error;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        checked[i].error = clock(transfers[i], records_data.get(), i * sizeof(spi_ioc_transfer));
        if (checked[i].error != 0) {
            checked.resize(i + 1);
            remember(checked);
            return checked[i].error;
        }
        result += transfers[i].len;
    }
    remember(checked);
    return 0;
}

int BoardHost::clock(const spi_ioc_transfer& transfer, UMockdevIoctlData* records_data, size_t record_offset) {
    if (transfer.len == 0) {
        return 0;  // a pause of the driver's own; nothing reaches the board
    }
    // No tx_buf clocks out zeros, no rx_buf throws the answer away, as in the driver.
    std::vector<uint8_t> tx(transfer.len, 0);
    std::vector<uint8_t> rx(transfer.len, 0);
    Data rx_data;
    if (transfer.tx_buf != 0) {
        Data tx_data = resolve(records_data, record_offset + offsetof(spi_ioc_transfer, tx_buf), transfer.len);
        if (!tx_data) {
            return EFAULT;
        }
        std::memcpy(tx.data(), tx_data->data, transfer.len);
    }
    if (transfer.rx_buf != 0) {
        rx_data = resolve(records_data, record_offset + offsetof(spi_ioc_transfer, rx_buf), transfer.len);
        if (!rx_data) {
            return EFAULT;
        }
    }
    spi_ioc_transfer local = transfer;
    local.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
    local.rx_buf = reinterpret_cast<uintptr_t>(rx.data());
    if (SimBoard::instance().ioctl(handler_fd, SPI_IOC_MESSAGE(1), &local) < 0) {
        return errno;
    }
    if (rx_data) {
        std::memcpy(rx_data->data, rx.data(), transfer.len);
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (frame_log) {
        frame_log->write(tx.data(), rx.data());
    }
    return 0;
}

void BoardHost::remember(const std::vector<TransferRecord>& message_records) {
    std::lock_guard<std::mutex> lock(mutex);
    records.insert(records.end(), message_records.begin(), message_records.end());
    while (records.size() > MAX_RECORDS) {
        records.pop_front();
    }
}

}  // namespace sim
