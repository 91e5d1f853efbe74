// The emulated /dev/spidev1.2 as the hardware build and other programs meet it: what the
// daemon's own device layer configures and submits, and the driver's answers to records it
// would refuse. The board host runs in this process, so its records can be read directly.

#include <linux/spi/spidev.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BoardHost.h"
#include "ClientRequests.h"
#include "DaemonHarness.h"
#include "DaemonRun.h"

using namespace korvane_test;

TEST(EmulatedBoard, HardwareBuildConfiguresTheBusAndSubmitsTwentyByteRecordsAtTwoMegahertz) {
    sim::BoardHost host;
    ASSERT_TRUE(host.ready()) << host.error();
    DaemonRun run({KORVANE_SERVER_BINARY}, host.program_environment());
    // The TCP server first (it starts after the local one): under ThreadSanitizer, a local
    // connection taken and closed while the TCP server makes its socket looks like a race on a
    // reused descriptor, which umockdev's preload library opens and closes out of its sight.
    wait_for_tcp_port();
    wait_for_unix_socket();
    ASSERT_FALSE(HasFatalFailure()) << run.standard_error();
    EXPECT_EQ(positions().size(), 4u);

    // Each setting written, then read back, as the kernel would keep it.
    struct Expected {
        unsigned long request;
        uint32_t value;
    };
    const std::vector<Expected> expected = {
        {SPI_IOC_WR_MODE, SPI_MODE_0}, {SPI_IOC_RD_MODE, SPI_MODE_0},      {SPI_IOC_WR_BITS_PER_WORD, 8},
        {SPI_IOC_RD_BITS_PER_WORD, 8}, {SPI_IOC_WR_MAX_SPEED_HZ, 2000000}, {SPI_IOC_RD_MAX_SPEED_HZ, 2000000},
    };
    const auto calls = host.configuration_calls();
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].request, expected[i].request) << "call " << i;
        EXPECT_EQ(calls[i].value, expected[i].value) << "call " << i;
        EXPECT_EQ(calls[i].error, 0) << "call " << i;
    }

    // Every record: one whole frame at the configured clock and word size, no delay, chip
    // select released after it. The positions read and the watchdog's first check make two
    // transactions of two records each.
    ASSERT_TRUE(wait_until([&] { return host.transfers().size() >= 4; }, std::chrono::seconds(5)));
    const auto records = host.transfers();
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].length, 20u) << "record " << i;
        EXPECT_EQ(records[i].speed_hz, 2000000u) << "record " << i;
        EXPECT_EQ(records[i].bits_per_word, 8) << "record " << i;
        EXPECT_EQ(records[i].delay_usecs, 0) << "record " << i;
        EXPECT_EQ(records[i].cs_change, 0) << "record " << i;
        EXPECT_EQ(records[i].error, 0) << "record " << i;
    }
}

struct RecordCase {
    const char* name;
    std::vector<std::string> probe;
    int result;
    int error;
};

void PrintTo(const RecordCase& row, std::ostream* out) {
    *out << row.name;
}

class EmulatedBoardRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(EmulatedBoardRecordTest, IsAnsweredAsTheDriverWould) {
    const auto& row = GetParam();
    sim::BoardHost host;
    ASSERT_TRUE(host.ready()) << host.error();
    std::vector<std::string> command = {KORVANE_SPIDEV_PROBE_BINARY};
    command.insert(command.end(), row.probe.begin(), row.probe.end());
    DaemonRun run(command, host.program_environment());
    run.wait_for_exit(20);
    ASSERT_TRUE(run.exited_with(0)) << run.describe_end() << "\n" << run.standard_error();
    EXPECT_EQ(run.standard_output(), std::to_string(row.result) + " " + std::to_string(row.error) + "\n");

