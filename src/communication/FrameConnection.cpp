#include "communication/FrameConnection.h"

#include <memory>

#include <google/protobuf/message.h>

#include "communication/FrameCodec.h"
#include "communication/MessageBuilder.h"
#include "communication/MessageProcessor.h"
#include "platform/clock.h"

using transport::IoResult;

FrameConnection::FrameConnection(int file_descriptor) : socket(file_descriptor) {}

FrameConnection::ReadResult FrameConnection::read_request(std::string& body) {
    // No limit before the length byte: a client may keep its connection idle between frames.
    const IoResult result = transport::read_frame(socket.get(), body, transport::NO_DEADLINE, STALL_LIMIT);
    if (result == IoResult::TIMED_OUT) {
        return ReadResult::TIMED_OUT;
    }
    if (result != IoResult::DONE) {
        return ReadResult::CLOSED;
    }
    return body.empty() ? ReadResult::EMPTY : ReadResult::REQUEST;
}

FrameConnection::ReadResult FrameConnection::read_arrived(std::string& received, std::string& body) {
    // Never past the frame's end: what follows it is not this request.
    size_t missing = transport::frame_bytes_missing(received);
    while (missing != 0) {
        const IoResult result = transport::read_exactly(socket.get(), received, missing, transport::NO_WAIT);
        if (result == IoResult::TIMED_OUT) {
            return ReadResult::INCOMPLETE;
        }
        if (result != IoResult::DONE) {
            return ReadResult::CLOSED;
        }
        missing = transport::frame_bytes_missing(received);
    }
    body.assign(received, 1, std::string::npos);
    return body.empty() ? ReadResult::EMPTY : ReadResult::REQUEST;
}

FrameConnection::AnswerResult FrameConnection::answer(const std::string& body) {
    // Until the answer is written: a clock that a test drives holds time for a request that
    // does not wait on it.
    const platform::Clock::Work answering(platform::clock(), body);
    std::unique_ptr<google::protobuf::Message> response(MessageProcessor::process_message(body));
    if (response->ByteSizeLong() > transport::MAX_FRAME_BODY) {
        // A length byte cannot announce it; say so rather than send a cut-off message.
        response.reset(MessageBuilder::generic_response(false, "Response too large for one frame"));
    }
    // One write of length byte and body.
    const IoResult result = transport::write_all(socket.get(), transport::frame_of(response->SerializeAsString()),
                                                 transport::deadline_in(STALL_LIMIT));
    if (result == IoResult::TIMED_OUT) {
        return AnswerResult::TIMED_OUT;
    }
    return result == IoResult::DONE ? AnswerResult::SENT : AnswerResult::GONE;
}
