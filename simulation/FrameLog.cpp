/*
 * Writes each exchange as one text line, stamped with the time since opening and flushed while the
 * lock is held, so that lines from several threads do not mix.
 */
#include "FrameLog.h"

#include <cerrno>

#include "platform/clock.h"

namespace sim {
namespace {

void append_hex(std::string& line, const uint8_t* bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (size_t i = 0; i < FrameLog::FRAME_BYTES; ++i) {
        // High digit first: 0x3c becomes "3c".
        line += DIGITS[bytes[i] >> 4];
        line += DIGITS[bytes[i] & 0x0f];
    }
}

}  // namespace

// The header declares file before error_number, so errno is read straight after the fopen that set
// it.
FrameLog::FrameLog(const std::string& path)
    : file(std::fopen(path.c_str(), "we")),
      error_number(file == nullptr ? errno : 0),
      opened(platform::clock().now()) {}

FrameLog::~FrameLog() {
    if (file != nullptr) {
        std::fclose(file);
    }
}

void FrameLog::write(const uint8_t* sent, const uint8_t* received) {
    // With the log closed the exchange is dropped silently.
    if (file == nullptr) {
        return;
    }
    const auto microseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(platform::clock().now() - opened).count();
    std::string line = std::to_string(microseconds);
    line += ' ';
    append_hex(line, sent);
    line += ' ';
    append_hex(line, received);
    line += '\n';
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs(line.c_str(), file);
    std::fflush(file);
}

}  // namespace sim
