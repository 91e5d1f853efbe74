#include "HeldClock.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace sim {

namespace {

// A woken thread seen blocked elsewhere for this long of real time, with nothing changing on
// the clock meanwhile, is taken as at rest: a thread that only waited for a lock gets it and
// runs on well within this.
constexpr auto REST_CONFIRMATION = std::chrono::milliseconds(2);
constexpr auto POLL_PERIOD = std::chrono::microseconds(50);

pid_t own_thread_id() {
    thread_local const pid_t id = static_cast<pid_t>(::syscall(SYS_gettid));
    return id;
}

enum class ThreadState { RUNNING, BLOCKED, GONE };

// How the kernel sees one thread of this process: running or ready to run (R, and D, a short
// wait on the disk or memory), blocked (a socket, a condition, a lock, a signal wait), or ended.
ThreadState thread_state(pid_t thread) {
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/stat";
    FILE* stat = std::fopen(path.c_str(), "re");
    if (stat == nullptr) {
        return ThreadState::GONE;
    }
    char line[512] = {};
    const size_t length = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    // The state follows the command name, which is in parentheses and may hold anything.
    const char* name_end = std::strrchr(line, ')');
    if (length == 0 || name_end == nullptr || name_end[1] != ' ') {
        return ThreadState::GONE;
    }
    return name_end[2] == 'R' || name_end[2] == 'D' ? ThreadState::RUNNING : ThreadState::BLOCKED;
}

std::vector<pid_t> threads_of_process() {
    std::vector<pid_t> threads;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return threads;
    }
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] != '.') {
            threads.push_back(static_cast<pid_t>(std::atol(task->d_name)));
        }
    }
    ::closedir(tasks);
    return threads;
}

}  // namespace

HeldClock::HeldClock(double factor, bool start_paused)
    : speedup(factor),
      start(std::chrono::steady_clock::now()),
      held(start_paused),
      base_reading(start),
      base_real(start),
      held_reading(start) {}

HeldClock::time_point HeldClock::now_locked() const {
    if (held) {
        return held_reading;
    }
    const auto real = std::chrono::steady_clock::now() - base_real;
    if (speedup == 1.0) {
        return base_reading + real;
    }
    return base_reading + std::chrono::duration_cast<duration>(real * speedup);
}

HeldClock::time_point HeldClock::now() {
    std::lock_guard<std::mutex> lock(mutex);
    return now_locked();
}

bool HeldClock::paused() {
    std::lock_guard<std::mutex> lock(mutex);
    return held;
}

void HeldClock::sleep_until(time_point deadline) {
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex);
    woken.erase(self);
    asleep[self] = Sleeper{deadline, own_thread_id()};
    ++generation;
    changed.notify_all();
    // Due already when it lies down (a sleep of no length): it goes on at once. Otherwise, while
    // the clock is held, it wakes only when a step picks it.
    const bool due_already = held && held_reading >= deadline;
    while (!due_already) {
        if (held) {
            const auto picked = woken.find(self);
            if (picked != woken.end() && !picked->second.left) {
                break;
            }
            changed.wait(lock);
            continue;
        }
        if (now_locked() >= deadline) {
            break;
        }
        const auto real_left = std::chrono::duration_cast<duration>((deadline - base_reading) / speedup);
        changed.wait_until(lock, base_real + real_left);
    }
    asleep.erase(self);
    const auto was_woken = woken.find(self);
    if (was_woken != woken.end()) {
        was_woken->second.left = true;
    }
    ++generation;
    changed.notify_all();
}

void HeldClock::pause_locked() {
    if (!held) {
        held_reading = now_locked();
        held = true;
        changed.notify_all();
    }
}

void HeldClock::pause() {
    std::lock_guard<std::mutex> lock(mutex);
    pause_locked();
}

void HeldClock::resume() {
    std::lock_guard<std::mutex> lock(mutex);
    if (held) {
        base_reading = held_reading;
        base_real = std::chrono::steady_clock::now();
        held = false;
        changed.notify_all();
    }
}

