/*
 * Sets the service lifetime to a fixed 12 hours, 43200000 milliseconds.
 */
#include "platform/lifetime.h"

namespace platform {

std::chrono::milliseconds service_lifetime() {
    return std::chrono::hours(12);
}

}  // namespace platform
