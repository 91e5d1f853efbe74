#pragma once

#include <chrono>
#include <cstddef>
#include <string>

/// Reads and writes on a stream socket, each bounded by a deadline. They work alike on
/// blocking and non-blocking sockets, never raise SIGPIPE, and retry a call that a signal
/// interrupted; only a wait that the interrupt check ends returns early.
namespace transport {

using Clock = std::chrono::steady_clock;

/// A deadline that never passes.
constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();
/// A deadline that has passed already: take what has arrived, wait for nothing.
constexpr Clock::time_point NO_WAIT = Clock::time_point{};

/// The deadline `limit` from now; Clock::duration::max() is none.
Clock::time_point deadline_in(Clock::duration limit);

enum class IoResult {
    DONE,         // every byte read or written, or for a wait: ready
    CLOSED,       // the peer ended the stream first
    TIMED_OUT,    // the deadline passed first
    INTERRUPTED,  // a signal came and the interrupt check ended the wait
    FAILED,       // the system refused; errno says why
};

/// Asked when a signal has interrupted a wait: true ends the wait with INTERRUPTED, false
/// waits on. None (nullptr) always waits on.
using InterruptCheck = bool (*)();

/// For a program whose signal handlers exist to end what it waits for: every one does.
bool any_signal_interrupts();

/// Waits until `fd` is ready for `events` (POLLIN, POLLOUT). A hang-up or an error counts
/// as ready, so that the read or write after it reports it.
IoResult wait_ready(int fd, short events, Clock::time_point deadline, InterruptCheck interrupt = nullptr);

/// Appends exactly `count` bytes read from `fd` to `into`; on any other result than DONE,
/// `into` keeps the bytes that did arrive.
IoResult read_exactly(int fd, std::string& into, size_t count, Clock::time_point deadline,
                      InterruptCheck interrupt = nullptr);

/// Writes all of `bytes` to `fd`.
IoResult write_all(int fd, const std::string& bytes, Clock::time_point deadline, InterruptCheck interrupt = nullptr);

}  // namespace transport
