/*
 * Runs logEscape::escaped over a table of client texts and compares each result with the exact
 * expected text. Printable ASCII passes through, while control bytes, 0x7f, higher bytes and the
 * backslash itself come out as backslash sequences, which keeps a client's newline from starting a
 * log line.
 */
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "logEscape.h"

namespace {

struct EscapeCase {
    const char* name;
    // Held as std::string because the Nul row carries a zero byte at index 20, where a plain C
    // string would end.
    std::string text;
    std::string logged;
};

void PrintTo(const EscapeCase& row, std::ostream* out) {
    *out << row.name;
}

class LogEscape : public ::testing::TestWithParam<EscapeCase> {};

}  // namespace

TEST_P(LogEscape, WritesClientTextAsOnePrintableRun) {
    const auto& c = GetParam();
    EXPECT_EQ(logEscape::escaped(c.text), c.logged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogEscape,
    ::testing::Values(EscapeCase{"Empty", "", ""},
                      EscapeCase{"PlainTypeName", "Korvane.DriveRequest", "Korvane.DriveRequest"},
                      EscapeCase{"SpacesAndPunctuation", " a~b{}: ", " a~b{}: "},
                      EscapeCase{"ForgedLine", "x\nReceived SIGTERM", "x\\nReceived SIGTERM"},
                      EscapeCase{"CarriageReturnAndTab", "a\rb\tc", "a\\rb\\tc"},
                      EscapeCase{"Nul", std::string("Korvane.DriveRequest\0", 21), "Korvane.DriveRequest\\x00"},
                      EscapeCase{"TerminalEscape", "\x1b[2J", "\\x1b[2J"}, EscapeCase{"Delete", "\x7f", "\\x7f"},
                      EscapeCase{"HighBytes", "\xc3\xa9\xff", "\\xc3\\xa9\\xff"},
                      // A literal backslash-n from the client reads differently from a newline.
                      EscapeCase{"Backslash", "a\\nb\\", "a\\\\nb\\\\"}),
    [](const auto& info) { return std::string(info.param.name); });
