/*
 * Opens framed connections to the daemon and records a gtest failure when one cannot be made or a
 * call gets no answer.
 */
#include "FramedClient.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace korvane_test {

FramedClient FramedClient::try_unix_socket(const std::string& path) {
    return FramedClient(korvane_client::FramedConnection::unix_socket(path));
}

FramedClient FramedClient::try_tcp(uint16_t port) {
    return FramedClient(korvane_client::FramedConnection::tcp("127.0.0.1", port));
}

FramedClient FramedClient::unix_socket(const std::string& path) {
    auto client = try_unix_socket(path);
    // The failure is nonfatal: the caller still gets the unconnected client and the test goes on.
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

// Also reached when a frame came but did not parse as the expected type.
void FramedClient::fail_no_response(const google::protobuf::Message& request) {
    ADD_FAILURE() << "no response to " << request.GetDescriptor()->full_name();
}

}  // namespace korvane_test
