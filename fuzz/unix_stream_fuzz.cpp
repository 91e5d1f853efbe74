// Arbitrary bytes as the whole stream a local client sends on one connection, through the
// server's own read-dispatch-reply path on a socketpair. The replies must be whole frames of
// responses, exactly one per complete request frame before the stream ends, a length byte of
// 0, or a truncated frame.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "FramedConnection.h"
#include "FuzzSupport.h"
#include "Korvane.pb.h"
#include "communication/UnixSocketServer.h"

namespace {

[[noreturn]] void fail(const char* what, size_t value) {
    std::fprintf(stderr, "unix_stream_fuzz: %s (%zu)\n", what, value);
    std::abort();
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
    const int client = sockets[0];
    std::thread server([fd = sockets[1]] { UnixSocketServer::serve_connection(fd); });

    // The client writes from a thread of its own, so a server blocked on a full reply buffer
    // and a client blocked on a full request buffer can never wait for each other. The server
    // may stop reading early, which only fails the send.
    std::thread writer([client, data, size] {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t result = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
            if (result < 0 && errno == EINTR) {
                continue;
            }
            if (result <= 0) {
                break;
            }
            sent += static_cast<size_t>(result);
        }
        ::shutdown(client, SHUT_WR);
    });

    std::string replies;
    char buffer[4096];
    while (true) {
        const ssize_t result = ::read(client, buffer, sizeof(buffer));
        // libFuzzer's timeout alarm interrupts blocking calls now and then.
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            break;
        }
        replies.append(buffer, static_cast<size_t>(result));
    }
    writer.join();
    server.join();
    ::close(client);

    // What the server must have answered: every request frame before the stream ends, or
    // before a length byte of 0 ends the conversation.
    const std::string stream(reinterpret_cast<const char*>(data), size);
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
    return 0;
}
