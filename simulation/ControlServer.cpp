/*
 * Answers text commands on a Unix socket by driving the held clock and the process's SimBoard.
 * serve() sets the socket up on the caller's thread, so a failure there reaches the caller as an
 * exception, then hands the descriptor to a detached thread. That thread takes one connection at a
 * time: it reads a line, splits it at whitespace, passes the words to handle() and writes the
 * three-line reply before closing. The helpers at the top check words strictly before they reach
 * the board or clock, and format numbers so that they read back exactly.
 */
#include "ControlServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "SimBoard.h"

namespace sim {

namespace {

// A client that connects and says nothing holds the controller for at most this long.
constexpr int REQUEST_TIMEOUT_MS = 5000;
// The newline must arrive before this many bytes are stored, so the longest accepted line has 1023
// bytes.
constexpr size_t MAX_REQUEST_BYTES = 1024;

// Seventeen significant digits bring any double back exactly, at the price of texts such as
// 0.10000000000000001 for 0.1.
std::string number(double value) {
    char text[64];
    // + 0.0: a wheel at rest reads 0, not -0.
    std::snprintf(text, sizeof text, "%.17g", value + 0.0);
    return text;
}

// A figure of a file as the file wrote it: the shortest text that reads back as the same double.
std::string shortest_number(double value) {
    char text[64];
    // 0.1 already reads back from 15 digits as "0.1", while 1/3 needs 16. Seventeen digits are
    // enough for any finite double, so the last round needs no check of its own.
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value + 0.0);
        if (std::strtod(text, nullptr) == value) {
            break;
        }
    }
    return text;
}

std::string seconds_text(HeldClock& clock) {
    const double t_s = std::chrono::duration<double>(clock.now() - clock.origin()).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", t_s);
    return text;
}

// Messages repeat the client's own words, so quotes and backslashes are escaped for the JSON: a"b
// becomes a\"b. The text line carries the message unescaped.
ControlServer::Reply refused(const std::string& message) {
    std::string quoted;
    for (char c : message) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return {false, "{\"error\":\"" + quoted + "\"}", message};
}

// The whole word must be a finite number: "1.5m" leaves a rest, "1e999" sets errno, and "inf" or
// "nan" parse but are not finite. errno is cleared first because strtod does not reset it on
// success. `value` is overwritten even when the result is false.
bool parse_number(const std::string& word, double& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(word.c_str(), &end);
    return !word.empty() && *end == '\0' && errno == 0 && std::isfinite(value);
}

// Accepts exactly "on" and "off"; for anything else `on` keeps its value.
bool parse_switch(const std::string& word, bool& on) {
    if (word == "on") {
        on = true;
        return true;
    }
    if (word == "off") {
        on = false;
        return true;
    }
    return false;
}

// Reads one line (without its end) from `fd`, waiting at most REQUEST_TIMEOUT_MS in all.
bool read_line(int fd, std::string& line) {
    // The deadline is fixed once for the whole line, so a client sending a byte now and then
    // cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REQUEST_TIMEOUT_MS);
    while (line.size() < MAX_REQUEST_BYTES) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        // The time left is tested before poll, since a negative timeout would make poll wait
        // without end. A timeout and a poll error both give the request up.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char c = 0;
        // Reading single bytes stops exactly at the newline. A client that closes before sending
        // one gives 0 here, and its unfinished line is dropped.
        const ssize_t got = ::read(fd, &c, 1);
        if (got <= 0) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
        line += c;
    }
    return false;
}

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that
        // has hung up into an error return; otherwise SIGPIPE would by default end the process.
        const ssize_t written = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (written <= 0) {
            return;
        }
        done += static_cast<size_t>(written);
    }
}

}  // namespace

// The clock is kept by reference and the detached thread uses this object, so once serve() has
// succeeded both must live as long as the process.
ControlServer::ControlServer(HeldClock& clock) : clock(clock) {}

void ControlServer::serve(const std::string& path) {
    sockaddr_un address{};
    // A path as long as the array is refused too, because the terminating zero needs the last
    // byte.
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("KORVANE_SIM_CONTROL is '" + path + "', too long for a socket path");
    }
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("Cannot make the control socket: ") + std::strerror(errno));
    }
    ::unlink(path.c_str());
    // bind fails if the path already exists, even as a leftover socket, so the unlink has to come
    // first.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        // The error text is taken before close, which may change errno.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("Cannot serve the control socket " + path + ": " + reason);
    }
    // Like the daemon's own threads it runs until the process ends.
    std::thread(&ControlServer::serve_connections, this, fd).detach();
}

