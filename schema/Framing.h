#pragma once

#include <cstddef>

/// What both ends of a connection agree on beside the messages themselves: every request and
/// every response is one frame, a length byte L, then L bytes of one serialized message whose
/// header names its type.
namespace framing {

/// The largest body one frame can carry: its length byte announces 0 to 255.
constexpr size_t MAX_FRAME_BODY = 255;

/// A request of type `Request` with its header filled in, as every client builds it.
template <typename Request>
Request make_request() {
    Request request;
    request.mutable_header()->set_message_type(Request::descriptor()->full_name());
    return request;
}

}  // namespace framing
