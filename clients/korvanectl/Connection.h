#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include <google/protobuf/message.h>

#include "communication/OwnedFd.h"
#include "communication/StreamIo.h"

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

/// Raised when the daemon did not accept, read or answer within the connection's timeout.
class TimedOut : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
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

    /// How long `call` waits for the answer: within the timeout, or for as long as it takes
    /// (a motion is answered only once the robot has arrived).
    enum class Wait { BOUNDED, UNTIL_ANSWERED };

    /// Sends `request` and returns the serialized response body. Connecting and sending are
    /// always bounded by the timeout.
    std::string call(const google::protobuf::Message& request, Wait wait = Wait::BOUNDED);

    /// Bounds connecting, sending and waiting for an answer; zero waits for ever.
    void set_timeout(std::chrono::milliseconds value) { timeout = value; }

    /// Connects anew for every request, even on the local socket, and lets go in between.
    void set_one_request_per_connection(bool value) { one_request_per_connection = value || endpoint.tcp; }

private:
    void open();
    /// Returns on DONE; otherwise throws what the user is told and, unless interrupted, lets the
    /// connection go. `failure` names the step that the system refused.
    void check(transport::IoResult result, const char* failure);
    transport::Clock::time_point deadline() const;
    [[noreturn]] void throw_timed_out() const;

    Endpoint endpoint;
    transport::OwnedFd socket;
    bool one_request_per_connection = false;
    std::chrono::milliseconds timeout{0};
};

}  // namespace korvanectl
