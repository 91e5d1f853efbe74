#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane_test {

/// One run of a daemon program as a child process, with its standard output and error
/// collected on a thread of their own, so that a chatty daemon never blocks on a full pipe.
/// The child gets this process's environment without NOTIFY_SOCKET and the simulation
/// switches (KORVANE_SIM_*), plus `extra_environment`, whose entries replace inherited ones
/// of the same name. It is killed when the run is dropped.
class DaemonRun {
public:
    DaemonRun(const std::vector<std::string>& command, const std::vector<std::string>& extra_environment);
    ~DaemonRun();
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    /// Waits for the process to end by itself; kills it and fails the test after `timeout_s`.
    void wait_for_exit(double timeout_s);
    /// Sends `signal_number` to the process, if it still runs.
    void send_signal(int signal_number);

    bool exited_with(int code) const;
    std::string describe_end() const;
    /// Seconds from the spawn to the end of the process.
    double seconds_run() const { return run_seconds; }
    std::chrono::steady_clock::time_point started() const { return start; }

    std::string standard_output();
    std::string standard_error();
    /// Seconds from the spawn to the end of the first line of standard output; -1 if none.
    double first_line_seconds();

private:
    void collect(int out_fd, int err_fd);

    pid_t pid = -1;
    int status = 0;
    bool ended = false;
    double run_seconds = 0;
    std::chrono::steady_clock::time_point start;
    std::thread collector;
    std::mutex mutex;
    std::string out_text;
    std::string err_text;
    double first_line_at = -1;
};

/// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace korvane_test
