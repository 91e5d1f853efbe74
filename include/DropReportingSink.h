#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

/// Formats every line as it is logged into a bounded queue, and writes the queued lines from a
/// writer thread of its own, so that a file descriptor nobody drains (a stalled journal, a
/// terminal on hold, a pipe nobody reads) costs the oldest queued lines and never blocks the
/// thread that logs. The writer gathers the lines of one batch period and writes them in one
/// call, sooner once half the queue is full; without lines it sleeps until the next one comes.
/// Before the first line written after some were dropped it writes one warning that says how
/// many were lost.
class DropReportingSink : public spdlog::sinks::sink {
public:
    /// How long the writer lets lines gather before it writes them.
    static constexpr std::chrono::milliseconds BATCH_PERIOD{20};

    /// Writes to `fd` (which it does not own), holds at most `capacity` lines, and colours the
    /// level of each line, as a terminal shows it, if `colour`.
    DropReportingSink(int fd, size_t capacity, bool colour);
    /// Writes what is still queued, then stops the writer.
    ~DropReportingSink() override;
    DropReportingSink(const DropReportingSink&) = delete;
    DropReportingSink& operator=(const DropReportingSink&) = delete;

    void log(const spdlog::details::log_msg& message) override;
    /// Asks the writer to write the queued lines now; does not wait for it.
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    /// Waits until every line logged before the call has been written (or dropped), for at
    /// most `limit` of real time. Returns false if they were not out by then.
    bool wait_written(std::chrono::milliseconds limit);

    /// Ends the output with `message`: the lines logged before it are written first, and every
    /// line logged after it is dropped. Waits as wait_written does.
    bool write_last(const spdlog::details::log_msg& message, std::chrono::milliseconds limit);

private:
    /// Appends the formatted line to `text`.
    void format_into(const spdlog::details::log_msg& message, std::string& text);
    /// Queues the line, dropping the oldest when the queue is full; returns whether the
    /// writer needs waking. Called under `mutex`.
    bool enqueue(const spdlog::details::log_msg& message);
    size_t queued_lines() const { return line_ends.size(); }
    void write_loop();
    void write_queued(std::unique_lock<std::mutex>& lock);
    void write_fully(const std::string& text) const;

    const int fd;
    const size_t capacity;
    const bool colour;
    std::unique_ptr<spdlog::formatter> formatter;

    std::mutex mutex;
    std::condition_variable lines_waiting;
    std::condition_variable lines_written;
    // The queued lines' text, one after the other from `queued_from` on, and where each ends:
    // one buffer kept from batch to batch instead of a string for every line.
    std::string queued_text;
    size_t queued_from = 0;
    std::deque<size_t> line_ends;
    size_t unreported_drops = 0;
    uint64_t lines_logged = 0;
    uint64_t lines_done = 0;
    bool writer_idle = false;
    bool write_now = false;
    bool stopping = false;
    // The last line is queued: nothing logged after it is written.
    bool closed = false;
    // Only the writer thread touches it: the text of one batch, swapped with `queued_text`, so
    // that the two buffers' memory serves every batch.
    std::string batch_text;
    std::thread writer;
};
