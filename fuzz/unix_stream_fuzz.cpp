// Arbitrary bytes as the whole stream a local client sends on one connection, through the
// server's own read-dispatch-reply path on a socketpair. The replies must be whole frames of
// responses, exactly one per complete request frame before the stream ends, a length byte of
// 0, or a truncated frame.
//
// Everything runs on the fuzzer's thread: the stream is written and its end sent first, then
// the server serves the connection, then the replies are read. A thread or two per input, and
// waking them, cost more than the input itself on a loaded machine.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FramedConnection.h"
#include "FuzzSupport.h"
#include "Korvane.pb.h"
#include "communication/UnixSocketServer.h"

namespace {

// The replies wait in the socket until the server is done, each in a buffer of its own, so
// only this many request frames of an input are served: their replies always fit.
constexpr size_t MAX_REQUESTS = 64;

[[noreturn]] void fail(const char* what, size_t value) {
    std::fprintf(stderr, "unix_stream_fuzz: %s (%zu)\n", what, value);
    std::abort();
}

// The input up to the end of its MAX_REQUESTS-th frame: at most 64 frames of 256 bytes and a
// cut-off one, which one write puts into the socket without waiting for a reader.
std::string served_stream(const uint8_t* data, size_t size) {
    size_t position = 0;
    for (size_t frames = 0; frames < MAX_REQUESTS && position < size; ++frames) {
        position += 1 + data[position];
    }
    const size_t end = std::min(size, position + 1 + korvane_client::MAX_FRAME_BODY);
    return std::string(reinterpret_cast<const char*>(data), end);
}

std::string read_until_closed(int fd) {
    std::string received;
    char buffer[4096];
    while (true) {
        const ssize_t result = ::read(fd, buffer, sizeof(buffer));
        // libFuzzer's timeout alarm interrupts blocking calls now and then.
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return received;
        }
        received.append(buffer, static_cast<size_t>(result));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::quiet_logging();
    fuzz_support::hold_motion_claim();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        std::abort();
    }
    const std::string stream = served_stream(data, size);
    {
        korvane_client::FramedConnection client(sockets[0]);
        if (!client.send_raw(stream)) {
            std::abort();
        }
        ::shutdown(sockets[0], SHUT_WR);
        // Closes the server's end when done, as after an accept.
        UnixSocketServer::serve_connection(sockets[1]);
        const std::string replies = read_until_closed(sockets[0]);

        // What the server must have answered: every request frame before the stream ends, or
        // before a length byte of 0 ends the conversation.
        size_t expected = 0;
        for (const auto& request : korvane_client::split_frames(stream).bodies) {
            if (request.empty()) {
                break;
            }
            fuzz_support::stop_wheels_after(request);
            ++expected;
        }

        const auto answers = korvane_client::split_frames(replies);
        if (answers.incomplete_bytes != 0) {
            fail("reply stream ends inside a frame", replies.size());
        }
        size_t answered = 0;
        for (const auto& answer : answers.bodies) {
            Korvane::GenericResponse response;
            if (!response.ParseFromString(answer) || response.header().message_type().rfind("Korvane.", 0) != 0 ||
                !response.has_status()) {
                fail("reply frame is not a response", answered);
            }
            ++answered;
        }
        if (answered != expected) {
            std::fprintf(stderr, "unix_stream_fuzz: %zu requests, %zu replies\n", expected, answered);
            std::abort();
        }
    }
    fuzz_support::end_input();
    return 0;
}
