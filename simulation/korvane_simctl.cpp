// korvane_simctl: holds, steps and looks into a running korvane_sim through the control
// socket it serves when started with KORVANE_SIM_CONTROL (see docs/SIMULATION.md).
//
//   korvane_simctl [--json] [--socket PATH] COMMAND [VALUES...]
//
// Exit status: 0 done, 1 refused (the reason on standard error), 2 the socket cannot be
// reached, 64 a command line it does not understand.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns one command line into one request on a Unix stream socket and the answer into output and
// an exit status. The command and its values are checked before any connection is made, so a
// mistyped command never reaches the server. The words then go out as a single line, and the
// answer is read until the server closes the connection. Its first line decides between success
// and refusal, its second is the JSON and the rest is text for people.
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_UNREACHABLE = 2;
constexpr int EXIT_USAGE = 64;
// A step of simulated time waits for every loop to run its steps: give it real time.
constexpr int REPLY_TIMEOUT_MS = 600000;

constexpr const char* USAGE =
    "Usage: korvane_simctl [--json] [--socket PATH] COMMAND [VALUES...]\n"
    "Commands:\n"
    "  pause                      hold simulated time\n"
    "  resume                     let it run again\n"
    "  step MS                    move it on by MS milliseconds, every loop running its steps, then hold\n"
    "  truth                      the true pose and drive wheel speeds\n"
    "  world                      the arena, the obstacles, the start pose and the body's radius\n"
    "  place X_M Y_M THETA_RAD    put the robot down there\n"
    "  fault NAME VALUE...        switch a fault of the board or the robot:\n"
    "      encoder_reversed|encoder_dead|wheel_jammed|motor_reversed|wheel_stalled PORT on|off\n"
    "      drive_ports_swapped on|off\n"
    "      rate FRACTION          answers with a wrong checksum or echo (as KORVANE_SIM_FAULT_RATE)\n"
    "      checksums N | echoes N the next N answers carry a wrong checksum / echo\n"
    "The socket is KORVANE_SIM_CONTROL's unless --socket names one.\n";

// Returns the exit status rather than exiting, so main can report a mistake and leave in one
// statement.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "korvane_simctl: %s\n%s", message.c_str(), USAGE);
    return EXIT_USAGE;
}

// How many values each command takes: exactly `values`, or at least that many with `more`.
struct CommandShape {
    const char* name;
    size_t values;
    bool more;
};
// The fault entry asks for two values or more because its forms differ in length: "rate 0.1" has
// two, "encoder_dead 1 on" three. Their meaning is not checked on this side.
constexpr CommandShape COMMANDS[] = {
    {"pause", 0, false}, {"resume", 0, false}, {"step", 1, false}, {"truth", 0, false},
    {"world", 0, false}, {"place", 3, false},  {"fault", 2, true},
};

// A stream socket may accept only part of the text, so the loop goes on from the count already
// sent until nothing is left.
bool send_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // With MSG_NOSIGNAL a connection closed by the server gives an error here instead of a
        // SIGPIPE that would end the process without a message.
        const ssize_t written = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// The whole answer, read until the server closes the connection; false if none came.
