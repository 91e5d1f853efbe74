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
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BoardHost.h"

namespace {

// The exit status of a shell for a program it could not start.
constexpr int COULD_NOT_START = 127;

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
            ::_exit(COULD_NOT_START);
        }
        ::pthread_sigmask(SIG_UNBLOCK, &taken_signals, nullptr);
        ::execvpe(argv[0], argv.data(), envp.data());
        for (const char* part : {"korvane_board: cannot start ", static_cast<const char*>(argv[0]), "\n"}) {
            const ssize_t ignored = ::write(STDERR_FILENO, part, std::strlen(part));
            (void)ignored;
        }
        ::_exit(COULD_NOT_START);
    }
    if (pid < 0) {
        std::fprintf(stderr, "korvane_board: cannot fork: %s\n", std::strerror(errno));
    }
    return pid;
}

/// Passes SIGTERM and SIGINT on to the program until it ends; returns its wait status.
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
    app.add_option("command", command, "PROGRAM [ARGS...], after --")->required();
    CLI11_PARSE(app, argc, argv);

    // Taken before any thread starts (umockdev's among them), so that only sigwaitinfo sees them.
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal_number : {SIGTERM, SIGINT, SIGCHLD}) {
        sigaddset(&signals, signal_number);
    }
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The simulated build's variable for the same log applies here too; the option wins.
    const char* frames_variable = std::getenv("KORVANE_SIM_FRAMES");
    if (frames_path.empty() && frames_variable != nullptr) {
        frames_path = frames_variable;
    }
    // Never destroyed: umockdev answers the program's ioctls on a worker thread that is never
    // joined, and it may still be in the answer to the last one the program sent before it
    // ended. The host's records and the frame log must outlive that answer.
    auto* host = new sim::BoardHost(frames_path);
    if (!host->ready()) {
        std::fprintf(stderr, "korvane_board: %s\n", host->error().c_str());
        return 2;
    }
    const pid_t program = start_program(command, host->program_environment(), signals);
    if (program < 0) {
        return COULD_NOT_START;
    }
    const int status = forward_signals_until_exit(program, signals);
    // What destroying the testbed would have removed; the frame log is flushed line by line.
    std::error_code ignored;
    std::filesystem::remove_all(host->testbed_directory(), ignored);
    std::fflush(nullptr);
    std::_Exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
}