void ControlServer::serve_connections(int listening_fd) {
    while (true) {
        const int fd = ::accept4(listening_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::string line;
        // A line that times out, is too long or breaks off gets no reply, just the close. An empty
        // line does get one: handle() refuses it.
        if (read_line(fd, line)) {
            std::istringstream split(line);
            std::vector<std::string> words;
            for (std::string word; split >> word;) {
                words.push_back(word);
            }
            const Reply reply = handle(words);
            // Words were split at whitespace, so none repeated in a refusal can add a line break
            // to the three-line reply.
            write_all(fd, std::string(reply.ok ? "ok" : "refused") + "\n" + reply.json + "\n" + reply.text + "\n");
        }
        ::close(fd);
    }
}

// Pose and wheel speeds come from a single sample; t_s is read from the clock after it.
std::string ControlServer::truth_json() {
    SimBoard& board = SimBoard::instance();
    const TruthSample sample = board.truth();
    return "{\"t_s\":" + seconds_text(clock) + ",\"x_m\":" + number(sample.pose.x_m) +
           ",\"y_m\":" + number(sample.pose.y_m) + ",\"theta_rad\":" + number(sample.pose.heading_rad) +
           ",\"left_wheel_rad_s\":" + number(sample.left_wheel_rad_s) +
           ",\"right_wheel_rad_s\":" + number(sample.right_wheel_rad_s) + "}";
}

std::string ControlServer::world_json() {
    SimBoard& board = SimBoard::instance();
    const World world = board.world();
    // The text built so far decides on the comma: none before the first element, and an empty list
    // stays [].
    std::string boxes;
    for (const Box& box : world.boxes) {
        boxes += std::string(boxes.empty() ? "" : ",") + "{\"x_m\":" + shortest_number(box.x_m) +
                 ",\"y_m\":" + shortest_number(box.y_m) + ",\"width_m\":" + shortest_number(box.width_m) +
                 ",\"depth_m\":" + shortest_number(box.depth_m) + ",\"yaw_rad\":" + shortest_number(box.yaw_rad) + "}";
    }
    std::string cylinders;
    for (const Cylinder& cylinder : world.cylinders) {
        cylinders += std::string(cylinders.empty() ? "" : ",") + "{\"x_m\":" + shortest_number(cylinder.x_m) +
                     ",\"y_m\":" + shortest_number(cylinder.y_m) +
                     ",\"radius_m\":" + shortest_number(cylinder.radius_m) + "}";
    }
    return "{\"arena\":{\"width_m\":" + shortest_number(world.width_m) +
           ",\"depth_m\":" + shortest_number(world.depth_m) +
           "},\"start\":{\"x_m\":" + shortest_number(world.start.x_m) + ",\"y_m\":" + shortest_number(world.start.y_m) +
           ",\"theta_rad\":" + shortest_number(world.start.heading_rad) +
           "},\"body_radius_m\":" + shortest_number(board.body_radius_m()) + ",\"boxes\":[" + boxes +
           "],\"cylinders\":[" + cylinders + "]}";
}

// Commands match on name and number of values together, so "pause 5" falls through to the last
// refusal, as a command with 1 values.
ControlServer::Reply ControlServer::handle(const std::vector<std::string>& words) {
    if (words.empty()) {
        return refused("No command");
    }
    SimBoard& board = SimBoard::instance();
    const std::string& command = words[0];
    const size_t arguments = words.size() - 1;
    // The state is read back from the clock when the lambda runs, after the command has acted on
    // it.
    const auto time_reply = [this] {
        const bool held = clock.paused();
        const std::string t_s = seconds_text(clock);
        return Reply{true, std::string("{\"paused\":") + (held ? "true" : "false") + ",\"t_s\":" + t_s + "}",
                     std::string(held ? "paused" : "running") + " at t_s " + t_s};
    };
    if ((command == "pause" || command == "resume") && arguments == 0) {
        command == "pause" ? clock.pause() : clock.resume();
        return time_reply();
    }
    if (command == "step" && arguments == 1) {
        char* end = nullptr;
        const long long milliseconds = std::strtoll(words[1].c_str(), &end, 10);
        // "10.5" stops at the point and is refused; 0 is accepted.
        if (words[1].empty() || *end != '\0' || milliseconds < 0) {
            return refused("step takes a whole number of milliseconds, not '" + words[1] + "'");
        }
        clock.step(std::chrono::milliseconds(milliseconds));
        return time_reply();
    }
    if (command == "truth" && arguments == 0) {
        const std::string json = truth_json();
        return {true, json, json};
    }
    if (command == "world" && arguments == 0) {
        const World world = board.world();
        char text[160];
        std::snprintf(text, sizeof text, "arena %g m by %g m, boxes %zu, cylinders %zu", world.width_m, world.depth_m,
                      world.boxes.size(), world.cylinders.size());
        return {true, world_json(), text};
    }
    if (command == "place" && arguments == 3) {
        Pose pose;
        // The pose is filled locally and reaches the board only if all three numbers parse, so a
        // bad third one moves nothing.
        if (!parse_number(words[1], pose.x_m) || !parse_number(words[2], pose.y_m) ||
            !parse_number(words[3], pose.heading_rad)) {
            return refused("place takes three numbers: X_M Y_M THETA_RAD");
        }
        board.set_pose(pose);
        const std::string json = truth_json();
        return {true, json, json};
    }
    if (command == "fault" && arguments >= 2) {
        const std::string& name = words[1];
        // For "fault encoder_dead 2 on" the JSON gets "encoder_dead" and "2 on", the text the full
        // phrase. Nothing is escaped: call this only once the name has matched and the values have
        // parsed, when no word can hold a quote or backslash.
        const auto done = [&] {
            std::string said;
            for (size_t i = 1; i < words.size(); ++i) {
                said += (i > 1 ? " " : "") + words[i];
            }
            return Reply{true, "{\"fault\":\"" + name + "\",\"set\":\"" + said.substr(name.size() + 1) + "\"}",
                         "fault " + said};
        };
        bool on = false;
        if (name == "drive_ports_swapped" && arguments == 2 && parse_switch(words[2], on)) {
            board.swap_drive_ports(on);
            return done();
        }
        using PortSwitch = void (SimBoard::*)(int, bool);
        // These faults share the form port, then on or off, so another of that kind needs only a
        // row here.
        const std::pair<const char*, PortSwitch> port_faults[] = {
            {"encoder_reversed", &SimBoard::reverse_encoder}, {"encoder_dead", &SimBoard::kill_encoder},
            {"wheel_jammed", &SimBoard::jam_wheel},           {"motor_reversed", &SimBoard::reverse_motor},
            {"wheel_stalled", &SimBoard::stall_wheel},
        };
        for (const auto& [fault, set] : port_faults) {
            if (name == fault) {
                // The port must be a single character, which rules out "12" and "-1" and lets the
                // digit minus '0' serve as the port number.
                if (arguments != 3 || words[2].size() != 1 || words[2][0] < '0' || words[2][0] > '3' ||
                    !parse_switch(words[3], on)) {
                    return refused(name + " takes a port 0 .. 3 and on or off");
                }
                (board.*set)(words[2][0] - '0', on);
                return done();
            }
        }
        double value = 0;
        if (name == "rate" && arguments == 2) {
            if (!parse_number(words[2], value) || value < 0.0 || value > 1.0) {
                return refused("fault rate takes a fraction from 0 to 1, not '" + words[2] + "'");
            }
            // As KORVANE_SIM_FAULT_RATE: half of it for checksums, half for echoes.
            board.set_fault_rates(value / 2, value / 2, 1);
            return done();
        }
        if ((name == "checksums" || name == "echoes") && arguments == 2) {
            char* end = nullptr;
            const long count = std::strtol(words[2].c_str(), &end, 10);
            // The upper bound keeps the cast to int within range. It also catches overflow, where
            // strtol returns the largest long.
            if (words[2].empty() || *end != '\0' || count < 0 || count > 1000000) {
                return refused(name + " takes a number of answers, not '" + words[2] + "'");
            }
            name == "checksums" ? board.corrupt_next_checksums(static_cast<int>(count))
                                : board.corrupt_next_echoes(static_cast<int>(count));
            return done();
        }
        // Reached by unknown names, and by known ones outside the port table whose values do not
        // fit, such as drive_ports_swapped with "yes".
        return refused("No fault '" + name + "' with those values (see docs/SIMULATION.md)");
    }
    return refused("Not a command: '" + command + "' with " + std::to_string(arguments) + " values");
}

}  // namespace sim
