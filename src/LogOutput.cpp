#include "LogOutput.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <spdlog/details/os.h>
#include <spdlog/spdlog.h>

#include "DropReportingSink.h"

void LogOutput::use_asynchronous_stdout() {
    const bool colour = spdlog::details::os::in_terminal(stdout) && spdlog::details::os::is_color_terminal();
    auto sink = std::make_shared<DropReportingSink>(STDOUT_FILENO, QUEUE_LINES, colour);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::move(sink)));
}

bool LogOutput::drain(std::chrono::milliseconds limit) {
    auto logger = spdlog::default_logger();
    if (!logger) {
        return true;
    }
    std::shared_ptr<DropReportingSink> sink;
    if (!logger->sinks().empty()) {
        sink = std::dynamic_pointer_cast<DropReportingSink>(logger->sinks().front());
    }
    if (!sink) {
        // A synchronous logger has written everything by the time flush returns.
        logger->flush();
        return true;
    }
    return sink->wait_written(limit);
}

std::optional<spdlog::level::level_enum> LogOutput::level_named(const char* name) {
    if (name == nullptr || *name == '\0') {
        return spdlog::level::debug;
    }
    // from_str gives `off` for every name it does not know.
    const auto level = spdlog::level::from_str(name);
    if (level == spdlog::level::off && std::strcmp(name, "off") != 0) {
        return std::nullopt;
    }
    return level;
}

namespace {

std::shared_ptr<DropReportingSink> queued_sink_of(const std::shared_ptr<spdlog::logger>& logger) {
    if (!logger || logger->sinks().empty()) {
        return nullptr;
    }
    return std::dynamic_pointer_cast<DropReportingSink>(logger->sinks().front());
}

}  // namespace

bool LogOutput::write_last_line(const std::string& line, std::chrono::milliseconds limit) {
    auto logger = spdlog::default_logger();
    const auto sink = queued_sink_of(logger);
    if (!sink) {
        if (logger) {
            logger->info(line);
            logger->flush();
        }
        return true;
    }
    // Every log call checks the level first, so no thread starts a new line from here on; the
    // sink drops any that one had already begun.
    spdlog::set_level(spdlog::level::off);
    return sink->write_last(spdlog::details::log_msg("", spdlog::level::info, line), limit);
}
