#pragma once

#include <stdexcept>
#include <string>

#include <google/protobuf/message.h>

namespace korvanectl {

/// Where the daemon listens: its local socket, or a TCP host and port.
struct Endpoint {
    bool tcp = false;
    std::string socket_path = "/tmp/korvane";
    std::string host;
    std::string port = "9090";

    /// "HOST[:PORT]" with an optional port; a bracketed IPv6 address ("[::1]:9090") is accepted.
    static Endpoint parse_tcp(const std::string& host_and_port);
    /// The name used in messages: the socket path or "host:port".
    std::string describe() const;
};

/// Raised when the daemon cannot be reached or the exchange breaks off; the text is the
/// whole message for the user, without the program name.
class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Raised when a blocking read or write was interrupted by a signal the caller waits for.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

/// Framed request/response exchange with the daemon: one length byte, then the message.
///
/// The local socket carries any number of requests on one connection; the TCP server answers
/// one request per connection, so over TCP every call connects anew.
class Connection {
public:
    explicit Connection(Endpoint endpoint);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Sends `request` and returns the serialized response body.
    std::string call(const google::protobuf::Message& request);

    /// Connects anew for every request, even on the local socket, and lets go in between.
    void set_one_request_per_connection(bool value) { one_request_per_connection = value || endpoint.tcp; }

private:
    void open();
    void close();
    void write_all(const std::string& bytes);
    void read_exactly(char* destination, size_t count);

    Endpoint endpoint;
    int file_descriptor = -1;
    bool one_request_per_connection = false;
};

}  // namespace korvanectl
