#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <google/protobuf/message.h>

#include "Framing.h"
#include "communication/FrameCodec.h"
#include "communication/OwnedFd.h"

namespace korvane_client {

using framing::make_request;
using framing::MAX_FRAME_BODY;
using transport::frame_of;
using transport::split_frames;
using transport::SplitStream;

/// A stream connection speaking the daemon's framing: one length byte, then the serialized
/// message. Owns its socket; an unconnected one (connect failed) reports connected() false
/// and leaves the reason in errno.
class FramedConnection {
public:
    /// Connects to a local socket.
    static FramedConnection unix_socket(const std::string& path = "/tmp/korvane");
    /// Connects over TCP; `host` is a name or an address, IPv4 or IPv6.
    static FramedConnection tcp(const std::string& host = "127.0.0.1", uint16_t port = 9090);
    /// Takes over an already connected socket, for instance one a server accepted.
    explicit FramedConnection(int file_descriptor) : socket(file_descriptor) {}

    bool connected() const { return socket.valid(); }
    int file_descriptor() const { return socket.get(); }

    /// Writes raw bytes as they are.
    bool send_raw(const std::string& bytes);
    /// Writes one frame holding `body`, in one write where the socket allows it.
    bool send_frame(const std::string& body);
    /// Writes one frame holding `message`.
    bool send_message(const google::protobuf::Message& message);
    /// Reads one frame's body; nullopt if the peer closed or nothing came within the time
    /// (a negative timeout waits for ever).
    std::optional<std::string> read_frame(int timeout_ms = 3000);
    /// True if the peer closes the connection (end of stream) within the time.
    bool closed_by_peer(int timeout_ms = 3000);
    void close() { socket.reset(); }

private:
    explicit FramedConnection(transport::OwnedFd socket) : socket(std::move(socket)) {}

    transport::OwnedFd socket;
};

}  // namespace korvane_client
