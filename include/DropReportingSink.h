#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <spdlog/sinks/sink.h>

/// Passes every line to the output sink, and before the first line written after some were
/// dropped (the asynchronous queue overran while the output was blocked) writes one warning
/// that says how many were lost. Also counts completed flushes, so that the end of the
/// process can tell when everything queued before a flush has been written.
class DropReportingSink : public spdlog::sinks::sink {
public:
    DropReportingSink(std::shared_ptr<spdlog::sinks::sink> output, std::function<size_t()> dropped_lines);

    void log(const spdlog::details::log_msg& message) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    uint64_t flushes_completed() const;

private:
    std::shared_ptr<spdlog::sinks::sink> output;
    std::function<size_t()> dropped_lines;
    size_t reported_drops = 0;
    std::mutex report_mutex;
    std::atomic<uint64_t> flushes{0};
};
