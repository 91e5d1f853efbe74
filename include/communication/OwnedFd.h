#pragma once

namespace transport {

/// A file descriptor that is closed when its owner goes; it moves and is never copied, so
/// exactly one owner closes it.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int descriptor) : descriptor(descriptor) {}
    OwnedFd(OwnedFd&& other) noexcept : descriptor(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();

    int get() const { return descriptor; }
    bool valid() const { return descriptor >= 0; }
    /// Gives the descriptor up without closing it.
    int release();
    /// Closes the descriptor held, if any, and holds `replacement` instead.
    void reset(int replacement = -1);

private:
    int descriptor = -1;
};

}  // namespace transport
