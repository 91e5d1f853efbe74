#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane_test {

/// What becomes of a daemon run's standard output.
enum class OutputMode {
    COLLECTED,    // read on a thread of its own, so that a chatty daemon never blocks on it
    NEVER_READ,   // a pipe that is kept open but never read: it fills and then blocks writes
    READER_GONE,  // a pipe whose read end is closed at once: every write fails
};

/// One run of a daemon program as its own process, with standard error (and, unless told
/// otherwise, standard output) collected. The child gets this process's environment without
/// NOTIFY_SOCKET, the simulation switches (KORVANE_SIM_*) and KORVANE_LOG_LEVEL, plus
/// `extra_environment`, whose entries replace inherited ones of the same name.
class DaemonRun {
public:
    using Clock = std::chrono::steady_clock;

    DaemonRun(const char* binary, const std::vector<std::string>& extra_environment,
              OutputMode output_mode = OutputMode::COLLECTED);
    /// `command` is the program and its arguments, for example korvane_board's command line.
    DaemonRun(const std::vector<std::string>& command, const std::vector<std::string>& extra_environment,
              OutputMode output_mode = OutputMode::COLLECTED);
    ~DaemonRun();
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    /// Waits for the process to end by itself; kills it and fails the test after `timeout_s`.
    void wait_for_exit(double timeout_s);
    void send_signal(int signal);
    /// Whether the process is still there (it has not ended, or has ended but not yet been
    /// waited for by wait_for_exit).
    bool running();

    bool exited_with(int code) const;
    std::string describe_end() const;
    double seconds_run() const { return run_seconds; }
    Clock::time_point started() const { return start; }
    pid_t process_id() const { return pid; }

    /// With OutputMode::NEVER_READ: bytes waiting in the unread pipe, and reading them (as a
    /// reader that comes back would) for `seconds`.
    size_t unread_output_bytes();
    std::string read_unread_output(double seconds);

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
    Clock::time_point start;
    int unread_output_fd = -1;
    std::thread collector;
    std::mutex mutex;
    std::string out_text;
    std::string err_text;
    double first_line_at = -1;
};

/// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace korvane_test
