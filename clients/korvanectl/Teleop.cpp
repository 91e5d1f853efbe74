#include "Teleop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "Commands.h"
#include "ExitStatus.h"
#include "Interrupts.h"
#include "KeepAlive.h"
#include "Korvane.pb.h"
#include "Output.h"
#include "RawTerminal.h"
#include "Stop.h"

namespace korvanectl {

namespace {

using Clock = std::chrono::steady_clock;

// Well inside the watchdog's 500 ms, with room for one late update.
constexpr std::chrono::milliseconds HEALTH_PERIOD{200};
// How soon a signal or a released key is noticed while no key comes.
constexpr int POLL_LIMIT_MS = 50;

constexpr char ESCAPE = '\x1b';
constexpr char CTRL_C = '\x03';
constexpr char CTRL_D = '\x04';

enum class Key { NONE, SKIPPED, FORWARD, BACK, LEFT, RIGHT, STOP, QUIT, INTERRUPT };

// Takes one key off the front of `pending`: NONE, taking nothing, when the rest is an escape
// sequence that is not complete yet; SKIPPED for a key that teleop does not use.
Key take_key(std::string& pending) {
    const char first = pending[0];
    if (first == ESCAPE) {
        // Arrow keys: ESC [ A..D, or ESC O A..D in the terminal's application mode. Other
        // sequences (Ctrl+Up is ESC [ 1 ; 5 A) are taken whole, so that their letters are not
        // read as WASD.
        if (pending.size() < 2) {
            return Key::NONE;
        }
        if (pending[1] != '[' && pending[1] != 'O') {
            pending.erase(0, 1);  // the Escape key itself
            return Key::SKIPPED;
        }
        size_t end = 2;
        while (end < pending.size() && pending[end] >= 0x20 && pending[end] <= 0x3f) {
            ++end;  // parameter and intermediate bytes
        }
        if (end == pending.size()) {
            return Key::NONE;
        }
        const char final_byte = pending[end];
        const bool plain = end == 2;
        pending.erase(0, end + 1);
        if (!plain) {
            return Key::SKIPPED;
        }
        switch (final_byte) {
            case 'A':
                return Key::FORWARD;
            case 'B':
                return Key::BACK;
            case 'C':
                return Key::RIGHT;
            case 'D':
                return Key::LEFT;
            default:
                return Key::SKIPPED;
        }
    }
    pending.erase(0, 1);
    switch (first) {
        case 'w':
        case 'W':
            return Key::FORWARD;
        case 's':
        case 'S':
            return Key::BACK;
        case 'a':
        case 'A':
            return Key::LEFT;
        case 'd':
        case 'D':
            return Key::RIGHT;
        case ' ':
            return Key::STOP;
        case 'q':
        case 'Q':
        case CTRL_D:
            return Key::QUIT;
        case CTRL_C:
            return Key::INTERRUPT;
        default:
            return Key::SKIPPED;
    }
}

class Teleop {
public:
    Teleop(const Endpoint& endpoint, std::chrono::milliseconds timeout, const TeleopSpeeds& speeds)
        : connection(endpoint), speeds(speeds) {
        connection.set_timeout(timeout);
        // Lets go of the local socket between commands, so that another client (a stop from
        // another shell) gets through.
        connection.set_one_request_per_connection(true);
    }

    /// Drives as `key` says, if it changes the motion.
    void press(Key key) {
        last_press = Clock::now();
        if (key != current) {
            command(key);
        }
    }

    /// Stops once no key has come for TELEOP_KEY_RELEASE.
    void stop_if_released() {
        if (current != Key::STOP && Clock::now() - last_press >= TELEOP_KEY_RELEASE) {
            command(Key::STOP);
        }
    }

