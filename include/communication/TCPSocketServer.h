#pragma once

#include <thread>

/// Serves framed requests on TCP port 9090 of every interface, one request per connection.
/// Its detached thread accepts the connections and collects their frames, each due whole
/// within 2 s of the accept; a whole request is then dispatched and answered on one of
/// WORKER_COUNT worker threads. So a motion holds only its own connection, and a client that
/// stalls inside its frame holds no worker.
class TCPSocketServer {
public:
    /// Requests dispatched at once; a further whole request waits for a free worker, and
    /// meanwhile new connections wait in the listen backlog.
    static constexpr int WORKER_COUNT = 16;
    /// Connections whose frame is still arriving; past that, new ones wait in the backlog.
    static constexpr int MOST_CONNECTIONS_READING = 256;

    /// Starts the server thread and returns at once; the socket and the workers are set up on
    /// that thread.
    TCPSocketServer();
    ~TCPSocketServer();

    /// Whether a server listens on port 9090 of the loopback interface, as a running daemon
    /// does; one that lets the connection wait (its backlog full) counts too.
    static bool another_instance_serves();

private:
    static void server_loop();

    std::thread server_thread;
};
