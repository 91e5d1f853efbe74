/*
 * Opens stream connections to a local socket path or a TCP host within a deadline. Both entry
 * points prepare an address and pass it to one helper, which makes a non-blocking socket, waits
 * for the connect to finish and closes the socket if it does not. TCP tries the resolved addresses
 * in turn, all against the same deadline. The outcome, the error code and the socket travel
 * together in the returned value.
 */
#include "communication/StreamConnect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace transport {

namespace {

using Result = Connected::Result;

// How long to wait before asking a local socket whose queue is full again.
constexpr int FULL_QUEUE_RETRY_MS = 20;

// Connects the non-blocking socket `fd`, then makes it blocking again.
Result connect_within(int fd, const sockaddr* address, socklen_t length, Clock::time_point deadline,
                      InterruptCheck interrupt, int& error) {
    // Only a full queue leads to another connect call; every other path returns or breaks out.
    while (::connect(fd, address, length) < 0) {
        // A local socket whose queue of waiting clients is full refuses at once instead.
        if (errno == EAGAIN) {
            if (Clock::now() >= deadline) {
                return Result::TIMED_OUT;
            }
            // With no descriptors this poll is just a sleep. A negative result means it was cut
            // short, and only then is the interrupt check asked.
            if (::poll(nullptr, 0, FULL_QUEUE_RETRY_MS) < 0 && interrupt != nullptr && interrupt()) {
                return Result::INTERRUPTED;
            }
            continue;
        }
        // An interrupted connect goes on in the background, as one in progress does.
        if (errno == EINTR && interrupt != nullptr && interrupt()) {
            return Result::INTERRUPTED;
        }
        if (errno != EINPROGRESS && errno != EINTR) {
            error = errno;
            return Result::FAILED;
        }
        // The socket becomes writable when the connect ends, whether it succeeded or not, so
        // readiness alone does not prove a connection.
        const IoResult ready = wait_ready(fd, POLLOUT, deadline, interrupt);
        if (ready == IoResult::TIMED_OUT) {
            return Result::TIMED_OUT;
        }
        if (ready == IoResult::INTERRUPTED) {
            return Result::INTERRUPTED;
        }
        // SO_ERROR holds the real outcome: 0 once connected, else the code of the failure, written
        // straight into the caller's error.
        socklen_t size = sizeof(error);
        if (ready == IoResult::FAILED || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
        if (error != 0) {
            return Result::FAILED;
        }
        break;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return Result::CONNECTED;
}

Connected connect_socket(int domain, int type, int protocol, const sockaddr* address, socklen_t length,
                         Clock::time_point deadline, InterruptCheck interrupt) {
    Connected connected;
    connected.socket.reset(::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
    if (!connected.socket.valid()) {
        connected.result = Result::NO_SOCKET;
        connected.error = errno;
        return connected;
    }
    connected.result = connect_within(connected.socket.get(), address, length, deadline, interrupt, connected.error);
    if (connected.result != Result::CONNECTED) {
        // Closes the failed socket; its error code was saved before, so the close cannot overwrite
        // it.
        connected.socket.reset();
    }
    return connected;
}

}  // namespace

Connected connect_unix(const std::string& path, Clock::time_point deadline, InterruptCheck interrupt) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating zero: where sun_path has 108 bytes, a path of 107 fits and
    // one of 108 is refused.
    if (path.size() >= sizeof(address.sun_path)) {
        Connected too_long;
        too_long.error = ENAMETOOLONG;
        return too_long;
    }
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return connect_socket(AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address),
                          deadline, interrupt);
}

Connected connect_tcp(const std::string& host, const std::string& port, Clock::time_point deadline,
                      InterruptCheck interrupt) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (lookup != 0) {
        Connected unresolved;
        unresolved.result = Result::UNRESOLVED;
        // This is a getaddrinfo code, not an errno value, so it needs gai_strerror to be read as
        // text.
        unresolved.error = lookup;
        return unresolved;
    }
    // Frees the whole list on every return below, including the early one inside the loop.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    Connected connected;
    // Stands only if the list has no entry, as each attempt replaces the whole value.
    connected.error = ECONNREFUSED;
    for (const addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
        connected = connect_socket(candidate->ai_family, candidate->ai_socktype, candidate->ai_protocol,
                                   candidate->ai_addr, candidate->ai_addrlen, deadline, interrupt);
        // A deadline or a signal ends the whole attempt, not just this address.
        if (connected.result != Result::FAILED && connected.result != Result::NO_SOCKET) {
            return connected;
        }
    }
    // A socket that could not be made counts as this address failing.
    connected.result = Result::FAILED;
    // The error reported is that of the last address tried; those of earlier ones are lost.
    return connected;
}

}  // namespace transport
