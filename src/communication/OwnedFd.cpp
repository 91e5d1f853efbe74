/*
 * Holds one file descriptor, with -1 for none, and closes it when it is replaced or the owner is
 * destroyed, unless it was released first.
 */
#include "communication/OwnedFd.h"

#include <unistd.h>

namespace transport {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    // Releasing first makes self-assignment harmless: the descriptor is already -1 when it is put
    // back, so nothing is closed.
    reset(other.release());
    return *this;
}

OwnedFd::~OwnedFd() {
    reset();
}

int OwnedFd::release() {
    const int released = descriptor;
    descriptor = -1;
    return released;
}

void OwnedFd::reset(int replacement) {
    if (descriptor >= 0 && descriptor != replacement) {
        ::close(descriptor);
    }
    descriptor = replacement;
}

}  // namespace transport
