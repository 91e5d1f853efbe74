// The log's way out, on a socket whose every write is one record: the lines of a turn leave
// in one write, and an output that takes nothing costs the oldest lines and one warning.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include "DropReportingSink.h"

namespace {

constexpr const char* FILLER = "F";

/// A pair of record sockets: the sink writes to one end, the test reads the other. The test
/// can fill it, so that the sink's writes block as on a stalled journal.
class RecordOutput {
public:
    RecordOutput() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0); }
    ~RecordOutput() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    RecordOutput(const RecordOutput&) = delete;
    RecordOutput& operator=(const RecordOutput&) = delete;

    int write_end() const { return fds[0]; }

    void fill() {
        while (::send(fds[0], FILLER, 1, MSG_DONTWAIT) == 1) {
        }
    }

    /// The records that carry log lines, read until `lines` lines have come.
    std::vector<std::string> records_until(size_t lines) {
        std::vector<std::string> records;
        size_t seen = 0;
        while (seen < lines) {
            char buffer[65536];
            const ssize_t size = ::recv(fds[1], buffer, sizeof buffer, 0);
            if (size <= 0) {
                ADD_FAILURE() << "the output ended";
                break;
            }
            const std::string record(buffer, static_cast<size_t>(size));
            if (record == FILLER) {
                continue;
            }
            records.push_back(record);
            for (const char c : record) {
                seen += c == '\n' ? 1 : 0;
            }
        }
        return records;
    }

private:
    int fds[2] = {-1, -1};
};

std::vector<std::string> lines_in(const std::vector<std::string>& records) {
    std::vector<std::string> lines;
    for (const auto& record : records) {
        size_t start = 0;
        for (size_t end = record.find('\n'); end != std::string::npos; end = record.find('\n', start)) {
            lines.push_back(record.substr(start, end - start));
            start = end + 1;
        }
    }
    return lines;
}

spdlog::logger logger_on(const std::shared_ptr<DropReportingSink>& sink) {
    spdlog::logger logger("", sink);
    logger.set_pattern("%l %v");
    logger.set_level(spdlog::level::trace);
    return logger;
}

}  // namespace

TEST(DropReportingSink, WritesTheLinesOfATurnInOneWriteAndInOrder) {
    RecordOutput output;
    auto sink = std::make_shared<DropReportingSink>(output.write_end(), 64, false);
    auto logger = logger_on(sink);
    // While the output takes nothing, the writer holds at most its first batch; every other
    // line waits for the next write.
    output.fill();
    for (int i = 0; i < 10; ++i) {
        logger.debug("line {}", i);
    }
    EXPECT_FALSE(sink->wait_written(std::chrono::milliseconds(50)));
    const auto records = output.records_until(10);
    EXPECT_LE(records.size(), 2u);
    const auto lines = lines_in(records);
    ASSERT_EQ(lines.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(lines[i], "debug line " + std::to_string(i));
    }
    EXPECT_TRUE(sink->wait_written(std::chrono::seconds(10)));
}

// The queue takes back the room of the dropped lines several times over in this overrun.
TEST(DropReportingSink, BlockedOutputCostsTheOldestLinesAndOneWarningThatCountsThem) {
    RecordOutput output;
    constexpr int CAPACITY = 4;
    constexpr int LOGGED = 20;
    auto sink = std::make_shared<DropReportingSink>(output.write_end(), CAPACITY, false);
    auto logger = logger_on(sink);
    output.fill();
    for (int i = 0; i < LOGGED; ++i) {
        logger.info("line {}", i);
    }
    // The writer holds one batch at most, the queue the newest lines: the rest are lost.
    ASSERT_FALSE(sink->wait_written(std::chrono::milliseconds(50)));
    std::vector<std::string> lines;
    int warnings = 0;
    int lost = 0;
    size_t warning_at = 0;
    while (static_cast<int>(lines.size()) + lost < LOGGED) {
        for (const auto& line : lines_in(output.records_until(1))) {
            const std::string warning_end = " log lines were lost while standard output was blocked";
            if (line.size() > warning_end.size() &&
                line.compare(line.size() - warning_end.size(), std::string::npos, warning_end) == 0) {
                ++warnings;
                lost += std::stoi(line.substr(std::string("warning ").size()));
                warning_at = lines.size();
                EXPECT_EQ(line.rfind("warning ", 0), 0u) << line;
            } else {
                lines.push_back(line);
            }
        }
    }
    // One warning for the lines lost while the writer was blocked; on a slow machine the
    // writer may take its first batch only after the first lines were lost, and that batch
    // carries a warning of its own.
    EXPECT_GE(warnings, 1);
    EXPECT_LE(warnings, 2);
    EXPECT_GE(lost, LOGGED - 2 * CAPACITY);
    ASSERT_EQ(static_cast<int>(lines.size()) + lost, LOGGED);
    // What is written is in order, ends with the newest lines, and the warning stands where the
    // lost lines were.
    int previous = -1;
    for (const auto& line : lines) {
        const int number = std::stoi(line.substr(std::string("info line ").size()));
        EXPECT_EQ(line, "info line " + std::to_string(number));
        EXPECT_GT(number, previous) << line;
        previous = number;
    }
    EXPECT_EQ(lines.back(), "info line " + std::to_string(LOGGED - 1));
    EXPECT_GE(lines.size() - warning_at, static_cast<size_t>(CAPACITY));
    EXPECT_TRUE(sink->wait_written(std::chrono::seconds(10)));
}
