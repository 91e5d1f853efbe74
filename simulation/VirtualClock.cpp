#include "VirtualClock.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace sim {

namespace {
// Real time a woken thread may take before time goes on without it. Loop passes take well
// under a millisecond, even under ThreadSanitizer; a thread that is gone for longer is waiting
// on a client or an idle condition, not on the clock.
constexpr auto WOKEN_GRACE = std::chrono::milliseconds(20);
// Real time the driver waits at most, at the start of each of its sleeps, for the other
// threads of the process to come to rest, so that a thread it has just started or handed work
// to reaches the clock first. Only a thread that never rests (a test's busy reader) costs it.
constexpr auto SETTLE_LIMIT = std::chrono::milliseconds(500);

// Whether every thread of the process but the caller is blocked (asleep on this clock, on a
// condition, a lock or a socket) rather than running or ready to run, as the kernel sees them.
bool other_threads_at_rest() {
    const std::string own = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return true;
    }
    bool at_rest = true;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.' || own == task->d_name) {
            continue;
        }
        const std::string path = std::string("/proc/self/task/") + task->d_name + "/stat";
        FILE* stat = std::fopen(path.c_str(), "re");
        if (stat == nullptr) {
            continue;  // the thread has just ended
        }
        char line[512] = {};
        const size_t length = std::fread(line, 1, sizeof line - 1, stat);
        std::fclose(stat);
        // The state follows the command name, which is in parentheses and may hold anything.
        const char* name_end = std::strrchr(line, ')');
        if (length > 0 && name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'R') {
            at_rest = false;
            break;
        }
    }
    ::closedir(tasks);
    return at_rest;
}
}  // namespace

VirtualClock::VirtualClock() : current(std::chrono::steady_clock::now()), driver(std::this_thread::get_id()) {}

VirtualClock::time_point VirtualClock::now() {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
}

size_t VirtualClock::threads_asleep() {
    std::lock_guard<std::mutex> lock(mutex);
    return asleep.size();
}

void VirtualClock::advance(duration step) {
    std::lock_guard<std::mutex> lock(mutex);
    current += step;
}

void VirtualClock::sleep_until(time_point deadline) {
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex);
    woken.erase(self);
    if (deadline > current) {
        asleep[self] = deadline;
    }
    changed.notify_all();
    if (self == driver) {
        // Others may move time meanwhile: the driver counts as asleep.
        lock.unlock();
        const auto settle_end = std::chrono::steady_clock::now() + SETTLE_LIMIT;
        while (!other_threads_at_rest() && std::chrono::steady_clock::now() < settle_end) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        lock.lock();
    }
    // The driver goes on only once the threads woken with it have run to their next sleep, so
    // it sees what they did at that instant.
    while (current < deadline || (self == driver && !woken_settled())) {
        if (current < deadline && may_advance()) {
            advance_to_next_wake_up();
        } else if (woken.empty()) {
            changed.wait(lock);
        } else {
            changed.wait_until(lock, woken_since + WOKEN_GRACE);
        }
    }
    asleep.erase(self);
}

bool VirtualClock::woken_settled() {
    if (!woken.empty() && std::chrono::steady_clock::now() - woken_since >= WOKEN_GRACE) {
        woken.clear();
    }
    return woken.empty();
}

bool VirtualClock::may_advance() {
    const bool driver_waits = running_freely > 0 || asleep.count(driver) > 0;
    return woken_settled() && driver_waits && !asleep.empty();
}

void VirtualClock::advance_to_next_wake_up() {
    const auto earliest = std::min_element(asleep.begin(), asleep.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
    current = std::max(current, earliest->second);
    for (auto sleeper = asleep.begin(); sleeper != asleep.end();) {
        if (sleeper->second <= current) {
            // The driver holds time by being awake; everyone else is waited for until it
            // sleeps again.
            if (sleeper->first != driver) {
                woken.insert(sleeper->first);
            }
            sleeper = asleep.erase(sleeper);
        } else {
            ++sleeper;
        }
    }
    woken_since = std::chrono::steady_clock::now();
    changed.notify_all();
}

VirtualClock::LetTimeRun::LetTimeRun(VirtualClock& clock)
    : clock(clock), on_driver(std::this_thread::get_id() == clock.driver) {
    if (on_driver) {
        std::lock_guard<std::mutex> lock(clock.mutex);
        ++clock.running_freely;
        clock.changed.notify_all();
    }
}

VirtualClock::LetTimeRun::~LetTimeRun() {
    if (on_driver) {
        std::lock_guard<std::mutex> lock(clock.mutex);
        --clock.running_freely;
    }
}

}  // namespace sim
