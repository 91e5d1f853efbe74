#pragma once

#include <thread>

/// Serves framed requests on the Unix-domain stream socket "/tmp/korvane", one client at a
/// time, any number of requests per connection, on a detached thread of its own.
class UnixSocketServer {
public:
    /// Starts the server thread and returns at once; the socket is set up on that thread.
    UnixSocketServer();
    ~UnixSocketServer();

    /// Whether a server already listens on "/tmp/korvane", as another instance of the daemon
    /// would; a socket file left by a process that has gone does not count.
    static bool another_instance_serves();

    /// Serves one accepted connection until the peer closes, a read fails or a length byte
    /// of 0 arrives; takes ownership of the descriptor.
    static void serve_connection(int client_file_descriptor);

private:
    static void server_loop();

    std::thread server_thread;
};
