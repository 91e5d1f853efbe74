/*
 * Simulated time stands still while a member thread is working and jumps to the earliest deadline
 * once the rest are asleep or waiting. Threads join through thread_takes_part() and report their
 * waits and wake-ups; the constructing thread is a member from the start. There is no scheduler
 * thread: whichever sleeper finds nobody working picks the next one to wake, which may be itself.
 * One mutex guards the shared state, and one condition variable announces changes that may let a
 * sleeper or a WorkInProgress go on.
 */
#include "VirtualClock.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

namespace sim {

namespace {
// Loses every tie between equal deadlines, so the driver wakes after the other threads due at the
// same instant.
constexpr uint64_t DRIVER_ORDER = std::numeric_limits<uint64_t>::max();
}  // namespace

VirtualClock::VirtualClock() : current(std::chrono::steady_clock::now()), driver(std::this_thread::get_id()) {
    members[driver] = Member{DRIVER_ORDER, State::WORKING, current, nullptr, 0};
}

VirtualClock::time_point VirtualClock::now() {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
}

size_t VirtualClock::threads_asleep() {
    std::lock_guard<std::mutex> lock(mutex);
    size_t asleep = 0;
    for (const auto& known : members) {
        asleep += known.second.state == State::ASLEEP ? 1 : 0;
    }
    return asleep;
}

// Wakes nobody: sleepers whose deadline is passed here still wait until no member is working.
void VirtualClock::advance(duration step) {
    std::lock_guard<std::mutex> lock(mutex);
    current += step;
}

VirtualClock::Member* VirtualClock::member(std::thread::id thread) {
    const auto found = members.find(thread);
    return found == members.end() ? nullptr : &found->second;
}

void VirtualClock::sleep_until(time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    Member* self = member(std::this_thread::get_id());
    if (self == nullptr) {
        std::fprintf(stderr,
                     "sim::VirtualClock: a thread sleeps on the clock that the clock does not know; start it with "
                     "start_thread() or mark its work with platform::Clock::Work\n");
        std::abort();
    }
    // Even a sleep that is already due waits its turn, so that what others had to do at this
    // instant is done when it returns.
    self->state = State::ASLEEP;
    self->due = deadline;
    changed.notify_all();
    // The state is the wake-up signal, so a spurious return from the wait only repeats the check.
    // `self` is used across waits during which other threads join and leave, so `members` must
    // keep its elements in place.
    while (self->state == State::ASLEEP) {
        if (!anyone_working()) {
            wake_next_sleeper();
        } else {
            changed.wait(lock);
        }
    }
}

bool VirtualClock::anyone_working() const {
    for (const auto& known : members) {
        // Inside a LetTimeRun the driver does not hold time back, even though its state stays
        // WORKING.
        const bool driver_runs_freely = known.first == driver && running_freely > 0;
        if (!driver_runs_freely && known.second.state == State::WORKING) {
            return true;
        }
    }
    return false;
}

void VirtualClock::wake_next_sleeper() {
    Member* next = nullptr;
    for (auto& known : members) {
        Member& candidate = known.second;
        // Earliest deadline first, then lowest order. With time at 100 ms and sleepers due at 120
        // and 110, the second wakes and time becomes 110; had advance() already reached 130, it
        // would stay 130.
        if (candidate.state == State::ASLEEP && (next == nullptr || candidate.due < next->due ||
                                                 (candidate.due == next->due && candidate.order < next->order))) {
            next = &candidate;
        }
    }
    // The caller is asleep itself, so there is always someone.
    current = std::max(current, next->due);
    // Set by the waker, not by the woken thread, so other sleepers see someone working at once and
    // cannot move time again before it runs.
    next->state = State::WORKING;
    changed.notify_all();
}

bool VirtualClock::thread_takes_part(const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto self = std::this_thread::get_id();
    // False tells a thread that it was a member already; its order and piece of work stay as they
    // were.
    if (member(self) != nullptr) {
        return false;
    }
    ++works_taken;
    work_requests[works_taken] = std::hash<std::string>()(request);
    members[self] = Member{next_order++, State::WORKING, current, nullptr, works_taken};
    changed.notify_all();
    return true;
}

void VirtualClock::thread_leaves() {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = members.find(std::this_thread::get_id());
    if (found == members.end() || found->first == driver) {
        return;
    }
    // Noted before the member is erased, since its number is lost with it; ended() looks for it
    // here.
    works_ended.insert(found->second.work);
    members.erase(found);
    changed.notify_all();
}

void VirtualClock::thread_waits_on(const void* condition) {
    std::lock_guard<std::mutex> lock(mutex);
    Member* self = member(std::this_thread::get_id());
    if (self != nullptr) {
        self->state = State::WAITING;
        self->condition = condition;
        // This may have been the last working thread, so the sleepers must check again.
        changed.notify_all();
    }
}

void VirtualClock::thread_woke() {
    std::lock_guard<std::mutex> lock(mutex);
    Member* self = member(std::this_thread::get_id());
    if (self != nullptr) {
        self->state = State::WORKING;
    }
}

void VirtualClock::threads_woken_on(const void* condition) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& known : members) {
        if (known.second.state == State::WAITING && known.second.condition == condition) {
            // Done for the waiters before they run themselves, so time cannot move between the
            // notification and their thread_woke().
            known.second.state = State::WORKING;
        }
    }
}

uint64_t VirtualClock::work_taken_up() {
    std::lock_guard<std::mutex> lock(mutex);
    return works_taken;
}

VirtualClock::WorkInProgress::WorkInProgress(VirtualClock& clock, const std::string& request, uint64_t taken_before,
                                             std::chrono::milliseconds limit)
    : clock(clock) {
    const size_t wanted = std::hash<std::string>()(request);
    std::unique_lock<std::mutex> lock(clock.mutex);
    // The limit is real time, not simulated. Only pieces numbered above `taken_before` count: with
    // 4, an equal request taken up as piece 3 is passed over and piece 5 matches.
    clock.changed.wait_for(lock, limit, [&] {
        for (auto piece = clock.work_requests.upper_bound(taken_before); piece != clock.work_requests.end(); ++piece) {
            if (piece->second == wanted) {
                index = piece->first;
                return true;
            }
        }
        return false;
    });
}

bool VirtualClock::WorkInProgress::ended() {
    std::lock_guard<std::mutex> lock(clock.mutex);
    // Index 0 means no piece was found within the limit, which reads as not ended.
    return index != 0 && clock.works_ended.count(index) > 0;
}

VirtualClock::LetTimeRun::LetTimeRun(VirtualClock& clock)
    : clock(clock), on_driver(std::this_thread::get_id() == clock.driver) {
    if (on_driver) {
        std::lock_guard<std::mutex> lock(clock.mutex);
        // A count rather than a flag, so nested scopes keep time running until the outermost one
        // ends.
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
