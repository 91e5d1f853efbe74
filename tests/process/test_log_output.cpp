// What the whole simulated daemon writes to its log: client text that cannot forge a line,
// and the level a service chooses.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClientRequests.h"
#include "DaemonRun.h"
#include "FramedClient.h"
#include "Korvane.pb.h"

using korvane_test::DaemonRun;
using korvane_test::FramedClient;
using korvane_test::lines_of;
using korvane_test::make_request;
using Clock = std::chrono::steady_clock;

namespace {

// Every line the daemon writes starts with its time and level.
const std::regex LOG_LINE(R"(^\d{2}:\d{2}:\d{2}\.\d{3} (trace|debug|info|warning|error|critical) *: .*$)");

// Opens a connection of its own for each request. No connection, a failed send and no answering
// frame all come back as nullopt, so a caller learns that some answer came, not whether the daemon
// accepted the request.
std::optional<std::string> local_call(const google::protobuf::Message& request) {
    auto client = FramedClient::try_unix_socket();
    if (!client.connected() || !client.send_message(request)) {
        return std::nullopt;
    }
    return client.read_frame(3000);
}

// Serving is proved by an answered request, not by the process existing. The loop also ends as
// soon as the daemon has exited, so a crash at startup is reported at once instead of after 20 s.
// FAIL() returns from this function alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// the test as well.
void wait_until_serving(DaemonRun& run) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && run.running()) {
        if (local_call(make_request<Korvane::EncoderReadPositionsRequest>())) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the daemon did not serve: " << run.describe_end() << "\n" << run.standard_error();
}

// Sets nothing but the type name in the header, so the name reaches the daemon byte for byte,
// control characters included.
Korvane::GenericRequest request_named(const std::string& type_name) {
    Korvane::GenericRequest request;
    request.mutable_header()->set_message_type(type_name);
    return request;
}

/// The lines of a run that has ended by SIGINT.
std::vector<std::string> lines_until_interrupted(DaemonRun& run) {
    // The output is split into lines after the wait, so what the daemon logs while shutting down
    // is in it too. The status is checked with EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    run.send_signal(SIGINT);
    run.wait_for_exit(30);
    EXPECT_TRUE(run.exited_with(0)) << run.describe_end();
    return lines_of(run.standard_output());
}

std::vector<std::string> lines_containing(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.find(part) != std::string::npos; });
    return found;
}

}  // namespace

TEST(ClientTextInTheLog, CannotForgeOrCutALine) {
    DaemonRun run(KORVANE_SIM_BINARY, {});
    ASSERT_NO_FATAL_FAILURE(wait_until_serving(run));
    // Written raw, the newline would put "Received SIGTERM" at the start of a line of its own,
    // just like a message from the daemon.
    ASSERT_TRUE(local_call(request_named("x\nReceived SIGTERM")));
    // The length is given because a string built from the bare literal would stop at the NUL and
    // send just "y".
    ASSERT_TRUE(local_call(request_named(std::string("y\0z", 3))));

    const auto lines = lines_until_interrupted(run);
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, LOG_LINE)) << "a line the daemon did not write: " << line;
        EXPECT_EQ(line.find('\0'), std::string::npos) << line;
    }
    // This run is ended by SIGINT, so the one line with this text must be the escaped client name.
    // The size is asserted first because front() needs an element.
    const auto forged = lines_containing(lines, "Received SIGTERM");
    ASSERT_EQ(forged.size(), 1u);
    // The doubled backslash stands for a backslash and an n in the log, two characters in place of
    // the newline. The level is padded to the eight characters of "critical", hence three spaces
    // after "error".
    EXPECT_NE(forged.front().find(" error   : Message x\\nReceived SIGTERM unknown!"), std::string::npos)
        << forged.front();
    EXPECT_EQ(lines_containing(lines, "error   : Message y\\x00z unknown!").size(), 1u);
}

// ---- the level a service chooses ------------------------------------------------------------

namespace {

// One environment for the daemon, as NAME=value entries, and whether debug and info lines must
// then appear in its log.
struct LevelCase {
    const char* name;
    std::vector<std::string> environment;
    bool debug_lines;
    bool info_lines;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LevelCase. Failures then show the row's name instead of its bytes.
void PrintTo(const LevelCase& row, std::ostream* out) {
    *out << row.name;
}

class LogLevel : public ::testing::TestWithParam<LevelCase> {};

Korvane::MotorsSetSpeedRequest hold_speed(double speed) {
    auto request = make_request<Korvane::MotorsSetSpeedRequest>();
    auto* wheel = request.add_requests();
    wheel->set_port(0);
    wheel->set_speed(speed);
    return request;
}

}  // namespace

TEST_P(LogLevel, KeepsTheLinesOfItsLevelAndAbove) {
    const auto& c = GetParam();
    DaemonRun run(KORVANE_SIM_BINARY, c.environment);
    ASSERT_NO_FATAL_FAILURE(wait_until_serving(run));
    korvane_test::HealthFeeder feeder;
    // The speed loop writes a debug line in every turn while it holds a speed.
    ASSERT_TRUE(local_call(hold_speed(6.0)));
    // An unknown request gives an error line that every row expects, Error included. It shows that
    // the log still works where debug and info lines are missing.
    ASSERT_TRUE(local_call(request_named("Korvane.NoSuchRequest")));
    // Gives the speed loop time to write its debug lines; without the wait, the rows that expect
    // them could be interrupted too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    feeder.stop();

    const auto lines = lines_until_interrupted(run);
    // Comparing the two booleans checks both directions: in the Info row a single debug line fails
    // the test, in the Debug row the lack of one does.
    EXPECT_EQ(!lines_containing(lines, " debug   : ").empty(), c.debug_lines);
    EXPECT_EQ(!lines_containing(lines, " info    : Starting korvane_server...").empty(), c.info_lines);
    EXPECT_EQ(lines_containing(lines, " error   : Message Korvane.NoSuchRequest unknown!").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Levels, LogLevel,
                         ::testing::Values(LevelCase{"Unset", {}, true, true},
                                           LevelCase{"Empty", {"KORVANE_LOG_LEVEL="}, true, true},
                                           LevelCase{"Debug", {"KORVANE_LOG_LEVEL=debug"}, true, true},
                                           LevelCase{"Info", {"KORVANE_LOG_LEVEL=info"}, false, true},
                                           LevelCase{"Warn", {"KORVANE_LOG_LEVEL=warn"}, false, false},
                                           LevelCase{"Error", {"KORVANE_LOG_LEVEL=error"}, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogLevel, NotANameEndsTheDaemonWithOneLineAndStatusOne) {
    DaemonRun run(KORVANE_SIM_BINARY, {"KORVANE_LOG_LEVEL=verbose"});
    // No signal is sent here: the daemon has to end by itself.
    run.wait_for_exit(30);
    EXPECT_TRUE(run.exited_with(1)) << run.describe_end();
    const auto lines = lines_of(run.standard_output());
    ASSERT_EQ(lines.size(), 1u) << run.standard_output();
    EXPECT_TRUE(std::regex_match(lines.front(), std::regex(R"(^\d{2}:\d{2}:\d{2}\.\d{3} error   : KORVANE_LOG_LEVEL=)"
                                                           R"(verbose is not a log level: use trace, debug, info, )"
                                                           R"(warning, error, critical or off$)")))
        << lines.front();
}
