/*
 * Holds a terminal in raw input between constructor and destructor. The settings are saved before
 * anything changes; if that fails the constructor throws, the destructor does not run, and nothing
 * is written back.
 */
#include "RawTerminal.h"

#include <cerrno>
#include <system_error>

namespace korvanectl {

RawTerminal::RawTerminal(int file_descriptor) : file_descriptor(file_descriptor) {
    if (tcgetattr(file_descriptor, &saved) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read the terminal's settings");
    }
    termios raw = saved;
    raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~(IXON | ICRNL | BRKINT | ISTRIP);
    // A read blocks until at least one byte is there, with no time limit.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(file_descriptor, TCSANOW, &raw) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set the terminal to raw input");
    }
}

RawTerminal::~RawTerminal() {
    tcsetattr(file_descriptor, TCSANOW, &saved);
}

}  // namespace korvanectl
