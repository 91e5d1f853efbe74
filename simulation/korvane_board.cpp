// korvane_board: the simulated board as a process of its own. It hosts the simulated board
// behind an emulated /dev/spidev1.2 and runs an unchanged program against it, so that the
// hardware build's own device layer (open, the configuration ioctls, the transfer records and
// the checks of their results) is exercised.
//
//   korvane_board [--frames FILE] -- PROGRAM [ARGS...]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BoardHost.h"

namespace {

// The exit statuses of a shell for a program it could not start: none found by that name, or
// one found that cannot be run.
constexpr int NOT_FOUND = 127;
constexpr int NOT_EXECUTABLE = 126;
// Its own: a setting it refuses; a command line it cannot use, or a board or process it could
// not make.
constexpr int REFUSED = 1;
constexpr int CANNOT_RUN = 2;

// What the program is told by its parent, as a shell running it in the foreground would pass
// on a signal to the job; SIGCHLD is the program's end.
constexpr int FORWARDED_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

// The program runs on the real clock: a board on a faster or held one would leave its loops
// behind the wheels they drive.
std::string clock_setting_problem() {
    if (const char* speedup = std::getenv("KORVANE_SIM_SPEEDUP")) {
        char* end = nullptr;
        if (*speedup == '\0' || std::strtod(speedup, &end) != 1.0 || *end != '\0') {
            return std::string("KORVANE_SIM_SPEEDUP is '") + speedup +
                   "', but the program keeps real time, so the board does too: leave it unset or 1";
        }
    }
    const char* control = std::getenv("KORVANE_SIM_CONTROL");
    if (control != nullptr && *control != '\0') {
        return std::string("KORVANE_SIM_CONTROL is '") + control +
               "', but the program keeps real time: its clock cannot be held or stepped";
    }
    return "";
}

void write_error(std::initializer_list<const char*> parts) {
    for (const char* part : parts) {
        const ssize_t ignored = ::write(STDERR_FILENO, part, std::strlen(part));
        (void)ignored;
    }
}

pid_t start_program(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                    const sigset_t& taken_signals) {
    std::vector<char*> argv;
    for (const auto& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : environment) {
        envp.push_back(const_cast<char*>(variable.c_str()));
    }
    envp.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls here: umockdev's thread runs in the parent. The program
        // goes with the board, as it would lose its device; it gets back the signal mask this
        // process had before it took SIGTERM, SIGINT and SIGCHLD for itself.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A group of its own: a Ctrl-C on the terminal reaches it once, through the board.
        ::setpgid(0, 0);
        if (::getppid() != parent) {
            ::_exit(NOT_FOUND);
        }
        ::pthread_sigmask(SIG_UNBLOCK, &taken_signals, nullptr);
        ::execvpe(argv[0], argv.data(), envp.data());
        const int error = errno;
        // strerrordesc_np reads a fixed table: no locale, no allocation.
        write_error({"korvane_board: cannot start ", argv[0], ": ", ::strerrordesc_np(error), "\n"});
        ::_exit(error == ENOENT || error == ENOTDIR ? NOT_FOUND : NOT_EXECUTABLE);
    }
    if (pid < 0) {
        std::fprintf(stderr, "korvane_board: cannot fork: %s\n", std::strerror(errno));
    }
    return pid;
}

/// Passes FORWARDED_SIGNALS on to the program until it ends; returns its wait status.
int forward_signals_until_exit(pid_t program, const sigset_t& signals) {
    while (true) {
        siginfo_t info{};
        if (::sigwaitinfo(&signals, &info) < 0) {
            continue;  // EINTR
        }
        if (info.si_signo == SIGCHLD) {
            int status = 0;
            if (::waitpid(program, &status, WNOHANG) == program) {
                return status;
            }
        } else {
            ::kill(program, info.si_signo);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs PROGRAM against the simulated board behind an emulated /dev/spidev1.2."};
    std::string frames_path;
    std::vector<std::string> command;
    app.add_option("--frames", frames_path,
                   "write one line per SPI exchange: microseconds since the board started, the 20 bytes "
                   "PROGRAM sent and the 20 it received, in hex");
    app.add_option("command", command, "PROGRAM [ARGS...], after --");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "korvane_board: %s\n", error.what());
        return CANNOT_RUN;
    }
    if (command.empty()) {
        std::fprintf(stderr, "korvane_board: no PROGRAM to run: korvane_board [--frames FILE] -- PROGRAM [ARGS...]\n");
        return CANNOT_RUN;
    }
    const std::string clock_problem = clock_setting_problem();
    if (!clock_problem.empty()) {
        std::fprintf(stderr, "korvane_board: %s\n", clock_problem.c_str());
        return REFUSED;
    }

    // Taken before any thread starts (umockdev's among them), so that only sigwaitinfo sees them.
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal_number : FORWARDED_SIGNALS) {
        sigaddset(&signals, signal_number);
    }
    sigaddset(&signals, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The simulated build's variable for the same log applies here too; the option wins.
    const char* frames_variable = std::getenv("KORVANE_SIM_FRAMES");
    if (frames_path.empty() && frames_variable != nullptr) {
        frames_path = frames_variable;
    }
    // The host writes the log; the board in this process would otherwise write it as well.
    ::unsetenv("KORVANE_SIM_FRAMES");
    auto owned_host = std::make_unique<sim::BoardHost>(frames_path);
    if (!owned_host->ready()) {
        std::fprintf(stderr, "korvane_board: %s\n", owned_host->error().c_str());
        return CANNOT_RUN;
    }
    const pid_t program = start_program(command, owned_host->program_environment(), signals);
    if (program < 0) {
        return CANNOT_RUN;
    }
    // Never destroyed once a program has run: umockdev answers the program's ioctls on a
    // worker thread that is never joined, and it may still be in the answer to the last one
    // the program sent before it ended. The host's records and the frame log must outlive that
    // answer.
    sim::BoardHost* const host = owned_host.release();
    const int status = forward_signals_until_exit(program, signals);
    // What destroying the testbed would have removed; the frame log is flushed line by line.
    std::error_code ignored;
    std::filesystem::remove_all(host->testbed_directory(), ignored);
    std::fflush(nullptr);
    std::_Exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
}
