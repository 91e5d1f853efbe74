/*
 * Runs a daemon as a child process, with a chosen environment and its output on pipes, and reports
 * how it ended. The constructor spawns the child and starts a collector thread that gathers the
 * output under a mutex until both pipes close. wait_for_exit reaps the child and joins the
 * collector, after which the exit status and the collected text are final. Once `ended` is set the
 * process id is no longer signalled, since the system may reuse it. The destructor kills and reaps
 * a child that was not waited for.
 */
#include "DaemonRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace korvane_test {
namespace {

double seconds_since(DaemonRun::Clock::time_point start) {
    return std::chrono::duration<double>(DaemonRun::Clock::now() - start).count();
}

// An entry without '=' comes back whole, because find then gives npos.
std::string name_of(const std::string& variable) {
    return variable.substr(0, variable.find('='));
}

}  // namespace

// A final newline adds no empty line: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

DaemonRun::DaemonRun(const char* binary, const std::vector<std::string>& extra_environment, OutputMode output_mode)
    : DaemonRun(std::vector<std::string>{binary}, extra_environment, output_mode) {}

DaemonRun::DaemonRun(const std::vector<std::string>& command, const std::vector<std::string>& extra_environment,
                     OutputMode output_mode) {
    int out[2];
    int err[2];
    // Close-on-exec keeps the original descriptors out of spawned programs. A stray copy of a
    // write end in another child would hold back the end of file the collector waits for.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return;
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        // An inherited variable that the caller also sets is dropped, so the child does not see
        // the same name twice.
        const bool replaced =
            std::any_of(extra_environment.begin(), extra_environment.end(),
                        [&](const std::string& extra) { return name_of(extra) == name_of(variable); });
        // Only what this run is given: no inherited service manager, simulation switches or
        // log level.
        if (!replaced && variable.rfind("NOTIFY_SOCKET=", 0) != 0 && variable.rfind("KORVANE_SIM_", 0) != 0 &&
            variable.rfind("KORVANE_LOG_LEVEL=", 0) != 0) {
            environment.push_back(variable);
        }
    }
    // Added after the filter, so a caller can still pass the variables that are not inherited,
    // such as a KORVANE_SIM_ switch.
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    // These pointers lead into the strings of `environment`, which must not change until the spawn
    // is done; the same holds for `arguments` and argv.
    std::vector<char*> envp;
    for (auto& variable : environment) {
        envp.push_back(&variable[0]);
    }
    envp.push_back(nullptr);
    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so they survive into the new
    // program.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    start = Clock::now();
    // posix_spawn does not search PATH, so the command needs a path, and it returns the error
    // number, which is why `result` and not errno is reported.
    const int result = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // After this the parent gives up its write ends; while it held them the collector would never
    // see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (result != 0) {
        ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(result);
        pid = -1;
        ::close(out[0]);
        ::close(err[0]);
        return;
    }
    int collected_out = out[0];
    // NEVER_READ keeps the read end open but undrained, so a child that writes enough fills the
    // pipe. READER_GONE closes it, so a write by the child fails with a broken pipe. In both modes
    // the collector gets -1 and reads standard error alone.
    if (output_mode == OutputMode::NEVER_READ) {
        unread_output_fd = out[0];
        collected_out = -1;
    } else if (output_mode == OutputMode::READER_GONE) {
        ::close(out[0]);
        collected_out = -1;
    }
    collector = std::thread(&DaemonRun::collect, this, collected_out, err[0]);
}

DaemonRun::~DaemonRun() {
    // The kill comes before the join: the collector returns only when the pipes have closed, so
    // joining it with the child still running could block for as long as the child lives.
    if (pid > 0 && !ended) {
        ::kill(pid, SIGKILL);
        int end_status = 0;
        ::waitpid(pid, &end_status, 0);
    }
    if (unread_output_fd >= 0) {
        ::close(unread_output_fd);
    }
    if (collector.joinable()) {
        collector.join();
    }
}

// Returns nothing because ASSERT_GT and FAIL leave by a plain return, so a caller has to check for
// a fatal failure itself.
void DaemonRun::wait_for_exit(double timeout_s) {
    ASSERT_GT(pid, 0);
    while (!ended) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        // The timeout counts from the start of the process, not from this call: with 5 s given 4 s
        // after the start, about 1 s is left.
        if (seconds_since(start) > timeout_s) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ended = true;
            collector.join();
            FAIL() << "the daemon did not end within " << timeout_s << " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ended = true;
    run_seconds = seconds_since(start);
    // Joining here means the output read after this call is complete.
    if (collector.joinable()) {
        collector.join();
    }
}

void DaemonRun::send_signal(int signal) {
    if (pid > 0 && !ended) {
        ::kill(pid, signal);
    }
}

bool DaemonRun::running() {
    if (pid <= 0 || ended) {
        return false;
    }
    // Peeks without reaping, so that wait_for_exit still learns the status.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return false;
    }
    // With WNOHANG, waitid also returns 0 when the child has not ended, and leaves si_pid at 0; a
    // child that has ended puts its id there.
    return info.si_pid == 0;
}

bool DaemonRun::exited_with(int code) const {
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::string DaemonRun::describe_end() const {
    if (!ended) {
        return "still running";
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Gives the number of bytes waiting in the pipe without taking them out; it is 0 in the modes that
// keep no unread pipe.
size_t DaemonRun::unread_output_bytes() {
    int count = 0;
    if (unread_output_fd < 0 || ::ioctl(unread_output_fd, FIONREAD, &count) != 0) {
        return 0;
    }
    return static_cast<size_t>(count);
}

// Reads for the full `seconds` unless the pipe ends first, in polls of 20 ms so that a silent
// child cannot hold it past the deadline. Draining makes room in the pipe, so a child blocked on a
// write can go on.
std::string DaemonRun::read_unread_output(double seconds) {
    std::string text;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    char buffer[4096];
    while (unread_output_fd >= 0 && Clock::now() < end) {
        pollfd entry{unread_output_fd, POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) {
            continue;
        }
        const ssize_t count = ::read(unread_output_fd, buffer, sizeof(buffer));
        if (count <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(count));
    }
    return text;
}

std::string DaemonRun::standard_output() {
    std::lock_guard<std::mutex> lock(mutex);
    return out_text;
}

std::string DaemonRun::standard_error() {
    std::lock_guard<std::mutex> lock(mutex);
    return err_text;
}

double DaemonRun::first_line_seconds() {
    std::lock_guard<std::mutex> lock(mutex);
    return first_line_at;
}

// Owns both descriptors and closes each at its end. poll skips negative ones, so a stream passed
// as -1 is neither read nor counted in open_count.
void DaemonRun::collect(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
    char buffer[4096];
    while (open_count > 0) {
        if (::poll(fds, 2, 1000) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive without POLLIN. It must still lead to the read, whose 0 closes
            // the descriptor; skipping it would make poll return at once, over and over.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t count = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (count <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            // Taken after the read, so that a test asking for the output waits only for the
            // append.
            std::lock_guard<std::mutex> lock(mutex);
            if (i == 0) {
                out_text.append(buffer, static_cast<size_t>(count));
                // Looks at the whole text, not just the new piece, and stamps once: if "Star" and
                // "ting\n" arrive apart, the time is that of the second.
                if (first_line_at < 0 && out_text.find('\n') != std::string::npos) {
                    first_line_at = seconds_since(start);
                }
            } else {
                err_text.append(buffer, static_cast<size_t>(count));
            }
        }
    }
}

}  // namespace korvane_test
