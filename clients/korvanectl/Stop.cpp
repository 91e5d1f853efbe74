/*
 * Delivers a stop over the endpoint given and, if that is a local socket that is busy or
 * unreachable, over the fallback. A cheap read first shows whether the local socket is being
 * served; only then does the stop follow on it. The answer names the endpoint that took the stop.
 */
#include "Stop.h"

#include <algorithm>

#include "Commands.h"
#include "Output.h"

namespace korvanectl {

namespace {

std::unique_ptr<google::protobuf::Message> exchange(Connection& connection, const Command& command,
                                                    const google::protobuf::Message& request) {
    return decode_response(connection.call(request), command.response_type());
}

std::unique_ptr<google::protobuf::Message> stop_over(Connection& connection, const google::protobuf::Message& stop) {
    return exchange(connection, *find_command("stop"), stop);
}

}  // namespace

StopAnswer send_stop(const Endpoint& endpoint, const Endpoint& fallback, std::chrono::milliseconds timeout) {
    return send_stop(endpoint, fallback, timeout, *stop_request());
}

StopAnswer send_stop(const Endpoint& endpoint, const Endpoint& fallback, std::chrono::milliseconds timeout,
                     const google::protobuf::Message& stop) {
    // A TCP endpoint is used directly, with neither probe nor fallback.
    if (endpoint.tcp) {
        Connection connection(endpoint);
        connection.set_timeout(timeout);
        return {endpoint, stop_over(connection, stop)};
    }

    std::string local_failure;
    try {
        Connection local(endpoint);
        // Zero means no limit, so std::min alone would pick it and let the probe wait for ever. A
        // timeout of 0 or 5000 ms gives 300 here, and one of 100 gives 100.
        local.set_timeout(timeout.count() == 0 ? LOCAL_STOP_WAIT : std::min(timeout, LOCAL_STOP_WAIT));
        // A connection queued behind a motion is taken once the motion is over; what waits in
        // it then is a harmless read, not a stop that would cut short whatever comes next.
        const Command& probe = *find_command("odometry");
        exchange(local, probe, *probe.build_request({}));
        // The short limit was for the probe; the stop itself gets the caller's timeout.
        local.set_timeout(timeout);
        return {endpoint, stop_over(local, stop)};
    } catch (const TimedOut&) {
        // The try covers the stop as well as the probe, so a stop that times out here is sent
        // again over TCP. RequestFailed is not caught: a refusal goes to the caller without trying
        // the fallback.
        local_failure = endpoint.describe() + " is busy with another client";
    } catch (const ConnectionError& error) {
        local_failure = error.what();
    }

    try {
        Connection tcp(fallback);
        tcp.set_timeout(timeout);
        return {fallback, stop_over(tcp, stop)};
    } catch (const ConnectionError& error) {
        // Joins both reasons, since the caller would otherwise see only why TCP failed.
        throw ConnectionError("cannot stop: " + local_failure + "; " + error.what());
    }
}

}  // namespace korvanectl
