#include "DaemonHarness.h"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace korvane_test {

void wait_for_unix_socket() {
    if (!korvane_harness::wait_for_unix_socket()) {
        ADD_FAILURE() << "the local socket did not come up within 5 s";
    }
}

void wait_for_tcp_port() {
    if (!korvane_harness::wait_for_tcp_port()) {
        ADD_FAILURE() << "the TCP port did not come up within 5 s";
    }
}

void start_daemon(DaemonOptions options, bool reset_board) {
    const std::string failure = korvane_harness::start_daemon(options, reset_board);
    if (!failure.empty()) {
        ADD_FAILURE() << failure;
    }
}

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> captured;

    void sink_it_(const spdlog::details::log_msg& message) override {
        captured.emplace_back(message.payload.data(), message.payload.size());
    }
    void flush_() override {}

    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return captured;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        captured.clear();
    }
};

LogCapture::LogCapture() : sink(std::make_shared<Sink>()) {
    spdlog::default_logger()->sinks().push_back(sink);
}

LogCapture::~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
    return sink->snapshot();
}

int LogCapture::count(const std::string& text) const {
    const auto all = sink->snapshot();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

void LogCapture::clear() {
    sink->reset();
}

}  // namespace korvane_test
