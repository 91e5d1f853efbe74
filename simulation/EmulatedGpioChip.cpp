/*
 * Answers a GPIO character device's ioctls inside a umockdev testbed, so that libgpiod can query a
 * chip the machine need not have. The constructor first adds the device and then attaches the
 * ioctl handler to its node; a failure of either leaves a message in error_text and no handler.
 * After that, requests arrive in handle_ioctl, which picks the answer by request code, lets
 * answer_with exchange the struct with the client, and completes the request with 0 or an errno.
 */
#include "EmulatedGpioChip.h"

#include <linux/gpio.h>
#include <umockdev.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

// libgpiod checks the chip's sysfs "dev" attribute against the node, newline included.
constexpr const char* CHIP_DESCRIPTION =
    "P: /devices/platform/soc/fe200000.gpio/gpiochip0\n"
    "N: gpiochip0\n"
    "E: DEVNAME=/dev/gpiochip0\n"
    "E: SUBSYSTEM=gpio\n"
    "E: MAJOR=254\n"
    "E: MINOR=0\n"
    "A: dev=254:0\\n\n";

struct DataUnref {
    void operator()(UMockdevIoctlData* data) const { g_object_unref(data); }
};

/// Fills the client's `T` at the ioctl argument through `fill`; EFAULT if it cannot be read.
template <typename T, typename Fill>
int answer_with(UMockdevIoctlClient* client, Fill fill) {
    GError* error = nullptr;
    std::unique_ptr<UMockdevIoctlData, DataUnref> data(
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(T), &error));
    if (error != nullptr) {
        g_error_free(error);
    }
    if (!data) {
        return EFAULT;
    }
    // Works on a copy: fill sees what the client passed in, and the copy is stored back whatever
    // fill returns, so a fill that fails before changing it leaves the client's struct as it was.
    T value;
    std::memcpy(&value, data->data, sizeof(T));
    const int result = fill(value);
    std::memcpy(data->data, &value, sizeof(T));
    return result;
}

}  // namespace

void EmulatedGpioChip::HandlerUnref::operator()(_UMockdevIoctlBase* base) const {
    g_object_unref(base);
}

EmulatedGpioChip::EmulatedGpioChip(_UMockdevTestbed* testbed) : testbed(testbed) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, CHIP_DESCRIPTION, &error)) {
        error_text = std::string("cannot add ") + DEVICE_PATH + ": " + error->message;
        g_error_free(error);
        return;
    }
    handler.reset(umockdev_ioctl_base_new());
    g_signal_connect(handler.get(), "handle-ioctl", G_CALLBACK(&EmulatedGpioChip::handle_ioctl), this);
    if (!umockdev_testbed_attach_ioctl(testbed, DEVICE_PATH, handler.get(), &error)) {
        error_text = std::string("cannot attach to ") + DEVICE_PATH + ": " + error->message;
        g_error_free(error);
        // Without a handler the destructor does not try to detach one that was never attached.
        handler.reset();
    }
}

EmulatedGpioChip::~EmulatedGpioChip() {
    if (handler) {
        umockdev_testbed_detach_ioctl(testbed, DEVICE_PATH, nullptr);
    }
}

int EmulatedGpioChip::handle_ioctl(_UMockdevIoctlBase*, _UMockdevIoctlClient* client, void*) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    int error = ENOTTY;
    if (request == GPIO_GET_CHIPINFO_IOCTL) {
        error = answer_with<gpiochip_info>(client, [](gpiochip_info& info) {
            info = gpiochip_info{};
            std::snprintf(info.name, sizeof(info.name), "gpiochip0");
            std::snprintf(info.label, sizeof(info.label), "pinctrl-bcm2711");
            info.lines = LINE_COUNT;
            return 0;
        });
    } else if (request == GPIO_GET_LINEINFO_IOCTL) {
        error = answer_with<gpioline_info>(client, [](gpioline_info& info) {
            if (info.line_offset >= LINE_COUNT) {
                return EINVAL;
            }
            // Clearing the struct would wipe the offset, which is both the question and part of
            // the answer: 17 comes back as 17 with the name GPIO17, while 58 is refused above.
            const uint32_t offset = info.line_offset;
            info = gpioline_info{};
            info.line_offset = offset;
            std::snprintf(info.name, sizeof(info.name), "GPIO%u", offset);
            return 0;
        });
    } else if (request == GPIO_GET_LINEHANDLE_IOCTL) {
        error = EOPNOTSUPP;  // the one thing an emulated chip cannot give: a new descriptor
    }
    // On failure the client's ioctl returns -1 with this errno, ENOTTY for a request not handled
    // above.
    umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
    return TRUE;
}

}  // namespace sim
