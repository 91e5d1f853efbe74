#include "Connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "FramedConnection.h"

namespace korvanectl {

namespace {

std::string errno_text(int error) {
    return std::strerror(error);
}

}  // namespace

Endpoint Endpoint::parse_tcp(const std::string& host_and_port) {
    Endpoint endpoint;
    endpoint.tcp = true;
    std::string rest = host_and_port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close_bracket = rest.find(']');
        if (close_bracket == std::string::npos) {
            throw std::invalid_argument("unterminated '[' in " + host_and_port);
        }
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
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + port;
    }
    return host + ":" + port;
}

Connection::Connection(Endpoint endpoint)
    : endpoint(std::move(endpoint)), one_request_per_connection(this->endpoint.tcp) {}

Connection::~Connection() {
    close();
}

void Connection::close() {
    if (file_descriptor >= 0) {
        ::close(file_descriptor);
        file_descriptor = -1;
    }
}

void Connection::open() {
    int error = 0;
    if (!endpoint.tcp) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (endpoint.socket_path.size() >= sizeof(address.sun_path)) {
            throw ConnectionError("cannot connect to " + endpoint.socket_path + ": path too long");
        }
        std::strncpy(address.sun_path, endpoint.socket_path.c_str(), sizeof(address.sun_path) - 1);
        file_descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (file_descriptor < 0) {
            throw ConnectionError("cannot create a socket: " + errno_text(errno));
        }
        if (!connect_within(reinterpret_cast<sockaddr*>(&address), sizeof(address), error)) {
            close();
            throw ConnectionError("cannot connect to " + endpoint.describe() + ": " + errno_text(error));
        }
        return;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found);
    if (lookup != 0) {
        throw ConnectionError("cannot resolve " + endpoint.host + ": " + ::gai_strerror(lookup));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    // Try every address the name has, as a browser would; report the last failure.
    for (addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
        file_descriptor = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                   candidate->ai_protocol);
        if (file_descriptor < 0) {
            error = errno;
            continue;
        }
        if (connect_within(candidate->ai_addr, candidate->ai_addrlen, error)) {
            return;
        }
        close();
    }
    throw ConnectionError("cannot connect to " + endpoint.describe() + ": " + errno_text(error));
}

bool Connection::connect_within(const sockaddr* address, socklen_t length, int& error) {
    const auto until = deadline();
    while (::connect(file_descriptor, address, length) < 0) {
        if (errno == EINPROGRESS) {
            if (!wait_for(POLLOUT, until)) {
                close();
                throw_timed_out();
            }
            socklen_t size = sizeof(error);
            ::getsockopt(file_descriptor, SOL_SOCKET, SO_ERROR, &error, &size);
            return error == 0;
        }
        // A local socket whose queue of waiting clients is full refuses at once instead.
        if (errno == EAGAIN) {
            if (timeout.count() != 0 && Clock::now() >= until) {
                close();
                throw_timed_out();
            }
            ::poll(nullptr, 0, 20);
            continue;
        }
        if (errno == EINTR) {
            close();
            throw Interrupted();
        }
        error = errno;
        return false;
    }
    return true;
}

Connection::Clock::time_point Connection::deadline() const {
    return timeout.count() == 0 ? Clock::time_point::max() : Clock::now() + timeout;
}

bool Connection::wait_for(short events, Clock::time_point until) {
    while (true) {
        int wait_ms = -1;
        if (until != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
        }
        pollfd ready{file_descriptor, events, 0};
        const int result = ::poll(&ready, 1, wait_ms);
        if (result > 0) {
            return true;
        }
        if (result == 0) {
            return false;
        }
        if (errno == EINTR) {
            throw Interrupted();
        }
        const int error = errno;
        close();
        throw ConnectionError("cannot wait for " + endpoint.describe() + ": " + errno_text(error));
    }
}

void Connection::throw_timed_out() const {
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%g", std::chrono::duration<double>(timeout).count());
    std::string message = endpoint.describe() + " did not answer within " + seconds + " s";
    if (endpoint.tcp) {
        // The TCP server serves one connection after another, motions included.
        throw TimedOut(message + "; a motion may be running over TCP");
    }
    throw TimedOut(message + "; another client may hold " + endpoint.socket_path + "; try --tcp");
}

void Connection::write_all(const std::string& bytes) {
    const auto until = deadline();
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (!wait_for(POLLOUT, until)) {
            close();
            throw_timed_out();
        }
        const ssize_t result = ::send(file_descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (result < 0) {
            const int error = errno;
            close();
            throw ConnectionError("cannot send to " + endpoint.describe() + ": " + errno_text(error));
        }
        sent += static_cast<size_t>(result);
    }
}

void Connection::read_exactly(char* destination, size_t count, Wait wait) {
    const auto until = wait == Wait::BOUNDED ? deadline() : Clock::time_point::max();
    size_t received = 0;
    while (received < count) {
        if (!wait_for(POLLIN, until)) {
            close();
            throw_timed_out();
        }
        const ssize_t result = ::read(file_descriptor, destination + received, count - received);
        if (result < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (result < 0) {
            const int error = errno;
            close();
            throw ConnectionError("cannot read from " + endpoint.describe() + ": " + errno_text(error));
        }
        if (result == 0) {
            close();
            throw ConnectionError(endpoint.describe() + " closed the connection without a reply");
        }
        received += static_cast<size_t>(result);
    }
}

std::string Connection::call(const google::protobuf::Message& request, Wait wait) {
    std::string body;
    if (!request.SerializeToString(&body)) {
        throw ConnectionError("cannot encode the request");
    }
    if (body.empty() || body.size() > korvane_client::MAX_FRAME_BODY) {
        throw ConnectionError("request of " + std::to_string(body.size()) + " bytes does not fit in one frame");
    }
    if (one_request_per_connection || file_descriptor < 0) {
        close();
        open();
    }

    write_all(korvane_client::frame_of(body));

    unsigned char length = 0;
    read_exactly(reinterpret_cast<char*>(&length), 1, wait);
    std::string response(length, '\0');
    // The rest follows the length byte at once.
    read_exactly(&response[0], length, Wait::BOUNDED);
    if (one_request_per_connection) {
        close();
    }
    return response;
}

}  // namespace korvanectl
