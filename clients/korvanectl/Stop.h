#pragma once

#include <chrono>
#include <memory>

#include <google/protobuf/message.h>

#include "Connection.h"

namespace korvanectl {

/// How long the local socket has to show that it serves a stop before it goes over TCP: a
/// motion holds the local socket for as long as it runs, and the stop must not wait for it.
constexpr std::chrono::milliseconds LOCAL_STOP_WAIT{300};

/// The daemon's answer to a stop, and the endpoint that took it.
struct StopAnswer {
    Endpoint taken_by;
    std::unique_ptr<google::protobuf::Message> response;
};

/// Sends the stop (power 0 on all four ports). A TCP `endpoint` takes it at once; a local
/// one when a read on it is answered within LOCAL_STOP_WAIT, and `fallback` (TCP) otherwise.
/// `timeout` bounds the exchange with the endpoint that takes it; zero waits for ever.
///
/// Throws RequestFailed when the daemon refuses it, ConnectionError when no endpoint takes
/// it (the message names what each one did), Interrupted on a signal.
StopAnswer send_stop(const Endpoint& endpoint, const Endpoint& fallback, std::chrono::milliseconds timeout);

/// As above with a stop of the caller's, such as power 0 on the ports a command drove.
StopAnswer send_stop(const Endpoint& endpoint, const Endpoint& fallback, std::chrono::milliseconds timeout,
                     const google::protobuf::Message& stop);

}  // namespace korvanectl
