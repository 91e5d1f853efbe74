#include "LogOutput.h"

#include <cstdio>
#include <memory>
#include <thread>

#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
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

bool LogOutput::write_last_line(const std::string& line, std::chrono::milliseconds limit) {
    // Every log call checks the level first, so from here on no new line is queued.
    spdlog::set_level(spdlog::level::off);
    if (auto logger = spdlog::default_logger()) {
        logger->set_level(spdlog::level::off);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!drain(limit)) {
        return false;
    }
    // A thread that passed the level check just before may still queue a line. Once standard
    // output is locked here, the writer thread can put such a line out only before the last
    // one, or not at all. The lock is taken without waiting on an output that blocks again.
    while (::ftrylockfile(stdout) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    spdlog::pattern_formatter formatter(PATTERN, spdlog::pattern_time_type::local);
    spdlog::memory_buf_t text;
    formatter.format(spdlog::details::log_msg("", spdlog::level::info, line), text);
    // This thread holds the stream's lock, which stdio takes again for it.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return true;
}
