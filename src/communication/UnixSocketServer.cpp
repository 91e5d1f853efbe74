#include "communication/UnixSocketServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "communication/FrameConnection.h"
#include "processExit.h"

namespace {
constexpr const char* SOCKET_PATH = "/tmp/korvane";
constexpr int LISTEN_BACKLOG = 1;
}  // namespace

UnixSocketServer::UnixSocketServer() {
    server_thread = std::thread(&UnixSocketServer::server_loop);
    server_thread.detach();
}

UnixSocketServer::~UnixSocketServer() = default;

void UnixSocketServer::serve_connection(int client_file_descriptor) {
    FrameConnection connection(client_file_descriptor);
    std::string string_message;
    while (connection.read_request(string_message) == FrameConnection::ReadResult::REQUEST) {
        if (!connection.answer(string_message)) {
            return;
        }
    }
}

void UnixSocketServer::server_loop() {
    const int socket_file_descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    std::remove(SOCKET_PATH);

    sockaddr_un socket_address;
    std::memset(&socket_address, 0, sizeof(socket_address));
    socket_address.sun_family = AF_UNIX;
    std::strncpy(socket_address.sun_path, SOCKET_PATH, sizeof(socket_address.sun_path) - 1);

    // Every local user may connect (mode 0777). The mode is given at creation through the
    // umask rather than by a later chmod of the path, which in a world-writable /tmp could be
    // swapped for a link to another file between the bind and the chmod.
    const mode_t previous_umask = ::umask(0);
    const int bind_result =
        ::bind(socket_file_descriptor, reinterpret_cast<sockaddr*>(&socket_address), sizeof(socket_address));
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
