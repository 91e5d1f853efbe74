#include "FramedClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace korvane_test {

FramedClient FramedClient::try_unix_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return FramedClient(-1);
    }
    return FramedClient(fd);
}

FramedClient FramedClient::try_tcp(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return FramedClient(-1);
    }
    return FramedClient(fd);
}

FramedClient FramedClient::unix_socket(const std::string& path) {
    auto client = try_unix_socket(path);
    if (!client.connected()) {
        ADD_FAILURE() << "cannot connect to " << path << ": " << std::strerror(errno);
    }
    return client;
}

FramedClient FramedClient::tcp(uint16_t port) {
    auto client = try_tcp(port);
    if (!client.connected()) {
        ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port << ": " << std::strerror(errno);
    }
    return client;
}

FramedClient::FramedClient(FramedClient&& other) noexcept : fd(other.fd) {
    other.fd = -1;
}

FramedClient& FramedClient::operator=(FramedClient&& other) noexcept {
    if (this != &other) {
        close();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

FramedClient::~FramedClient() {
    close();
}

void FramedClient::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool FramedClient::send_raw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t result = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result <= 0) {
            return false;
        }
        sent += static_cast<size_t>(result);
    }
    return true;
}

bool FramedClient::send_frame(const std::string& body) {
    return send_raw(std::string(1, static_cast<char>(body.size())) + body);
}

bool FramedClient::send_message(const google::protobuf::Message& message) {
    return send_frame(message.SerializeAsString());
}

bool FramedClient::wait_readable(int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) > 0;
}

std::optional<std::string> FramedClient::read_frame(int timeout_ms) {
    if (fd < 0 || !wait_readable(timeout_ms)) {
        return std::nullopt;
    }
    unsigned char length = 0;
    if (::recv(fd, &length, 1, 0) != 1) {
        return std::nullopt;
    }
    std::string body(length, '\0');
    size_t received = 0;
    while (received < length) {
        if (!wait_readable(timeout_ms)) {
            return std::nullopt;
        }
        const ssize_t result = ::recv(fd, &body[received], length - received, 0);
        if (result <= 0) {
            return std::nullopt;
        }
        received += static_cast<size_t>(result);
    }
    return body;
}

bool FramedClient::closed_by_peer(int timeout_ms) {
    if (fd < 0 || !wait_readable(timeout_ms)) {
        return false;
    }
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK) == 0;
}

void FramedClient::fail_no_response(const google::protobuf::Message& request) {
    ADD_FAILURE() << "no response to " << request.GetDescriptor()->full_name();
}

}  // namespace korvane_test
