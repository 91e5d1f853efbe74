#include "communication/FrameConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <google/protobuf/message.h>

#include "Framing.h"
#include "communication/MessageBuilder.h"
#include "communication/MessageProcessor.h"

using framing::MAX_FRAME_BODY;

FrameConnection::FrameConnection(int file_descriptor) : file_descriptor(file_descriptor) {}

FrameConnection::~FrameConnection() {
    if (file_descriptor >= 0) {
        ::close(file_descriptor);
    }
}

bool FrameConnection::wait_until_ready(Wait wait, Clock::time_point deadline) {
    pollfd entry{file_descriptor, static_cast<short>(wait == Wait::READABLE ? POLLIN : POLLOUT), 0};
    while (true) {
        int timeout_ms = -1;
        if (deadline != Clock::time_point::max()) {
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (remaining.count() <= 0) {
                return false;
            }
            timeout_ms = static_cast<int>(remaining.count());
        }
        const int ready = ::poll(&entry, 1, timeout_ms);
        if (ready > 0) {
            // A hang-up or error is "ready" too: the read or send that follows reports it.
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return true;
        }
    }
}

FrameConnection::ReadResult FrameConnection::read_exactly(char* destination, int count, Clock::time_point deadline,
                                                          bool wait_first) {
    int received = 0;
    bool wait = wait_first;
    while (received < count) {
        if (wait && !wait_until_ready(Wait::READABLE, deadline)) {
            return ReadResult::TIMED_OUT;
        }
        wait = true;
        const ssize_t bytes_received = ::recv(file_descriptor, destination + received, count - received, MSG_DONTWAIT);
        if (bytes_received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (bytes_received <= 0) {
            return ReadResult::CLOSED;
        }
        received += static_cast<int>(bytes_received);
    }
    return ReadResult::REQUEST;
}

FrameConnection::ReadResult FrameConnection::read_body(std::string& body, uint8_t size, Clock::time_point deadline) {
    if (size == 0) {
        body.clear();
        return ReadResult::EMPTY;
    }
    // The buffer holds the largest body a length byte can announce, so no length is ever
    // read past its end.
    char read_buffer[MAX_FRAME_BODY];
    // A client writes a frame whole: the body is there with its length byte, and the read
    // needs no wait before it.
    const ReadResult result = read_exactly(read_buffer, size, deadline, false);
    if (result == ReadResult::REQUEST) {
        body.assign(read_buffer, size);
    }
    return result;
}

FrameConnection::ReadResult FrameConnection::read_request(std::string& body) {
    uint8_t message_size = 0;
    const ReadResult result = read_exactly(reinterpret_cast<char*>(&message_size), 1, Clock::time_point::max(), true);
    if (result != ReadResult::REQUEST) {
        return result;
    }
    return read_body(body, message_size, Clock::now() + STALL_LIMIT);
}

FrameConnection::ReadResult FrameConnection::read_arrived(std::string& received, std::string& body) {
    char read_buffer[1 + MAX_FRAME_BODY];
    while (true) {
        // Never past the frame's end: what follows it is not this request.
        const size_t frame_size = received.empty() ? 1 : 1 + static_cast<uint8_t>(received[0]);
        if (received.size() == frame_size && frame_size > 1) {
            body.assign(received, 1, std::string::npos);
            return ReadResult::REQUEST;
        }
        if (received.size() == frame_size) {
            body.clear();
            return ReadResult::EMPTY;
        }
        const ssize_t bytes_received = ::recv(file_descriptor, read_buffer, frame_size - received.size(), MSG_DONTWAIT);
        if (bytes_received < 0 && errno == EINTR) {
            continue;
        }
        if (bytes_received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return ReadResult::INCOMPLETE;
        }
        if (bytes_received <= 0) {
            return ReadResult::CLOSED;
        }
        received.append(read_buffer, static_cast<size_t>(bytes_received));
    }
}

FrameConnection::AnswerResult FrameConnection::answer(const std::string& body) {
    std::unique_ptr<google::protobuf::Message> response(MessageProcessor::process_message(body));
    if (response->ByteSizeLong() > MAX_FRAME_BODY) {
        // A length byte cannot announce it; say so rather than send a cut-off message.
        response.reset(MessageBuilder::generic_response(false, "Response too large for one frame"));
    }

    const uint8_t response_size = static_cast<uint8_t>(response->ByteSizeLong());
    char write_buffer[1 + MAX_FRAME_BODY];
    write_buffer[0] = static_cast<char>(response_size);
    response->SerializeToArray(write_buffer + 1, static_cast<int>(MAX_FRAME_BODY));

    // One write of length byte and body; MSG_NOSIGNAL so that a peer that has gone costs this
    // connection only, never the process.
    const auto deadline = Clock::now() + STALL_LIMIT;
    const int total = 1 + response_size;
    int sent = 0;
    while (sent < total) {
        const ssize_t result = ::send(file_descriptor, write_buffer + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_until_ready(Wait::WRITABLE, deadline)) {
                return AnswerResult::TIMED_OUT;
            }
            continue;
        }
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return AnswerResult::GONE;
        }
        sent += static_cast<int>(result);
    }
    return AnswerResult::SENT;
}
