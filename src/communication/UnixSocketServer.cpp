#include "communication/UnixSocketServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <spdlog/spdlog.h>

#include "communication/FrameConnection.h"
#include "processExit.h"

namespace {
constexpr const char* SOCKET_PATH = "/tmp/korvane";
constexpr int LISTEN_BACKLOG = 1;

sockaddr_un socket_address() {
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, SOCKET_PATH, sizeof(address.sun_path) - 1);
    return address;
}

}  // namespace

UnixSocketServer::UnixSocketServer() {
    server_thread = std::thread(&UnixSocketServer::server_loop);
    server_thread.detach();
}

UnixSocketServer::~UnixSocketServer() = default;

// A server busy with a client still counts: its full queue answers EAGAIN. A path left by a
// process that has gone refuses the connection.
bool UnixSocketServer::another_instance_serves() {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const sockaddr_un address = socket_address();
    const int result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const bool served = result == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(probe);
    return served;
}

void UnixSocketServer::serve_connection(int client_file_descriptor) {
    FrameConnection connection(client_file_descriptor);
    std::string string_message;
    while (true) {
        // No limit between whole frames: a client may keep its connection idle.
        const auto read = connection.read_request(string_message);
        if (read == FrameConnection::ReadResult::TIMED_OUT) {
            spdlog::warn("Closing the local connection: a frame was not complete within 2 s");
            return;
        }
        if (read != FrameConnection::ReadResult::REQUEST) {
            return;
        }
        const auto answered = connection.answer(string_message);
        if (answered == FrameConnection::AnswerResult::TIMED_OUT) {
            spdlog::warn("Closing the local connection: the client did not take its reply within 2 s");
            return;
        }
        if (answered != FrameConnection::AnswerResult::SENT) {
            return;
        }
    }
}

void UnixSocketServer::server_loop() {
    const int socket_file_descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    std::remove(SOCKET_PATH);

    const sockaddr_un address = socket_address();

    // Every local user may connect (mode 0777). The mode is given at creation through the
    // umask rather than by a later chmod of the path, which in a world-writable /tmp could be
    // swapped for a link to another file between the bind and the chmod.
    const mode_t previous_umask = ::umask(0);
    const int bind_result =
        ::bind(socket_file_descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::umask(previous_umask);
    if (bind_result == -1) {
        processExit::end_process(-1);
    }
    if (::listen(socket_file_descriptor, LISTEN_BACKLOG) == -1) {
        processExit::end_process(-2);
    }

    while (true) {
        const int client_file_descriptor = ::accept(socket_file_descriptor, nullptr, nullptr);
        if (client_file_descriptor < 0) {
            continue;
        }
        serve_connection(client_file_descriptor);
    }
}
