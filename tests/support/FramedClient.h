#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <google/protobuf/message.h>

namespace korvane_test {

/// A request of type T with its header filled in, as a client builds it.
template <typename T>
T make_request() {
    T request;
    request.mutable_header()->set_message_type(T::descriptor()->full_name());
    return request;
}

/// A client connection speaking the daemon's framing (a length byte, then the message).
class FramedClient {
public:
    /// Connects to the local socket; fails the calling test if it cannot.
    static FramedClient unix_socket(const std::string& path = "/tmp/korvane");
    /// Connects to the TCP server on loopback.
    static FramedClient tcp(uint16_t port = 9090);
    /// As above, but an unconnected client instead of a test failure when nobody listens.
    static FramedClient try_unix_socket(const std::string& path = "/tmp/korvane");
    static FramedClient try_tcp(uint16_t port = 9090);

    FramedClient(FramedClient&& other) noexcept;
    FramedClient& operator=(FramedClient&& other) noexcept;
    FramedClient(const FramedClient&) = delete;
    FramedClient& operator=(const FramedClient&) = delete;
    ~FramedClient();

    bool connected() const { return fd >= 0; }

    /// Writes raw bytes as they are.
    bool send_raw(const std::string& bytes);
    /// Writes one frame: the length byte, then the body.
    bool send_frame(const std::string& body);
    /// Writes one frame holding `message`.
    bool send_message(const google::protobuf::Message& message);
    /// Reads one response frame; nullopt if the peer closed or nothing came within the time.
    std::optional<std::string> read_frame(int timeout_ms = 3000);
    /// True if the peer closes the connection (end of stream) within the time.
    bool closed_by_peer(int timeout_ms = 3000);
    void close();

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
    explicit FramedClient(int fd) : fd(fd) {}
    bool wait_readable(int timeout_ms);
    static void fail_no_response(const google::protobuf::Message& request);

    int fd = -1;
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