    const auto records = host.transfers();
    if (row.probe.front() == "record") {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].length, std::stoul(row.probe[1]));
        EXPECT_EQ(records[0].bits_per_word, std::stoi(row.probe[2]));
        EXPECT_EQ(records[0].error, row.error);
    } else {
        EXPECT_TRUE(records.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, EmulatedBoardRecordTest,
    ::testing::Values(RecordCase{"WholeFrame", {"record", "20", "8"}, 20, 0},
                      // Word size 0 means the device's own, 8.
                      RecordCase{"DeviceWordSize", {"record", "20", "0"}, 20, 0},
                      // The driver takes an empty record as a pause and clocks nothing.
                      RecordCase{"ZeroLength", {"record", "0", "8"}, 0, 0},
                      RecordCase{"PastTheDriverBuffer", {"record", "4097", "8"}, -1, EMSGSIZE},
                      // The Pi's SPI controllers clock 8-bit words only.
                      RecordCase{"SixteenBitWords", {"record", "20", "16"}, -1, EINVAL},
                      // The driver would clock 21 bytes; the board model knows only 20-byte frames.
                      RecordCase{"NotAFrame", {"record", "21", "8"}, -1, EINVAL},
                      RecordCase{"RaggedMessageSize", {"ragged"}, -1, EINVAL},
                      RecordCase{"UnknownRequest", {"unknown"}, -1, ENOTTY}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- korvane_board as the program's parent ---------------------------------------------------

struct EndCase {
    const char* name;
    const char* script;
    int status;
};

void PrintTo(const EndCase& row, std::ostream* out) {
    *out << row.name;
}

class EmulatedBoardEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EmulatedBoardEndTest, ExitsWithTheProgramsStatus) {
    DaemonRun run({KORVANE_BOARD_BINARY, "--", "/bin/sh", "-c", GetParam().script}, {});
    run.wait_for_exit(20);
    EXPECT_TRUE(run.exited_with(GetParam().status)) << run.describe_end() << "\n" << run.standard_error();
}

INSTANTIATE_TEST_SUITE_P(Ends, EmulatedBoardEndTest,
                         ::testing::Values(EndCase{"Success", "exit 0", 0}, EndCase{"Failure", "exit 7", 7},
                                           // Killed by a signal: 128 + its number, as a shell reports it.
                                           EndCase{"Killed", "kill -KILL $$", 128 + SIGKILL},
                                           EndCase{"NotStarted", "exec /nonexistent/program", 127}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what korvane_board refuses before it starts a program ---------------------------------

struct StartCase {
    const char* name;
    std::vector<std::string> command;  // after korvane_board
    std::vector<std::string> environment;
    int status;
    const char* said;  // the one line on standard error
};

void PrintTo(const StartCase& row, std::ostream* out) {
    *out << row.name;
}

class EmulatedBoardStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(EmulatedBoardStartTest, SaysWhyInOneLineAndExitsWithItsStatus) {
    std::vector<std::string> command{KORVANE_BOARD_BINARY};
    command.insert(command.end(), GetParam().command.begin(), GetParam().command.end());
    DaemonRun run(command, GetParam().environment);
    run.wait_for_exit(20);
    EXPECT_TRUE(run.exited_with(GetParam().status)) << run.describe_end() << "\n" << run.standard_error();
    const auto lines = lines_of(run.standard_error());
    ASSERT_EQ(lines.size(), 1u) << run.standard_error();
    EXPECT_EQ(lines[0].rfind(GetParam().said, 0), 0u) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Refusals, EmulatedBoardStartTest,
                         ::testing::Values(
                             // As a shell: 127 for no such program, 126 for one that cannot be run.
                             StartCase{"NotFound",
                                       {"--", "no-such-program"},
                                       {},
                                       127,
                                       "korvane_board: cannot start no-such-program: No such file or directory"},
                             StartCase{"NotExecutable",
                                       {"--", "/etc/passwd"},
                                       {},
                                       126,
                                       "korvane_board: cannot start /etc/passwd: Permission denied"},
                             StartCase{"NoProgram", {"--"}, {}, 2, "korvane_board: no PROGRAM to run"},
                             StartCase{"UnknownOption", {"--fast", "--", "/bin/true"}, {}, 2, "korvane_board: "},
                             // The program keeps real time: a board on another clock would run away from it.
                             StartCase{"Speedup",
                                       {"--", "/bin/true"},
                                       {"KORVANE_SIM_SPEEDUP=4"},
                                       1,
                                       "korvane_board: KORVANE_SIM_SPEEDUP is '4', but the program keeps real time"},
                             StartCase{"SpeedupNotANumber",
                                       {"--", "/bin/true"},
                                       {"KORVANE_SIM_SPEEDUP=fast"},
                                       1,
                                       "korvane_board: KORVANE_SIM_SPEEDUP is 'fast'"},
                             StartCase{"HeldClock",
                                       {"--", "/bin/true"},
                                       {"KORVANE_SIM_CONTROL=/tmp/korvane_control"},
                                       1,
                                       "korvane_board: KORVANE_SIM_CONTROL is '/tmp/korvane_control'"},
                             StartCase{
                                 "UnwritableFrames",
                                 {"--", "/bin/true"},
                                 {"KORVANE_SIM_FRAMES=/nonexistent/frames.log"},
                                 2,
                                 "korvane_board: cannot write /nonexistent/frames.log: No such file or directory"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EmulatedBoardStart, RunsAtASpeedupOfOne) {
    DaemonRun run({KORVANE_BOARD_BINARY, "--", "/bin/sh", "-c", "exit 5"}, {"KORVANE_SIM_SPEEDUP=1"});
    run.wait_for_exit(20);
    EXPECT_TRUE(run.exited_with(5)) << run.describe_end() << "\n" << run.standard_error();
}

TEST(EmulatedBoardStart, WritesTheFrameLogOnceWhereTheOptionSays) {
    ::unlink("/tmp/variable.log");
    DaemonRun run(
        {KORVANE_BOARD_BINARY, "--frames", "/tmp/option.log", "--", KORVANE_SPIDEV_PROBE_BINARY, "record", "20", "8"},
        {"KORVANE_SIM_FRAMES=/tmp/variable.log"});
    run.wait_for_exit(20);
    ASSERT_TRUE(run.exited_with(0)) << run.describe_end() << "\n" << run.standard_error();
    std::ifstream option_log("/tmp/option.log");
    std::stringstream text;
    text << option_log.rdbuf();
    EXPECT_EQ(lines_of(text.str()).size(), 1u) << text.str();
    // The board inside korvane_board writes no second log of its own.
    EXPECT_NE(::access("/tmp/variable.log", F_OK), 0);
}

// ---- signals passed on ----------------------------------------------------------------------

struct SignalCase {
    int signal;
    const char* name;
};

void PrintTo(const SignalCase& row, std::ostream* out) {
    *out << row.name;
}

class EmulatedBoardSignalTest : public ::testing::TestWithParam<SignalCase> {
protected:
    /// korvane_board running a shell that has said that `script_before_loop` is done.
    static DaemonRun started(const std::string& script_before_loop) {
        ::unlink("/tmp/ready");
        const std::string script = script_before_loop + "; touch /tmp/ready; while :; do sleep 0.02; done";
        return DaemonRun({KORVANE_BOARD_BINARY, "--", "/bin/sh", "-c", script}, {});
    }
};

TEST_P(EmulatedBoardSignalTest, PassesTheSignalOnToTheProgram) {
    // The program says when its handler is in place, then exits with 3 on the signal.
    DaemonRun run = started(std::string("trap 'exit 3' ") + GetParam().name);
    ASSERT_TRUE(wait_until([] { return ::access("/tmp/ready", F_OK) == 0; }, std::chrono::seconds(10)));
    run.send_signal(GetParam().signal);
    run.wait_for_exit(20);
    EXPECT_TRUE(run.exited_with(3)) << run.describe_end();
}

TEST_P(EmulatedBoardSignalTest, EndsAs128PlusTheSignalThatEndedTheProgram) {
    // The shell puts the signal's own action back and sends it to itself: it ends by that
    // signal, as a program without a handler would (SIGQUIT without leaving a core).
    const std::string name = GetParam().name;
    DaemonRun run = started("ulimit -c 0; trap 'trap - " + name + "; kill -" + name + " $$' " + name);
    ASSERT_TRUE(wait_until([] { return ::access("/tmp/ready", F_OK) == 0; }, std::chrono::seconds(10)));
    run.send_signal(GetParam().signal);
    run.wait_for_exit(20);
    EXPECT_TRUE(run.exited_with(128 + GetParam().signal)) << run.describe_end();
}

INSTANTIATE_TEST_SUITE_P(Forwarded, EmulatedBoardSignalTest,
                         ::testing::Values(SignalCase{SIGHUP, "HUP"}, SignalCase{SIGINT, "INT"},
                                           SignalCase{SIGQUIT, "QUIT"}, SignalCase{SIGTERM, "TERM"},
                                           SignalCase{SIGUSR1, "USR1"}, SignalCase{SIGUSR2, "USR2"}),
                         [](const auto& info) { return std::string("SIG") + info.param.name; });
