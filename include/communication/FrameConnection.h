#pragma once

#include <chrono>
#include <string>

/// One accepted stream connection speaking the daemon's framing: a length byte, then that
/// many bytes of a serialized message, in both directions. Owns the descriptor and closes it.
///
/// A peer that stalls costs a bounded time: a frame that has begun must be complete, and a
/// reply must be taken, within STALL_LIMIT; otherwise the connection is given up so that the
/// next client is served.
class FrameConnection {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds STALL_LIMIT{2};

    enum class ReadResult {
        REQUEST,     // a whole request body has arrived
        EMPTY,       // a length byte of 0
        CLOSED,      // the peer closed or a read failed before a whole frame arrived
        TIMED_OUT,   // the frame was not complete in time
        INCOMPLETE,  // part of the frame has not arrived yet
    };

    enum class AnswerResult {
        SENT,
        GONE,       // the peer has gone
        TIMED_OUT,  // the peer did not take the reply in time
    };

    explicit FrameConnection(int file_descriptor);
    ~FrameConnection();
    FrameConnection(const FrameConnection&) = delete;
    FrameConnection& operator=(const FrameConnection&) = delete;

    /// Reads one request frame into `body`, waiting for its length byte as long as it takes;
    /// the rest must follow within STALL_LIMIT.
    ReadResult read_request(std::string& body);
    /// Without waiting, reads what has arrived of one request frame, length byte included, and
    /// adds it to `received`, which keeps the bytes between calls. Once the frame is whole,
    /// `body` gets it and the result is REQUEST or EMPTY; until then it is INCOMPLETE.
    ReadResult read_arrived(std::string& received, std::string& body);
    /// The descriptor, for one poll over many connections; the connection still owns it.
    int descriptor() const { return file_descriptor; }
    /// Dispatches `body` and writes the framed response, which the peer must take within
    /// STALL_LIMIT.
    AnswerResult answer(const std::string& body);

private:
    enum class Wait { READABLE, WRITABLE };
    // False if the descriptor is not ready by `deadline` (Clock::time_point::max() waits for
    // ever).
    bool wait_until_ready(Wait wait, Clock::time_point deadline);
    /// Reads `count` bytes, waiting for them until `deadline`; with `wait_first` false it
    /// tries the read before it waits, for bytes that are most likely there already.
    ReadResult read_exactly(char* destination, int count, Clock::time_point deadline, bool wait_first);
    ReadResult read_body(std::string& body, uint8_t size, Clock::time_point deadline);

    int file_descriptor;
};
