// What the whole simulated daemon writes to its log: client text that cannot forge a line.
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

std::optional<std::string> local_call(const google::protobuf::Message& request) {
    auto client = FramedClient::try_unix_socket();
    if (!client.connected() || !client.send_message(request)) {
        return std::nullopt;
    }
    return client.read_frame(3000);
}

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

Korvane::GenericRequest request_named(const std::string& type_name) {
    Korvane::GenericRequest request;
    request.mutable_header()->set_message_type(type_name);
    return request;
}

/// The lines of a run that has ended by SIGINT.
std::vector<std::string> lines_until_interrupted(DaemonRun& run) {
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
    ASSERT_TRUE(local_call(request_named("x\nReceived SIGTERM")));
    ASSERT_TRUE(local_call(request_named(std::string("y\0z", 3))));

    const auto lines = lines_until_interrupted(run);
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, LOG_LINE)) << "a line the daemon did not write: " << line;
        EXPECT_EQ(line.find('\0'), std::string::npos) << line;
    }
    const auto forged = lines_containing(lines, "Received SIGTERM");
    ASSERT_EQ(forged.size(), 1u);
    EXPECT_NE(forged.front().find(" error   : Message x\\nReceived SIGTERM unknown!"), std::string::npos)
        << forged.front();
    EXPECT_EQ(lines_containing(lines, "error   : Message y\\x00z unknown!").size(), 1u);
}
