/*
 * Carries out one request and response at a time with the daemon, over its local socket or TCP.
 * call() encodes the message, opens a socket if none can be reused, writes the frame and reads the
 * answer. Transport results pass through open() or check(), which turn anything but success into
 * an exception. After a failed exchange the socket is dropped, so the next call connects afresh;
 * an interruption keeps it.
 */
#include "Connection.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "communication/FrameCodec.h"
#include "communication/StreamConnect.h"

namespace korvanectl {

namespace {

std::string errno_text(int error) {
    return std::strerror(error);
}

}  // namespace

// A missing port leaves the default 9090 in place: "robot" and "[::1]" both use it, and
// "robot:9091" replaces it. A bare "::1" is taken whole as the host. A trailing colon, as in
// "robot:", sets an empty port, which is refused below.
Endpoint Endpoint::parse_tcp(const std::string& host_and_port) {
    Endpoint endpoint;
    endpoint.tcp = true;
    std::string rest = host_and_port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close_bracket = rest.find(']');
        if (close_bracket == std::string::npos) {
            throw std::invalid_argument("unterminated '[' in " + host_and_port);
        }
        // For "[::1]:9090" the closing bracket is at index 4, so three characters, "::1", are the
        // host and ":9090" remains.
        endpoint.host = rest.substr(1, close_bracket - 1);
        rest = rest.substr(close_bracket + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                throw std::invalid_argument("expected ':' after ']' in " + host_and_port);
            }
            endpoint.port = rest.substr(1);
        }
    } else {
        const auto colon = rest.rfind(':');
        // More than one colon without brackets is a bare IPv6 address, not host:port.
        if (colon != std::string::npos && rest.find(':') == colon) {
            endpoint.host = rest.substr(0, colon);
            endpoint.port = rest.substr(colon + 1);
        } else {
            endpoint.host = rest;
        }
    }
    if (endpoint.host.empty()) {
        throw std::invalid_argument("no host in " + host_and_port);
    }
    // The order matters: std::stoul throws its own exception for text without digits, so empty and
    // non-digit ports must be caught first. 0 and 65536 are both refused.
    if (endpoint.port.empty() || endpoint.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(endpoint.port) == 0 || std::stoul(endpoint.port) > 65535) {
        throw std::invalid_argument("invalid port in " + host_and_port);
    }
    return endpoint;
}

std::string Endpoint::describe() const {
    if (!tcp) {
        return socket_path;
    }
    // The brackets go back around an IPv6 host, so that its colons stay distinct from the one
    // before the port.
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + port;
    }
    return host + ":" + port;
}

// The parameter has been moved from by the time the flag is set, hence this->endpoint. It also
// relies on `endpoint` being declared before the flag.
Connection::Connection(Endpoint endpoint)
    : endpoint(std::move(endpoint)), one_request_per_connection(this->endpoint.tcp) {}

void Connection::open() {
    using Result = transport::Connected::Result;
    // Every signal korvanectl catches is one to stop for, Ctrl-C first.
    auto connected =
        endpoint.tcp
            ? transport::connect_tcp(endpoint.host, endpoint.port, deadline(), transport::any_signal_interrupts)
            : transport::connect_unix(endpoint.socket_path, deadline(), transport::any_signal_interrupts);
    switch (connected.result) {
        case Result::CONNECTED:
            socket = std::move(connected.socket);
            return;
        case Result::NO_SOCKET:
            throw ConnectionError("cannot create a socket: " + errno_text(connected.error));
        case Result::UNRESOLVED:
            // For a failed lookup the error is a getaddrinfo code, which strerror would misread.
            throw ConnectionError("cannot resolve " + endpoint.host + ": " + ::gai_strerror(connected.error));
        case Result::TIMED_OUT:
            throw_timed_out();
        case Result::INTERRUPTED:
            throw Interrupted();
        case Result::FAILED:
            break;
    }
    if (connected.error == ENAMETOOLONG && !endpoint.tcp) {
        throw ConnectionError("cannot connect to " + endpoint.socket_path + ": path too long");
    }
    throw ConnectionError("cannot connect to " + endpoint.describe() + ": " + errno_text(connected.error));
}

transport::Clock::time_point Connection::deadline() const {
    // Computed anew for each step, so connecting, sending and waiting each get the full timeout:
    // with 2 s, a call may take longer than 2 s in all.
    return timeout.count() == 0 ? transport::NO_DEADLINE : transport::Clock::now() + timeout;
}

void Connection::throw_timed_out() const {
    char seconds[32];
    // %g drops trailing zeros: 1500 ms prints as 1.5 and 3000 ms as 3.
    std::snprintf(seconds, sizeof(seconds), "%g", std::chrono::duration<double>(timeout).count());
    std::string message = endpoint.describe() + " did not answer within " + seconds + " s";
    if (endpoint.tcp) {
        // The TCP server serves one connection after another, motions included.
        throw TimedOut(message + "; a motion may be running over TCP");
    }
    throw TimedOut(message + "; another client may hold " + endpoint.socket_path + "; try --tcp");
}

void Connection::check(transport::IoResult result, const char* failure) {
    if (result == transport::IoResult::DONE) {
        return;
    }
    // Interrupted, the connection stays: a local motion holds the local socket through it
    // until the stop that follows over TCP has ended the motion.
    if (result == transport::IoResult::INTERRUPTED) {
        throw Interrupted();
    }
    // Saved first, because closing the socket may overwrite errno.
    const int error = errno;
    socket.reset();
    switch (result) {
        case transport::IoResult::TIMED_OUT:
            throw_timed_out();
        case transport::IoResult::CLOSED:
            throw ConnectionError(endpoint.describe() + " closed the connection without a reply");
        default:
            throw ConnectionError(failure + endpoint.describe() + ": " + errno_text(error));
    }
}

std::string Connection::call(const google::protobuf::Message& request, Wait wait) {
    std::string body;
    if (!request.SerializeToString(&body)) {
        throw ConnectionError("cannot encode the request");
    }
    if (body.empty() || body.size() > transport::MAX_FRAME_BODY) {
        throw ConnectionError("request of " + std::to_string(body.size()) + " bytes does not fit in one frame");
    }
    if (one_request_per_connection || !socket.valid()) {
        socket.reset();
        open();
    }

    check(transport::write_all(socket.get(), transport::frame_of(body), deadline(), transport::any_signal_interrupts),
          "cannot send to ");
    std::string response;
    // The rest follows the length byte at once.
    const auto length_deadline = wait == Wait::BOUNDED ? deadline() : transport::NO_DEADLINE;
    // UNTIL_ANSWERED lifts the deadline for the length byte only; the body stays bounded by the
    // timeout, unless that is zero.
    const auto body_limit =
        timeout.count() == 0 ? transport::Clock::duration::max() : transport::Clock::duration(timeout);
    check(transport::read_frame(socket.get(), response, length_deadline, body_limit, transport::any_signal_interrupts),
          "cannot read from ");
    if (one_request_per_connection) {
        socket.reset();
    }
    return response;
}

}  // namespace korvanectl