bool read_answer(int fd, std::string& answer) {
    char buffer[4096];
    while (true) {
        pollfd ready{fd, POLLIN, 0};
        // The timeout starts anew for each chunk, so it limits the silence between chunks, not the
        // whole answer. Timeout and poll error both end the read.
        if (::poll(&ready, 1, REPLY_TIMEOUT_MS) <= 0) {
            return false;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return !answer.empty();
        }
        answer.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::string socket_path;
    // Read before the arguments, so that --socket replaces it.
    if (const char* from_environment = std::getenv("KORVANE_SIM_CONTROL")) {
        socket_path = from_environment;
    }
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Options count only before the command. After it every word is a value, which lets "place
        // -1.5 0 0" pass a negative number.
        if (words.empty() && argument == "--json") {
            json = true;
        } else if (words.empty() && argument == "--socket") {
            // Steps on to the path, so the loop does not take it for the command.
            if (++i == argc) {
                return usage_error("--socket needs a path");
            }
            socket_path = argv[i];
        } else if (words.empty() && (argument == "--help" || argument == "-h")) {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (words.empty() && argument.rfind("-", 0) == 0) {
            return usage_error("unknown option '" + argument + "'");
        } else {
            words.push_back(argument);
        }
    }
    if (words.empty()) {
        return usage_error("no command");
    }
    const CommandShape* shape = nullptr;
    for (const CommandShape& command : COMMANDS) {
        if (words[0] == command.name) {
            shape = &command;
        }
    }
    if (shape == nullptr) {
        return usage_error("unknown command '" + words[0] + "'");
    }
    const size_t values = words.size() - 1;
    if (values < shape->values || (!shape->more && values > shape->values)) {
        return usage_error(words[0] + " takes " + std::to_string(shape->values) + (shape->more ? " or more" : "") +
                           " values");
    }
    // The whole word must be used up by the conversion: "12ms" stops at the m and fails, as does
    // "2.5" when a whole number is wanted. An empty word needs its own test, since end would then
    // point at the terminator too.
    const auto is_number = [](const std::string& word, bool whole) {
        char* end = nullptr;
        if (whole) {
            (void)std::strtoll(word.c_str(), &end, 10);
        } else {
            (void)std::strtod(word.c_str(), &end);
        }
        return !word.empty() && *end == '\0';
    };
    if (words[0] == "step" && (!is_number(words[1], true) || words[1][0] == '-')) {
        return usage_error("step takes a whole number of milliseconds, not '" + words[1] + "'");
    }
    if (words[0] == "place" &&
        !(is_number(words[1], false) && is_number(words[2], false) && is_number(words[3], false))) {
        return usage_error("place takes three numbers: X_M Y_M THETA_RAD");
    }
    if (socket_path.empty()) {
        return usage_error("no socket: set KORVANE_SIM_CONTROL or give --socket");
    }

    sockaddr_un address{};
    // A path as long as sun_path is refused as well, because the terminating zero needs the last
    // byte.
    if (socket_path.size() >= sizeof address.sun_path) {
        return usage_error("socket path too long");
    }
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "korvane_simctl: cannot reach %s: %s\n", socket_path.c_str(), std::strerror(errno));
        return EXIT_UNREACHABLE;
    }
    std::string request;
    for (const std::string& word : words) {
        request += (request.empty() ? "" : " ") + word;
    }
    std::string answer;
    // The newline ends the request, and reading starts only if all of it was sent.
    const bool answered = send_all(fd, request + "\n") && read_answer(fd, answer);
    ::close(fd);
    // Three lines: "ok" or "refused", the JSON, the text.
    const size_t first_end = answer.find('\n');
    // A missing first newline carries npos through to the check below, which treats an incomplete
    // answer like none at all.
    const size_t second_end = first_end == std::string::npos ? first_end : answer.find('\n', first_end + 1);
    if (!answered || second_end == std::string::npos) {
        std::fprintf(stderr, "korvane_simctl: no answer from %s\n", socket_path.c_str());
        return EXIT_UNREACHABLE;
    }
    const std::string status = answer.substr(0, first_end);
    // For "ok\n{}\nheld\n" the newlines found are at 2 and 5, so this takes two characters from 3,
    // "{}", and the text starts at 6.
    const std::string json_line = answer.substr(first_end + 1, second_end - first_end - 1);
    std::string text = answer.substr(second_end + 1);
    // One trailing newline is dropped because the printing below adds its own.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    // Any status but "ok" counts as a refusal. With --json the JSON still goes to standard output,
    // while the reason goes to standard error in both modes.
    if (status != "ok") {
        if (json) {
            std::printf("%s\n", json_line.c_str());
        }
        std::fprintf(stderr, "korvane_simctl: %s\n", text.c_str());
        return EXIT_REFUSED;
    }
    std::printf("%s\n", (json ? json_line : text).c_str());
    return 0;
}
