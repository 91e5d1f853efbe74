#pragma once

#include <string>
#include <vector>

#include "HeldClock.h"

namespace sim {

/// What korvane_simctl asks of a running simulated daemon, served on a Unix socket of its own
/// (KORVANE_SIM_CONTROL) by a thread of its own, on real time: one request line per
/// connection, answered by three lines: "ok" or "refused", the answer as JSON, the answer as
/// text. See docs/SIMULATION.md for the commands.
class ControlServer {
public:
    /// The answer to one request.
    struct Reply {
        bool ok = true;
        std::string json;
        std::string text;
    };

    /// The board is looked up at each request: the clock is made before it.
    explicit ControlServer(HeldClock& clock);

    /// Binds `path` (replacing a socket left there) and serves it from now on, on a detached
    /// thread, for the rest of the process. Throws std::runtime_error when it cannot bind.
    void serve(const std::string& path);

    /// Carries out one request, its words as korvane_simctl's command line has them.
    Reply handle(const std::vector<std::string>& words);

private:
    void serve_connections(int listening_fd);
    std::string truth_json();
    static std::string world_json();

    HeldClock& clock;
};

}  // namespace sim