    /// Milliseconds until stop_if_released would act, at most `limit`.
    int wait_limit_ms(int limit) const {
        if (current == Key::STOP) {
            return limit;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(TELEOP_KEY_RELEASE - (Clock::now() - last_press));
        return static_cast<int>(std::max<long>(0, std::min<long>(limit, left.count() + 1)));
    }

private:
    void command(Key key) {
        if (key == Key::STOP) {
            decode_response(connection.call(*stop_request()), find_command("stop")->response_type());
            show("stopped");
        } else {
            Arguments arguments;
            const char* what = "";
            switch (key) {
                case Key::FORWARD:
                    arguments.linear_m_s = speeds.linear_m_s;
                    what = "forward";
                    break;
                case Key::BACK:
                    arguments.linear_m_s = -speeds.linear_m_s;
                    what = "back";
                    break;
                case Key::LEFT:
                    arguments.angular_rad_s = speeds.angular_rad_s;
                    what = "turning left";
                    break;
                default:
                    arguments.angular_rad_s = -speeds.angular_rad_s;
                    what = "turning right";
                    break;
            }
            const Command& drive = *find_command("drive");
            decode_response(connection.call(*drive.build_request(arguments)), drive.response_type());
            show(what);
        }
        current = key;
    }

    static void show(const char* state) {
        // Overwrites the line, so that the screen shows the motion now, not a scroll of them.
        std::printf("\r%s\x1b[K", state);
        std::fflush(stdout);
    }

    Connection connection;
    TeleopSpeeds speeds;
    Key current = Key::STOP;
    Clock::time_point last_press = Clock::now();
};

// Reads keys and drives until one of them, EOF, a signal or a failure ends it. The caller
// stops the motors whatever this returns or throws.
int drive_from_keys(Teleop& teleop, KeepAlive& keepalive) {
    std::string pending;
    while (true) {
        if (interrupted()) {
            return exitStatus::INTERRUPTED;
        }
        const std::string failure = keepalive.failure();
        if (!failure.empty()) {
            throw ConnectionError("lost the daemon: " + failure);
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, teleop.wait_limit_ms(POLL_LIMIT_MS));
        if (ready > 0) {
            char bytes[64];
            const ssize_t count = read(STDIN_FILENO, bytes, sizeof(bytes));
            if (count <= 0) {
                // EOF, or a terminal that went away.
                return count == 0 || !interrupted() ? exitStatus::SUCCESS : exitStatus::INTERRUPTED;
            }
            pending.append(bytes, static_cast<size_t>(count));
            while (!pending.empty()) {
                const Key key = take_key(pending);
                if (key == Key::NONE) {
                    break;  // the rest of an escape sequence is still to come
                }
                if (key == Key::QUIT) {
                    return exitStatus::SUCCESS;
                }
                if (key == Key::INTERRUPT) {
                    return exitStatus::INTERRUPTED;
                }
                if (key != Key::SKIPPED) {
                    teleop.press(key);
                }
            }
        }
        teleop.stop_if_released();
    }
}

}  // namespace

int run_teleop(const Endpoint& endpoint, const Endpoint& side_channel, std::chrono::milliseconds timeout,
               const TeleopSpeeds& speeds) {
    if (!isatty(STDIN_FILENO)) {
        std::fputs("korvanectl: teleop reads keys from a terminal, and standard input is not one\n", stderr);
        return exitStatus::USAGE;
    }
    catch_interrupts();
    int status = exitStatus::SUCCESS;
    std::string failure;
    {
        RawTerminal terminal(STDIN_FILENO);
        std::printf("arrows or WASD drive (%.2f m/s, %.2f rad/s) while held, space stops, q quits\n", speeds.linear_m_s,
                    speeds.angular_rad_s);
        std::fflush(stdout);
        try {
            KeepAlive keepalive(side_channel, timeout, HEALTH_PERIOD);
            Teleop teleop(endpoint, timeout, speeds);
            status = drive_from_keys(teleop, keepalive);
        } catch (const Interrupted&) {
            status = exitStatus::INTERRUPTED;
        } catch (const RequestFailed& error) {
            failure = error.what();
            status = exitStatus::FAILED;
        } catch (const std::exception& error) {
            failure = error.what();
            status = exitStatus::UNREACHABLE;
        }
        std::printf("\r\x1b[K");
        std::fflush(stdout);
    }
    // Whatever ended it, the wheels stop; the local socket is free, since teleop lets go of
    // it between commands.
    try {
        send_stop(endpoint, side_channel, timeout);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "korvanectl: the stop failed: %s\n", error.what());
        if (status == exitStatus::SUCCESS) {
            status = exitStatus::UNREACHABLE;
        }
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "korvanectl: %s\n", failure.c_str());
    }
    return status;
}

}  // namespace korvanectl
