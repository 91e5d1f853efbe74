/*
 * Packs and unpacks frames made of one length byte and that many body bytes. Received data can be
 * handled three ways: measured for what is still missing, split as a whole stream, or read from a
 * descriptor in two timed steps.
 */
#include "communication/FrameCodec.h"

#include <stdexcept>

namespace transport {

std::string frame_of(const std::string& body) {
    if (body.size() > MAX_FRAME_BODY) {
        throw std::length_error("a body of " + std::to_string(body.size()) + " bytes does not fit in one frame");
    }
    std::string frame(1, static_cast<char>(body.size()));
    frame += body;
    return frame;
}

size_t frame_bytes_missing(const std::string& received) {
    if (received.empty()) {
        return 1;
    }
    // Unsigned, since a length of 200 in a signed char would read as -56. Length 5 with 3 bytes
    // received leaves 3 missing.
    const size_t frame_size = 1 + static_cast<uint8_t>(received[0]);
    return received.size() >= frame_size ? 0 : frame_size - received.size();
}

SplitStream split_frames(const std::string& stream) {
    SplitStream split;
    size_t position = 0;
    while (position < stream.size()) {
        const size_t length = static_cast<uint8_t>(stream[position]);
        // Position stays on the cut-off frame's length byte, so that byte counts as incomplete
        // too.
        if (position + 1 + length > stream.size()) {
            break;
        }
        split.bodies.push_back(stream.substr(position + 1, length));
        position += 1 + length;
    }
    split.incomplete_bytes = stream.size() - position;
    return split;
}

IoResult read_frame(int fd, std::string& body, Clock::time_point length_deadline, Clock::duration body_limit,
                    InterruptCheck interrupt) {
    body.clear();
    const IoResult length_read = read_exactly(fd, body, 1, length_deadline, interrupt);
    if (length_read != IoResult::DONE) {
        return length_read;
    }
    const size_t length = static_cast<uint8_t>(body[0]);
    body.clear();
    // The body's time starts only now, however long the length byte took.
    return read_exactly(fd, body, length, deadline_in(body_limit), interrupt);
}

}  // namespace transport
