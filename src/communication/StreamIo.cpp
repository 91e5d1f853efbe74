/*
 * Moves a given number of bytes over a socket, bounded by a deadline rather than by the socket's
 * own blocking mode. Reads and writes try the transfer first and wait in wait_ready only when the
 * kernel would block, so bytes already there are taken even after the deadline. Every outcome but
 * DONE ends the transfer and goes to the caller.
 */
#include "communication/StreamIo.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace transport {

// The longest duration stands for no limit; adding it to the current time would overflow.
Clock::time_point deadline_in(Clock::duration limit) {
    return limit == Clock::duration::max() ? NO_DEADLINE : Clock::now() + limit;
}

bool any_signal_interrupts() {
    return true;
}

// DONE also covers a hang-up or socket error, which poll reports unasked; the caller's next recv
// or send then tells which.
IoResult wait_ready(int fd, short events, Clock::time_point deadline, InterruptCheck interrupt) {
    pollfd entry{fd, events, 0};
    while (true) {
        int timeout_ms = -1;
        if (deadline != NO_DEADLINE) {
            const auto now = Clock::now();
            if (now >= deadline) {
                return IoResult::TIMED_OUT;
            }
            // Rounded up: a poll that returns before the deadline only comes round again.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            // 0.4 ms left waits 1 ms; a wait beyond INT_MAX ms is capped and the loop goes round
            // again.
            timeout_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
        }
        const int ready = ::poll(&entry, 1, timeout_ms);
        if (ready > 0) {
            return IoResult::DONE;
        }
        if (ready < 0 && errno != EINTR) {
            return IoResult::FAILED;
        }
        // Without a check, or when it declines, a signal only restarts the poll with the time left
        // recomputed.
        if (ready < 0 && interrupt != nullptr && interrupt()) {
            return IoResult::INTERRUPTED;
        }
    }
}

IoResult read_exactly(int fd, std::string& into, size_t count, Clock::time_point deadline, InterruptCheck interrupt) {
    const size_t start = into.size();
    into.resize(start + count);
    size_t received = 0;
    IoResult result = IoResult::DONE;
    while (received < count && result == IoResult::DONE) {
        // MSG_DONTWAIT: the wait is the poll's, bounded by the deadline, even on a blocking
        // socket.
        const ssize_t bytes = ::recv(fd, &into[start + received], count - received, MSG_DONTWAIT);
        if (bytes > 0) {
            received += static_cast<size_t>(bytes);
        } else if (bytes == 0) {
            result = IoResult::CLOSED;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            result = wait_ready(fd, POLLIN, deadline, interrupt);
        } else if (errno != EINTR) {
            result = IoResult::FAILED;
        }
    }
    // Cuts off the unfilled tail: 3 of 8 bytes before a close leave 3 appended.
    into.resize(start + received);
    return result;
}

IoResult write_all(int fd, const std::string& bytes, Clock::time_point deadline, InterruptCheck interrupt) {
    size_t sent = 0;
    IoResult result = IoResult::DONE;
    while (sent < bytes.size() && result == IoResult::DONE) {
        // MSG_NOSIGNAL: a peer that has gone fails this call instead of ending the process.
        const ssize_t written = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written >= 0) {
            sent += static_cast<size_t>(written);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            result = wait_ready(fd, POLLOUT, deadline, interrupt);
        } else if (errno != EINTR) {
            result = IoResult::FAILED;
        }
    }
    return result;
}

}  // namespace transport
