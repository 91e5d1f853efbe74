#include "communication/FrameConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <google/protobuf/message.h>

#include "communication/MessageBuilder.h"
#include "communication/MessageProcessor.h"

FrameConnection::FrameConnection(int file_descriptor) : file_descriptor(file_descriptor) {}

FrameConnection::~FrameConnection() {
    if (file_descriptor >= 0) {
        ::close(file_descriptor);
    }
}

bool FrameConnection::read_exactly(char* destination, int count) {
    int received = 0;
    while (received < count) {
        const ssize_t bytes_received = ::read(file_descriptor, destination + received, count - received);
        if (bytes_received < 0 && errno == EINTR) {
            continue;
        }
        if (bytes_received <= 0) {
            return false;
        }
        received += static_cast<int>(bytes_received);
    }
    return true;
}

FrameConnection::ReadResult FrameConnection::read_request(std::string& body) {
    // The buffer holds the largest body a length byte can announce, so no length is ever
    // read past its end.
    char read_buffer[MAX_FRAME_BODY];
    uint8_t message_size = 0;
    if (!read_exactly(reinterpret_cast<char*>(&message_size), 1)) {
        return ReadResult::CLOSED;
    }
    if (message_size == 0) {
        body.clear();
        return ReadResult::EMPTY;
    }
    if (!read_exactly(read_buffer, message_size)) {
        return ReadResult::CLOSED;
    }
    body.assign(read_buffer, message_size);
    return ReadResult::REQUEST;
}

bool FrameConnection::answer(const std::string& body) {
    std::unique_ptr<google::protobuf::Message> response(MessageProcessor::process_message(body));
    if (response->ByteSizeLong() > static_cast<size_t>(MAX_FRAME_BODY)) {
        // A length byte cannot announce it; say so rather than send a cut-off message.
        response.reset(MessageBuilder::generic_response(false, "Response too large for one frame"));
    }

    const uint8_t response_size = static_cast<uint8_t>(response->ByteSizeLong());
    char write_buffer[1 + MAX_FRAME_BODY];
    write_buffer[0] = static_cast<char>(response_size);
    response->SerializeToArray(write_buffer + 1, MAX_FRAME_BODY);

    // One write of length byte and body; MSG_NOSIGNAL so that a peer that has gone costs this
    // connection only, never the process.
    const int total = 1 + response_size;
    int sent = 0;
    while (sent < total) {
        const ssize_t result = ::send(file_descriptor, write_buffer + sent, total - sent, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return false;
        }
        sent += static_cast<int>(result);
    }
    return true;
}
