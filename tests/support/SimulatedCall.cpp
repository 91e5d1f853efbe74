#include "SimulatedCall.h"

#include <gtest/gtest.h>

#include "SimulatedTime.h"

namespace korvane_test {

namespace {
// Real time for the daemon's server to read a request that is already on its socket: only a
// daemon that never reads it takes that long.
constexpr auto TAKE_UP_LIMIT = std::chrono::seconds(60);

sim::VirtualClock::WorkInProgress sent(FramedClient& client, const google::protobuf::Message& request) {
    auto& clock = use_virtual_clock();
    const auto taken_before = clock.work_taken_up();
    if (!client.send_message(request)) {
        ADD_FAILURE() << "cannot send " << request.GetDescriptor()->full_name();
    }
    sim::VirtualClock::WorkInProgress work(clock, request.SerializeAsString(), taken_before, TAKE_UP_LIMIT);
    if (!work.taken()) {
        ADD_FAILURE() << "the daemon did not take up " << request.GetDescriptor()->full_name() << " within 60 s";
    }
    return work;
}
}  // namespace

SimulatedCall::SimulatedCall(FramedClient client, const google::protobuf::Message& request)
    : client(std::move(client)), work(sent(this->client, request)) {}

bool SimulatedCall::answered_after(std::chrono::milliseconds step) {
    use_virtual_clock().sleep_for(step);
    return work.ended() || !work.taken();
}

Korvane::GenericResponse SimulatedCall::finish() {
    while (!answered_after(std::chrono::milliseconds(5))) {
    }
    Korvane::GenericResponse response;
    // Written before the work ended; only a daemon that closed without answering sends none.
    const auto body = client.read_frame(static_cast<int>(std::chrono::milliseconds(TAKE_UP_LIMIT).count()));
    if (!body || !response.ParseFromString(*body)) {
        ADD_FAILURE() << "no answer to a request the daemon took up";
    }
    // The local server serves one connection at a time, until its client closes it.
    client.close();
    return response;
}

Korvane::GenericResponse unix_motion(const google::protobuf::Message& request) {
    return SimulatedCall(FramedClient::unix_socket(), request).finish();
}

Korvane::GenericResponse tcp_motion(const google::protobuf::Message& request) {
    return SimulatedCall(FramedClient::tcp(), request).finish();
}

}  // namespace korvane_test
