/*
 * Turns the harness's start and wait results into test failures, and lets tests look at log lines.
 * One sink on the default logger stores lines for every LogCapture; each capture only remembers
 * the index where its own part begins. install() has to run before captures can see anything.
 */
#include "DaemonHarness.h"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace korvane_test {

void wait_for_unix_socket() {
    if (!korvane_harness::wait_for_unix_socket()) {
        ADD_FAILURE() << "the local socket did not come up within 60 s";
    }
}

void wait_for_tcp_port() {
    if (!korvane_harness::wait_for_tcp_port()) {
        ADD_FAILURE() << "the TCP port did not come up within 60 s";
    }
}

void start_daemon(DaemonOptions options, bool reset_board) {
    const std::string failure = korvane_harness::start_daemon(options, reset_board);
    if (!failure.empty()) {
        ADD_FAILURE() << failure;
    }
}

// Keeps lines only while some LogCapture is alive, so that a test without one stores nothing.
struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> captured;
    int captures = 0;

    // base_sink calls this with mutex_ already held, so locking it here again would deadlock.
    void sink_it_(const spdlog::details::log_msg& message) override {
        if (captures > 0) {
            captured.emplace_back(message.payload.data(), message.payload.size());
        }
    }
    void flush_() override {}

    // The index of the next line.
    size_t begin_capture() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++captures;
        return captured.size();
    }
    // The store is emptied only when the last capture ends: clearing it earlier would shift the
    // indices that other live captures hold.
    void end_capture() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--captures == 0) {
            captured.clear();
        }
    }
    size_t next_line() {
        std::lock_guard<std::mutex> lock(mutex_);
        return captured.size();
    }
    std::vector<std::string> snapshot(size_t from) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<std::string>(captured.begin() + static_cast<std::ptrdiff_t>(std::min(from, captured.size())),
                                        captured.end());
    }

    // Lives as long as the process, like the logger that holds it.
    static std::shared_ptr<Sink>& instance() {
        static auto* sink = new std::shared_ptr<Sink>(std::make_shared<Sink>());
        return *sink;
    }
};

void LogCapture::install() {
    spdlog::default_logger()->sinks().push_back(Sink::instance());
}

// The order of the members matters: sink is declared before first_line, whose initializer already
// calls through it.
LogCapture::LogCapture() : sink(Sink::instance()), first_line(sink->begin_capture()) {}

LogCapture::~LogCapture() {
    sink->end_capture();
}

std::vector<std::string> LogCapture::lines() const {
    return sink->snapshot(first_line);
}

int LogCapture::count(const std::string& text) const {
    const auto all = lines();
    return static_cast<int>(std::count_if(
        all.begin(), all.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// Moves only this capture's starting index; the stored lines stay for other captures. With 7 lines
// stored, first_line becomes 7 and lines() is empty until an eighth arrives.
void LogCapture::clear() {
    first_line = sink->next_line();
}

}  // namespace korvane_test
