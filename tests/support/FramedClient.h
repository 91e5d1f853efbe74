#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/message.h>

#include "FramedConnection.h"

namespace korvane_test {

using korvane_client::make_request;

/// A client connection of the daemon's framing that reports to the running test.
class FramedClient : public korvane_client::FramedConnection {
public:
    /// Connects to the local socket; fails the calling test if it cannot.
    static FramedClient unix_socket(const std::string& path = "/tmp/korvane");
    /// Connects to the TCP server on loopback; fails the calling test if it cannot.
    static FramedClient tcp(uint16_t port = 9090);
    /// As above, but an unconnected client instead of a test failure when nobody listens.
    static FramedClient try_unix_socket(const std::string& path = "/tmp/korvane");
    static FramedClient try_tcp(uint16_t port = 9090);

    /// Sends `request` and parses the one response frame as Response; fails the test if none.
    template <typename Response>
    Response call(const google::protobuf::Message& request, int timeout_ms = 3000) {
        Response response;
        send_message(request);
        const auto body = read_frame(timeout_ms);
        if (!body || !response.ParseFromString(*body)) {
            fail_no_response(request);
        }
        return response;
    }

private:
    explicit FramedClient(korvane_client::FramedConnection connection)
        : korvane_client::FramedConnection(std::move(connection)) {}
    static void fail_no_response(const google::protobuf::Message& request);
};

/// Sends `request` on a new connection to the local socket and returns the response.
template <typename Response>
Response unix_call(const google::protobuf::Message& request, int timeout_ms = 3000) {
    auto client = FramedClient::unix_socket();
    return client.call<Response>(request, timeout_ms);
}

/// Sends `request` on a new TCP connection and returns the response.
template <typename Response>
Response tcp_call(const google::protobuf::Message& request, int timeout_ms = 3000) {
    auto client = FramedClient::tcp();
    return client.call<Response>(request, timeout_ms);
}

}  // namespace korvane_test
