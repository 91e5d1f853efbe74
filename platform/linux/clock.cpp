#include "platform/clock.h"

#include "platform/steadyClock.h"

namespace platform {

Clock& clock() {
    // Never destroyed: detached threads sleep on it until the very end of the process.
    static SteadyClock* steady = new SteadyClock();
    return *steady;
}

}  // namespace platform
