#pragma once

#include <string>

/// One accepted stream connection speaking the daemon's framing: a length byte, then that
/// many bytes of a serialized message, in both directions. Owns the descriptor and closes it.
class FrameConnection {
public:
    /// Largest body a length byte can announce.
    static constexpr int MAX_FRAME_BODY = 255;

    enum class ReadResult {
        REQUEST,  // a whole request body has arrived
        EMPTY,    // a length byte of 0
        CLOSED,   // the peer closed or a read failed before a whole frame arrived
    };

    explicit FrameConnection(int file_descriptor);
    ~FrameConnection();
    FrameConnection(const FrameConnection&) = delete;
    FrameConnection& operator=(const FrameConnection&) = delete;

    /// Reads one request frame into `body`.
    ReadResult read_request(std::string& body);
    /// Dispatches `body` and writes the framed response; false if the peer has gone.
    bool answer(const std::string& body);

private:
    bool read_exactly(char* destination, int count);

    int file_descriptor;
};
