#include "DropReportingSink.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <spdlog/fmt/fmt.h>
#include <spdlog/pattern_formatter.h>

namespace {

// The colours spdlog's terminal sinks give each level, and the code that ends them.
constexpr std::array<const char*, spdlog::level::n_levels> LEVEL_COLOURS{
    "\033[37m", "\033[36m", "\033[32m", "\033[33m\033[1m", "\033[31m\033[1m", "\033[1m\033[41m", "\033[m"};
constexpr const char* COLOUR_RESET = "\033[m";

}  // namespace

DropReportingSink::DropReportingSink(int fd, size_t capacity, bool colour)
    : fd(fd), capacity(capacity), colour(colour), formatter(std::make_unique<spdlog::pattern_formatter>()) {
    writer = std::thread(&DropReportingSink::write_loop, this);
}

DropReportingSink::~DropReportingSink() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    lines_waiting.notify_one();
    writer.join();
}

void DropReportingSink::log(const spdlog::details::log_msg& message) {
    std::unique_lock<std::mutex> lock(mutex);
    if (closed) {
        return;
    }
    const bool wake = enqueue(message);
    lock.unlock();
    if (wake) {
        lines_waiting.notify_one();
    }
}

bool DropReportingSink::enqueue(const spdlog::details::log_msg& message) {
    if (queued_lines() >= capacity) {
        queued_from = line_ends.front();
        line_ends.pop_front();
        ++unreported_drops;
        ++lines_done;
        // The dropped lines' room is taken back once it is half of the buffer, so that an
        // output blocked for long neither grows the buffer nor moves it for every line.
        if (queued_from > queued_text.size() / 2) {
            queued_text.erase(0, queued_from);
            for (size_t& end : line_ends) {
                end -= queued_from;
            }
            queued_from = 0;
        }
    }
    format_into(message, queued_text);
    line_ends.push_back(queued_text.size());
    ++lines_logged;
    // An idle writer needs waking for the first line; a gathering one only for a full queue.
    const bool wake = writer_idle || queued_lines() == capacity / 2;
    writer_idle = false;
    return wake;
}

bool DropReportingSink::write_last(const spdlog::details::log_msg& message, std::chrono::milliseconds limit) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!closed) {
            enqueue(message);
            closed = true;
        }
    }
    return wait_written(limit);
}

void DropReportingSink::flush() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        write_now = true;
    }
    lines_waiting.notify_one();
}

void DropReportingSink::set_pattern(const std::string& pattern) {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void DropReportingSink::set_formatter(std::unique_ptr<spdlog::formatter> new_formatter) {
    std::lock_guard<std::mutex> lock(mutex);
    formatter = std::move(new_formatter);
}

bool DropReportingSink::wait_written(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    const uint64_t target = lines_logged;
    write_now = true;
    lines_waiting.notify_one();
    // This waits on the writer and its output, not on the robot, so it counts real time.
    return lines_written.wait_for(lock, limit, [&] { return lines_done >= target; });
}

void DropReportingSink::format_into(const spdlog::details::log_msg& message, std::string& text) {
    spdlog::memory_buf_t formatted;
    formatter->format(message, formatted);
    if (!colour || message.color_range_end <= message.color_range_start) {
        text.append(formatted.data(), formatted.size());
        return;
    }
    text.append(formatted.data(), message.color_range_start);
    text += LEVEL_COLOURS[static_cast<size_t>(message.level)];
    text.append(formatted.data() + message.color_range_start, message.color_range_end - message.color_range_start);
    text += COLOUR_RESET;
    text.append(formatted.data() + message.color_range_end, formatted.size() - message.color_range_end);
}

void DropReportingSink::write_loop() {
    std::unique_lock<std::mutex> lock(mutex);
    const auto urgent = [this] { return queued_lines() >= capacity / 2 || write_now || stopping; };
    while (true) {
        writer_idle = true;
        lines_waiting.wait(lock, [&] { return queued_lines() > 0 || urgent(); });
        writer_idle = false;
        // Lines come in runs while the robot moves: one write a batch period for as long as
        // they keep coming, then sleep until the next.
        while (true) {
            lines_waiting.wait_for(lock, BATCH_PERIOD, urgent);
            if (stopping && queued_lines() == 0) {
                return;
            }
            if (queued_lines() == 0 && !write_now) {
                break;
            }
            write_queued(lock);
        }
    }
}

void DropReportingSink::write_queued(std::unique_lock<std::mutex>& lock) {
    const size_t lines = queued_lines();
    batch_text.clear();
    if (unreported_drops > 0) {
        const std::string text =
            fmt::format("{} log lines were lost while standard output was blocked", unreported_drops);
        unreported_drops = 0;
        format_into(spdlog::details::log_msg("", spdlog::level::warn, text), batch_text);
        batch_text.append(queued_text, queued_from, std::string::npos);
    } else {
        // The common case: the queued text is the batch, taken whole with no copy (only a
        // drop leaves dropped text before queued_from).
        batch_text.swap(queued_text);
    }
    queued_text.clear();
    queued_from = 0;
    line_ends.clear();
    write_now = false;
    lock.unlock();
    write_fully(batch_text);
    lock.lock();
    lines_done += lines;
    lines_written.notify_all();
}

void DropReportingSink::write_fully(const std::string& text) const {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t result = ::write(fd, text.data() + written, text.size() - written);
        if (result > 0) {
            written += static_cast<size_t>(result);
        } else if (result < 0 && errno == EAGAIN) {
            // An output left non-blocking by whoever started us: wait until it takes more.
            pollfd output{fd, POLLOUT, 0};
            ::poll(&output, 1, -1);
        } else if (result < 0 && errno == EINTR) {
            continue;
        } else {
            // The reader has gone (the process ignores SIGPIPE) or the output failed: these
            // lines are lost, and the next batch tries again.
            return;
        }
    }
}
