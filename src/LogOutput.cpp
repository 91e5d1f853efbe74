#include "LogOutput.h"

#include <cstring>
#include <memory>
#include <thread>

#include <spdlog/async.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "DropReportingSink.h"

void LogOutput::use_asynchronous_stdout() {
    spdlog::init_thread_pool(QUEUE_LINES, 1);
    std::weak_ptr<spdlog::details::thread_pool> pool = spdlog::thread_pool();
    auto sink = std::make_shared<DropReportingSink>(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(), [pool] {
        const auto live_pool = pool.lock();
        return live_pool ? live_pool->overrun_counter() : 0;
    });
    auto logger = std::make_shared<spdlog::async_logger>("", std::move(sink), spdlog::thread_pool(),
                                                         spdlog::async_overflow_policy::overrun_oldest);
    spdlog::set_default_logger(std::move(logger));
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
    // The flush is queued behind every earlier line; once the writer has done it, they are out.
    // This waits on the writer and its output, not on the robot, so it counts real time.
    const uint64_t flushes_before = sink->flushes_completed();
    logger->flush();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (sink->flushes_completed() == flushes_before) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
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
