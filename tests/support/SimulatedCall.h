#pragma once

#include <chrono>

#include <google/protobuf/message.h>

#include "FramedClient.h"
#include "Korvane.pb.h"
#include "VirtualClock.h"

namespace korvane_test {

/// A request whose answer needs simulated time to pass (a motion), sent from the test's
/// thread on the virtual clock. The daemon has taken it up when the constructor returns, so
/// no time passes before it starts; and the answer is seen at the very step in which it was
/// written, so when a motion ends can be judged to the step.
class SimulatedCall {
public:
    SimulatedCall(FramedClient client, const google::protobuf::Message& request);

    /// Sleeps `step` of simulated time, then says whether the answer has been written.
    bool answered_after(std::chrono::milliseconds step);
    /// Sleeps 5 ms at a time until the answer has been written; returns it (a test failure
    /// and an empty response if none came).
    Korvane::GenericResponse finish();

private:
    FramedClient client;
    sim::VirtualClock::WorkInProgress work;
};

/// Sends `request` on the local socket / over TCP and waits for its answer on simulated time.
Korvane::GenericResponse unix_motion(const google::protobuf::Message& request);
Korvane::GenericResponse tcp_motion(const google::protobuf::Message& request);

}  // namespace korvane_test
