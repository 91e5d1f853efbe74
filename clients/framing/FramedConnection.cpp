/*
 * Connects stream sockets to the daemon and moves length-prefixed frames over them, reducing the
 * transport results to a bool or an empty optional. A message is serialized, framed and then
 * written as raw bytes, so the three send methods form one chain. Connecting and writing run
 * without a deadline; the two reading methods take a timeout.
 */
#include "FramedConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "communication/StreamConnect.h"

namespace korvane_client {

namespace {

// A negative timeout becomes the longest duration there is; 3000 becomes three seconds.
transport::Clock::duration limit_of(int timeout_ms) {
    return timeout_ms < 0 ? transport::Clock::duration::max() : std::chrono::milliseconds(timeout_ms);
}

}  // namespace

FramedConnection FramedConnection::unix_socket(const std::string& path) {
    auto connected = transport::connect_unix(path, transport::NO_DEADLINE);
    errno = connected.error;
    return FramedConnection(std::move(connected.socket));
}

FramedConnection FramedConnection::tcp(const std::string& host, uint16_t port) {
    auto connected = transport::connect_tcp(host, std::to_string(port), transport::NO_DEADLINE);
    // A failed lookup carries a resolver code, not an errno value, so EHOSTUNREACH stands in for
    // it.
    errno = connected.result == transport::Connected::Result::UNRESOLVED ? EHOSTUNREACH : connected.error;
    return FramedConnection(std::move(connected.socket));
}

bool FramedConnection::send_raw(const std::string& bytes) {
    return transport::write_all(socket.get(), bytes, transport::NO_DEADLINE) == transport::IoResult::DONE;
}

bool FramedConnection::send_frame(const std::string& body) {
    return send_raw(frame_of(body));
}

bool FramedConnection::send_message(const google::protobuf::Message& message) {
    return send_frame(message.SerializeAsString());
}

std::optional<std::string> FramedConnection::read_frame(int timeout_ms) {
    std::string body;
    const auto limit = limit_of(timeout_ms);
    if (transport::read_frame(socket.get(), body, transport::deadline_in(limit), limit) != transport::IoResult::DONE) {
        return std::nullopt;
    }
    return body;
}

bool FramedConnection::closed_by_peer(int timeout_ms) {
    if (!connected() || transport::wait_ready(socket.get(), POLLIN, transport::deadline_in(limit_of(timeout_ms))) !=
                            transport::IoResult::DONE) {
        return false;
    }
    char byte;
    // Peeking leaves a waiting byte for the next read_frame; recv returns 0 here only at end of
    // stream.
    return ::recv(socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace korvane_client
