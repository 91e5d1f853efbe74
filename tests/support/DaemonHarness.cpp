#include "DaemonHarness.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "FramedClient.h"
#include "HealthChecker.h"
#include "communication/TCPSocketServer.h"
#include "communication/UnixSocketServer.h"
#include "reset.h"

namespace korvane_test {

namespace {

template <typename Connect>
void wait_until_connectable(Connect connect, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (connect()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << what << " did not come up within 5 s";
}

}  // namespace

void wait_for_unix_socket() {
    wait_until_connectable(
        [] { return FramedClient::try_unix_socket().connected(); },
        "the local socket");
}

void wait_for_tcp_port() {
    wait_until_connectable(
        [] { return FramedClient::try_tcp().connected(); },
        "the TCP port");
}

void start_daemon(DaemonOptions options, bool reset_board) {
    if (reset_board) {
        Reset::reset_robot();
    }
    spdlog::set_pattern("%H:%M:%S.%e %^%-8l%$: %v", spdlog::pattern_time_type::local);
    spdlog::set_level(spdlog::level::info);

    // Like main's, these live as long as the process.
    if (options.unix_server) {
        new UnixSocketServer();
    }
    if (options.tcp_server) {
        new TCPSocketServer();
    }
    if (options.watchdog) {
        HealthChecker::getInstance();
    }
    if (options.unix_server) {
        wait_for_unix_socket();
    }
    if (options.tcp_server) {
        wait_for_tcp_port();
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
