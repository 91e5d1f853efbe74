#include "Connection.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvanectl {

namespace {

// The length byte can announce no more than this.
constexpr size_t MAX_FRAME_BODY = 255;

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
    if (!endpoint.tcp) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (endpoint.socket_path.size() >= sizeof(address.sun_path)) {
            throw ConnectionError("cannot connect to " + endpoint.socket_path + ": path too long");
        }
        std::strncpy(address.sun_path, endpoint.socket_path.c_str(), sizeof(address.sun_path) - 1);
        file_descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (file_descriptor < 0) {
            throw ConnectionError("cannot create a socket: " + errno_text(errno));
        }
        if (::connect(file_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
            const int error = errno;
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
    // Try every address the name has, as a browser would; report the last failure.
    int last_error = 0;
    for (addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
        file_descriptor = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC,
                                   candidate->ai_protocol);
        if (file_descriptor < 0) {
            last_error = errno;
            continue;
        }
        if (::connect(file_descriptor, candidate->ai_addr, candidate->ai_addrlen) == 0) {
            break;
        }
        last_error = errno;
        close();
    }
    ::freeaddrinfo(found);
    if (file_descriptor < 0) {
        throw ConnectionError("cannot connect to " + endpoint.describe() + ": " + errno_text(last_error));
    }
}

void Connection::write_all(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t result = ::send(file_descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) {
            throw Interrupted();
        }
        if (result < 0) {
            const int error = errno;
            close();
            throw ConnectionError("cannot send to " + endpoint.describe() + ": " + errno_text(error));
        }
        sent += static_cast<size_t>(result);
    }
}

void Connection::read_exactly(char* destination, size_t count) {
    size_t received = 0;
    while (received < count) {
        const ssize_t result = ::read(file_descriptor, destination + received, count - received);
        if (result < 0 && errno == EINTR) {
            throw Interrupted();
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

std::string Connection::call(const google::protobuf::Message& request) {
    std::string body;
    if (!request.SerializeToString(&body)) {
        throw ConnectionError("cannot encode the request");
    }
    if (body.empty() || body.size() > MAX_FRAME_BODY) {
        throw ConnectionError("request of " + std::to_string(body.size()) + " bytes does not fit in one frame");
    }
    if (one_request_per_connection || file_descriptor < 0) {
        close();
        open();
    }

    write_all(std::string(1, static_cast<char>(body.size())) + body);

    unsigned char length = 0;
    read_exactly(reinterpret_cast<char*>(&length), 1);
    std::string response(length, '\0');
    read_exactly(&response[0], length);
    if (one_request_per_connection) {
        close();
    }
    return response;
}

}  // namespace korvanectl
