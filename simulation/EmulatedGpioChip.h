#pragma once

#include <memory>
#include <string>

struct _UMockdevTestbed;
struct _UMockdevIoctlBase;
struct _UMockdevIoctlClient;

namespace sim {

/// The Pi's /dev/gpiochip0 in a umockdev testbed, as far as it can be emulated.
///
/// libgpiod opens the chip and reads its and its lines' information, which this chip answers
/// (58 lines, all free). A line request would have to return a new file descriptor, which
/// a handler in another process cannot create, so every line request fails with EOPNOTSUPP:
/// the program's reset reaches the line request and no further.
class EmulatedGpioChip {
public:
    static constexpr const char* DEVICE_PATH = "/dev/gpiochip0";
    static constexpr unsigned LINE_COUNT = 58;

    /// Adds the chip to `testbed`; error() says why if it could not.
    explicit EmulatedGpioChip(_UMockdevTestbed* testbed);
    ~EmulatedGpioChip();
    EmulatedGpioChip(const EmulatedGpioChip&) = delete;
    EmulatedGpioChip& operator=(const EmulatedGpioChip&) = delete;

    const std::string& error() const { return error_text; }

private:
    static int handle_ioctl(_UMockdevIoctlBase* handler, _UMockdevIoctlClient* client, void* self);

    struct HandlerUnref {
        void operator()(_UMockdevIoctlBase* handler) const;
    };

    _UMockdevTestbed* testbed;
    std::unique_ptr<_UMockdevIoctlBase, HandlerUnref> handler;
    std::string error_text;
};

}  // namespace sim
