#include "FramedConnection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane_client {

std::string frame_of(const std::string& body) {
    const size_t length = std::min(body.size(), MAX_FRAME_BODY);
    std::string frame(1, static_cast<char>(length));
    frame.append(body, 0, length);
    return frame;
}

SplitStream split_frames(const std::string& stream) {
    SplitStream split;
    size_t position = 0;
    while (position < stream.size()) {
        const size_t length = static_cast<uint8_t>(stream[position]);
        if (position + 1 + length > stream.size()) {
            break;
        }
        split.bodies.push_back(stream.substr(position + 1, length));
        position += 1 + length;
    }
    split.incomplete_bytes = stream.size() - position;
    return split;
}

FramedConnection FramedConnection::unix_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return FramedConnection(-1);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return FramedConnection(-1);
    }
    return FramedConnection(fd);
}

FramedConnection FramedConnection::tcp(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0) {
        errno = EHOSTUNREACH;
        return FramedConnection(-1);
    }
    int connected_fd = -1;
    int error = ECONNREFUSED;
    for (const addrinfo* address = addresses; address != nullptr && connected_fd < 0; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
            connected_fd = fd;
        } else {
            error = errno;
            ::close(fd);
        }
    }
    ::freeaddrinfo(addresses);
    errno = error;
    return FramedConnection(connected_fd);
}

FramedConnection::FramedConnection(FramedConnection&& other) noexcept : fd(other.fd) {
    other.fd = -1;
}

FramedConnection& FramedConnection::operator=(FramedConnection&& other) noexcept {
    if (this != &other) {
        close();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

FramedConnection::~FramedConnection() {
    close();
}

void FramedConnection::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool FramedConnection::send_raw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a peer that has gone fails this call instead of killing the process.
        const ssize_t result = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return false;
        }
        sent += static_cast<size_t>(result);
    }
    return true;
}

bool FramedConnection::send_frame(const std::string& body) {
    return send_raw(frame_of(body));
}

bool FramedConnection::send_message(const google::protobuf::Message& message) {
    return send_frame(message.SerializeAsString());
}

bool FramedConnection::wait_readable(int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    int result;
    do {
        result = ::poll(&entry, 1, timeout_ms);
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

bool FramedConnection::read_exactly(char* destination, size_t count, int timeout_ms) {
    size_t received = 0;
    while (received < count) {
        if (!wait_readable(timeout_ms)) {
            return false;
        }
        const ssize_t result = ::recv(fd, destination + received, count - received, 0);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return false;
        }
        received += static_cast<size_t>(result);
    }
    return true;
}

std::optional<std::string> FramedConnection::read_frame(int timeout_ms) {
    if (fd < 0) {
        return std::nullopt;
    }
    char length = 0;
    if (!read_exactly(&length, 1, timeout_ms)) {
        return std::nullopt;
    }
    std::string body(static_cast<uint8_t>(length), '\0');
    if (!read_exactly(&body[0], body.size(), timeout_ms)) {
        return std::nullopt;
    }
    return body;
}

bool FramedConnection::closed_by_peer(int timeout_ms) {
    if (fd < 0 || !wait_readable(timeout_ms)) {
        return false;
    }
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK) == 0;
}

}  // namespace korvane_client
