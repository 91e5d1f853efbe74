#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Framing.h"
#include "communication/StreamIo.h"

/// The daemon's frames on the wire: a length byte L, then L bytes of body.
namespace transport {

using framing::MAX_FRAME_BODY;

/// The frame that carries `body`. A longer body than MAX_FRAME_BODY has no length byte that
/// could announce it: std::length_error.
std::string frame_of(const std::string& body);

/// How many bytes the frame at the start of `received` still lacks: its length byte, then
/// its body; 0 once it is whole. Bytes past its end are not counted.
size_t frame_bytes_missing(const std::string& received);

/// The frames at the start of a byte stream, as far as they are complete.
struct SplitStream {
    /// Bodies in stream order; a length byte of 0 gives an empty body.
    std::vector<std::string> bodies;
    /// Bytes after the last complete frame (a frame cut off by the end of the stream).
    size_t incomplete_bytes = 0;
};
SplitStream split_frames(const std::string& stream);

/// Reads one frame from `fd` into `body`: its length byte by `length_deadline`, then its body
/// within `body_limit` of that byte.
IoResult read_frame(int fd, std::string& body, Clock::time_point length_deadline, Clock::duration body_limit,
                    InterruptCheck interrupt = nullptr);

}  // namespace transport
