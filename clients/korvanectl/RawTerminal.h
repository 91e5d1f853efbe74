#pragma once

#include <termios.h>

namespace korvanectl {

/// Puts a terminal into raw input for as long as it lives: each key is read as it is typed,
/// without echo, and Ctrl-C arrives as a byte rather than a signal. Output keeps its newline
/// translation. The destructor puts back the settings it found.
class RawTerminal {
public:
    /// Throws std::system_error when `file_descriptor` is not a terminal.
    explicit RawTerminal(int file_descriptor);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    int file_descriptor;
    termios saved{};
};

}  // namespace korvanectl
