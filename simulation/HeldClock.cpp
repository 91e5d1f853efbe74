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

// A woken thread seen blocked elsewhere twice, this far apart in real time, without a single
// context switch in between and with nothing changing on the clock meanwhile, is taken as at
// rest, when every other thread off the clock was seen so over the same span. The switch
// counts show a thread that ran between two looks and blocked again (a loop handing a transfer
// to another thread and waiting for it): the state alone, sampled while the machine is loaded
// and this thread is preempted between looks, can miss that. A loop the clock woke goes on to
// wait on something else only when it goes idle or ends, a few times a run, so it is given far
// longer: on a loaded machine a pass was seen blocked in the middle of a transfer for over
// 2 ms with every other thread blocked too.
constexpr auto REST_CONFIRMATION = std::chrono::milliseconds(2);
constexpr auto WOKEN_REST_CONFIRMATION = std::chrono::milliseconds(25);
constexpr auto POLL_PERIOD = std::chrono::microseconds(50);

pid_t own_thread_id() {
    thread_local const pid_t id = static_cast<pid_t>(::syscall(SYS_gettid));
    return id;
}

enum class ThreadState { RUNNING, BLOCKED, GONE };

struct ThreadLook {
    ThreadState state = ThreadState::GONE;
    // Voluntary and involuntary context switches so far.
    uint64_t switches = 0;
    bool operator==(const ThreadLook& other) const { return state == other.state && switches == other.switches; }
};

uint64_t field_after(const char* text, const char* key) {
    const char* at = std::strstr(text, key);
    return at == nullptr ? 0 : std::strtoull(at + std::strlen(key), nullptr, 10);
}

// How the kernel sees one thread of this process: running or ready to run (R, and D, a short
// wait on the disk or memory), blocked (a socket, a condition, a lock, a signal wait), or ended;
// and how often it has been switched out.
ThreadLook look_at(pid_t thread) {
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/status";
    FILE* status = std::fopen(path.c_str(), "re");
    if (status == nullptr) {
        return {};
    }
    char text[4096] = {};
    const size_t length = std::fread(text, 1, sizeof text - 1, status);
    std::fclose(status);
    const char* state = std::strstr(text, "\nState:\t");
    if (length == 0 || state == nullptr) {
        return {};
    }
    const char letter = state[std::strlen("\nState:\t")];
    ThreadLook look;
    look.state = letter == 'R' || letter == 'D' ? ThreadState::RUNNING : ThreadState::BLOCKED;
    look.switches =
        field_after(text, "\nvoluntary_ctxt_switches:") + field_after(text, "\nnonvoluntary_ctxt_switches:");
    return look;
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
    std::map<pid_t, ThreadLook> rest_seen;
    uint64_t rest_generation = 0;
    while (true) {
        const bool woken_still_asleep =
            std::any_of(woken.begin(), woken.end(), [](const auto& entry) { return !entry.second.left; });
        if (woken_still_asleep) {
            // Each notifies as it leaves its sleep.
            changed.wait(lock);
            rest_since = std::chrono::steady_clock::time_point::max();
            continue;
        }
        if (woken.empty() && !everyone) {
            return;
        }
        // The threads that are not asleep on the clock: the woken ones that have left their
        // sleep and not come back and every other thread of the process but this one (a loop a
        // request woke, a thread still starting, one between two sleeps, or one holding a lock
        // that a woken loop waits for).
        std::set<pid_t> on_the_clock{own_thread_id()};
        for (const auto& [thread, sleeper] : asleep) {
            on_the_clock.insert(sleeper.tid);
        }
        std::map<pid_t, std::thread::id> woken_by_tid;
        for (const auto& [thread, entry] : woken) {
            woken_by_tid[entry.tid] = thread;
            on_the_clock.erase(entry.tid);
        }
        const uint64_t seen = generation;
        lock.unlock();
        const auto looks_began = std::chrono::steady_clock::now();
        bool at_rest = true;
        std::map<pid_t, ThreadLook> looks;
        std::vector<std::thread::id> gone;
        for (const pid_t id : threads_of_process()) {
            if (on_the_clock.count(id) != 0) {
                continue;
            }
            const ThreadLook look = look_at(id);
            if (look.state == ThreadState::GONE) {
                const auto was_woken = woken_by_tid.find(id);
                if (was_woken != woken_by_tid.end()) {
                    gone.push_back(was_woken->second);
                }
                continue;
            }
            at_rest = at_rest && look.state == ThreadState::BLOCKED;
            looks[id] = look;
        }
        // A woken thread no longer listed has ended.
        for (const auto& [id, thread] : woken_by_tid) {
            if (looks.count(id) == 0 && std::find(gone.begin(), gone.end(), thread) == gone.end()) {
                gone.push_back(thread);
            }
        }
        const auto looks_ended = std::chrono::steady_clock::now();
        lock.lock();
        for (const auto& thread : gone) {
            woken.erase(thread);
        }
        if (looks.empty() && at_rest && seen == generation) {
            woken.clear();
            return;
        }
        // Each thread was looked at once in each round, at some instant within it: what is known
        // to have stood still for all of them at once is the time from the end of the first
        // round to the start of the last.
        if (!at_rest || seen != generation) {
            rest_since = std::chrono::steady_clock::time_point::max();
        } else if (rest_since == std::chrono::steady_clock::time_point::max() || seen != rest_generation ||
                   !(looks == rest_seen)) {
            rest_since = looks_ended;
            rest_seen = std::move(looks);
            rest_generation = seen;
        } else if (looks_began - rest_since >= (woken.empty() ? REST_CONFIRMATION : WOKEN_REST_CONFIRMATION)) {
            // Nothing has run since the first look: the woken threads that have not come back
            // wait on something else.
            woken.clear();
            return;
        }
        lock.unlock();
        std::this_thread::sleep_for(POLL_PERIOD);
        lock.lock();
    }
}

}  // namespace sim
