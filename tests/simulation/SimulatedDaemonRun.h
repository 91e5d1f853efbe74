#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace sim_test {

struct DaemonResult {
    int exit_status = -1;
    std::string output;  // standard output and error
};

/// Runs korvane_sim with `environment` ("NAME=value ...") until it ends by itself; give it
/// KORVANE_SIM_LIFETIME_MS, or a setting it refuses, so that it does.
inline DaemonResult run_simulated_daemon(const std::string& environment) {
    const std::string command = "env " + environment + " " + KORVANE_SIM_BINARY + " 2>&1";
    DaemonResult run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen failed";
        return run;
    }
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, count);
    }
    const int status = ::pclose(pipe);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace sim_test