void HeldClock::step(duration length) {
    std::unique_lock<std::mutex> lock(mutex);
    pause_locked();
    // Whatever was set going at the paused instant (a loop a request woke, a motion just
    // started) runs to its next sleep first.
    settle(lock, true);
    const time_point target = held_reading + length;
    while (true) {
        // One sleeper at a time, in the order of their wake-ups and, for two due at the same
        // instant, of their thread ids: two loops due together (a motion's pass and the speed
        // loop) would otherwise race for the state they share.
        auto earliest = asleep.end();
        for (auto sleeper = asleep.begin(); sleeper != asleep.end(); ++sleeper) {
            const auto wakes_before = [](const Sleeper& one, const Sleeper& other) {
                return one.deadline < other.deadline || (one.deadline == other.deadline && one.tid < other.tid);
            };
            if (woken.count(sleeper->first) == 0 &&
                (earliest == asleep.end() || wakes_before(sleeper->second, earliest->second))) {
                earliest = sleeper;
            }
        }
        if (earliest == asleep.end() || earliest->second.deadline > target) {
            held_reading = target;
            break;
        }
        held_reading = std::max(held_reading, earliest->second.deadline);
        woken[earliest->first] = Woken{earliest->second.tid};
        ++generation;
        changed.notify_all();
        settle(lock, false);
    }
    settle(lock, true);
}

void HeldClock::settle(std::unique_lock<std::mutex>& lock, bool everyone) {
    auto rest_since = std::chrono::steady_clock::time_point::max();
    while (true) {
        const bool woken_still_asleep =
            std::any_of(woken.begin(), woken.end(), [](const auto& entry) { return !entry.second.left; });
        if (woken_still_asleep) {
            // Each notifies as it leaves its sleep.
            changed.wait(lock);
            rest_since = std::chrono::steady_clock::time_point::max();
            continue;
        }
        // The threads that are not asleep on the clock: the woken ones that have left their
        // sleep and not come back and, for everyone, every other thread of the process but
        // this one (a loop a request woke, a thread still starting, one between two sleeps).
        std::set<pid_t> not_awake{own_thread_id()};
        for (const auto& [thread, sleeper] : asleep) {
            not_awake.insert(sleeper.tid);
        }
        std::vector<std::pair<std::thread::id, pid_t>> awake;
        for (const auto& [thread, entry] : woken) {
            awake.emplace_back(thread, entry.tid);
            not_awake.insert(entry.tid);
        }
        if (everyone) {
            for (const pid_t id : threads_of_process()) {
                if (not_awake.count(id) == 0) {
                    awake.emplace_back(std::thread::id(), id);
                }
            }
        }
        if (awake.empty()) {
            return;
        }
        const uint64_t seen = generation;
        lock.unlock();
        bool at_rest = true;
        std::vector<std::thread::id> gone;
        for (const auto& [thread, id] : awake) {
            const ThreadState state = thread_state(id);
            if (state == ThreadState::RUNNING) {
                at_rest = false;
            } else if (state == ThreadState::GONE) {
                gone.push_back(thread);
            }
        }
        if (at_rest && !everyone) {
            // A woken thread blocked on a lock is not at rest while the thread that holds it
            // runs or, preempted, waits to run: any other running thread holds time back too.
            for (const pid_t id : threads_of_process()) {
                if (not_awake.count(id) == 0 && thread_state(id) == ThreadState::RUNNING) {
                    at_rest = false;
                    break;
                }
            }
        }
        lock.lock();
        for (const auto& thread : gone) {
            woken.erase(thread);
        }
        const auto real_now = std::chrono::steady_clock::now();
        if (!at_rest || seen != generation) {
            rest_since = std::chrono::steady_clock::time_point::max();
        } else if (rest_since == std::chrono::steady_clock::time_point::max()) {
            rest_since = real_now;
        } else if (real_now - rest_since >= REST_CONFIRMATION) {
            // The woken threads that have not come back wait on something else.
            woken.clear();
            return;
        }
        lock.unlock();
        std::this_thread::sleep_for(POLL_PERIOD);
        lock.lock();
    }
}

}  // namespace sim
