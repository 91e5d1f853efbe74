#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "Framing.h"

namespace korvane_client {

using framing::make_request;
using framing::MAX_FRAME_BODY;

/// One frame: the length byte, then `body` (at most MAX_FRAME_BODY bytes; longer is cut).
std::string frame_of(const std::string& body);

/// The frames at the start of a byte stream, as far as they are complete.
struct SplitStream {
    /// Bodies in stream order; a length byte of 0 gives an empty body.
    std::vector<std::string> bodies;
    /// Bytes after the last complete frame (a frame cut off by the end of the stream).
    size_t incomplete_bytes = 0;
};
SplitStream split_frames(const std::string& stream);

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
    explicit FramedConnection(int file_descriptor) : fd(file_descriptor) {}

    FramedConnection(FramedConnection&& other) noexcept;
    FramedConnection& operator=(FramedConnection&& other) noexcept;
    FramedConnection(const FramedConnection&) = delete;
    FramedConnection& operator=(const FramedConnection&) = delete;
    ~FramedConnection();

    bool connected() const { return fd >= 0; }
    int file_descriptor() const { return fd; }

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
    void close();

private:
    bool wait_readable(int timeout_ms);
    bool read_exactly(char* destination, size_t count, int timeout_ms);

    int fd = -1;
};

}  // namespace korvane_client
