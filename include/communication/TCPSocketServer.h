#pragma once

#include <thread>

/// Serves framed requests on TCP port 9090 of every interface, one request per connection,
/// on a detached thread of its own.
class TCPSocketServer {
public:
    /// Starts the server thread and returns at once; the socket is set up on that thread.
    TCPSocketServer();
    ~TCPSocketServer();

    /// Answers the one request of an accepted connection (a length byte of 0 is an empty
    /// request), then closes it; takes ownership of the descriptor.
    static void serve_connection(int client_file_descriptor);

private:
    static void server_loop();

    std::thread server_thread;
};
