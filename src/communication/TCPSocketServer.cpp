#include "communication/TCPSocketServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include <spdlog/spdlog.h>

#include "communication/FrameConnection.h"
#include "processExit.h"

namespace {
constexpr uint16_t TCP_PORT = 9090;
constexpr int LISTEN_BACKLOG = 5;
}  // namespace

TCPSocketServer::TCPSocketServer() {
    server_thread = std::thread(&TCPSocketServer::server_loop);
    server_thread.detach();
}

TCPSocketServer::~TCPSocketServer() = default;

void TCPSocketServer::serve_connection(int client_file_descriptor) {
    FrameConnection connection(client_file_descriptor);
    std::string string_message;
    // The whole frame is due within the limit of the accept, so that a client that sends part
    // of one and holds the connection cannot keep every other TCP client waiting.
    const auto read =
        connection.read_request_by(string_message, FrameConnection::Clock::now() + FrameConnection::STALL_LIMIT);
    if (read == FrameConnection::ReadResult::TIMED_OUT) {
        spdlog::warn("Closing a TCP connection: no whole frame within 2 s of accepting it");
        return;
    }
    if (read == FrameConnection::ReadResult::CLOSED) {
        return;
    }
    if (connection.answer(string_message) == FrameConnection::AnswerResult::TIMED_OUT) {
        spdlog::warn("Closing a TCP connection: the client did not take its reply within 2 s");
    }
}

void TCPSocketServer::server_loop() {
    const int socket_file_descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket_file_descriptor < 0) {
        spdlog::error("TCP socket initialization failed!");
        processExit::end_process(1);
    }

    int opt = 1;
    const int err = ::setsockopt(socket_file_descriptor, SOL_SOCKET, SO_REUSEADDR, &opt, sizeof(opt));
    if (err != 0) {
        spdlog::error("TCP setsockopt failed! Err: {}", err);
        processExit::end_process(1);
    }

    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = INADDR_ANY;
    address.sin_port = htons(TCP_PORT);
    if (::bind(socket_file_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        spdlog::error("TCP bind failed!");
        processExit::end_process(1);
    }
    if (::listen(socket_file_descriptor, LISTEN_BACKLOG) < 0) {
        spdlog::error("TCP listen failed!");
        processExit::end_process(1);
    }

    while (true) {
        const int client_file_descriptor = ::accept(socket_file_descriptor, nullptr, nullptr);
        if (client_file_descriptor < 0) {
            spdlog::error("TCP accept failed!");
            continue;
        }
        serve_connection(client_file_descriptor);
    }
}
