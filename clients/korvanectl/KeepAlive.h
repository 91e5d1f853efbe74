#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Connection.h"

namespace korvanectl {

/// Sends health updates to the daemon from a thread of its own for as long as it lives, so
/// that the watchdog leaves a running motion alone; once it is gone, the watchdog stops the
/// robot.
class KeepAlive {
public:
    /// Sends the first update before it returns, so that an unreachable daemon shows at once
    /// (as ConnectionError). Interrupt signals stay with the calling thread.
    KeepAlive(const Endpoint& endpoint, std::chrono::milliseconds timeout, std::chrono::milliseconds period);
    ~KeepAlive();
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

    /// The first failed update since the start, or "".
    std::string failure();

private:
    void loop();
    void send_update();

    Connection connection;
    std::chrono::milliseconds period;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::string first_failure;
    std::thread thread;
};

}  // namespace korvanectl
