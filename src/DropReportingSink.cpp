#include "DropReportingSink.h"

#include <string>

#include <spdlog/fmt/fmt.h>

DropReportingSink::DropReportingSink(std::shared_ptr<spdlog::sinks::sink> output, std::function<size_t()> dropped_lines)
    : output(std::move(output)), dropped_lines(std::move(dropped_lines)) {}

void DropReportingSink::log(const spdlog::details::log_msg& message) {
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        const size_t dropped = dropped_lines();
        if (dropped > reported_drops) {
            const std::string text =
                fmt::format("{} log lines were lost while standard output was blocked", dropped - reported_drops);
            reported_drops = dropped;
            const spdlog::details::log_msg warning(message.logger_name, spdlog::level::warn, text);
            output->log(warning);
        }
    }
    output->log(message);
}

void DropReportingSink::flush() {
    output->flush();
    flushes.fetch_add(1);
}

void DropReportingSink::set_pattern(const std::string& pattern) {
    output->set_pattern(pattern);
}

void DropReportingSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    output->set_formatter(std::move(formatter));
}

uint64_t DropReportingSink::flushes_completed() const {
    return flushes.load();
}
