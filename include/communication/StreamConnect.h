#pragma once

#include <string>

#include "communication/OwnedFd.h"
#include "communication/StreamIo.h"

/// Connecting a stream socket to the daemon, bounded by a deadline.
namespace transport {

struct Connected {
    enum class Result {
        CONNECTED,
        NO_SOCKET,    // no socket could be made; `error` is errno
        UNRESOLVED,   // the host has no address; `error` is getaddrinfo's code
        FAILED,       // refused or unreachable; `error` is errno (ENAMETOOLONG: path too long)
        TIMED_OUT,    // not accepted by the deadline
        INTERRUPTED,  // a signal came and the interrupt check ended the wait
    };
    Result result = Result::FAILED;
    int error = 0;
    /// A blocking socket once connected.
    OwnedFd socket;
};

/// Connects to the local socket at `path`. While its queue of waiting clients is full, tries
/// again until the deadline.
Connected connect_unix(const std::string& path, Clock::time_point deadline, InterruptCheck interrupt = nullptr);

/// Connects over TCP to every address of `host` in turn (a name, IPv4 or IPv6) until one
/// accepts; the error is the last address's.
Connected connect_tcp(const std::string& host, const std::string& port, Clock::time_point deadline,
                      InterruptCheck interrupt = nullptr);

}  // namespace transport
