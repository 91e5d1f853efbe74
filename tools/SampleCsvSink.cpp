/*
 * Turns the sample lines a tuning routine logs into CSV rows and a progress display. A log message
 * enters at sink_it_, which drops whatever parse_sample_line rejects, writes the rest as a row and
 * hands the progress to the reporter. The sink holds references to the stream and the reporter, so
 * both must outlive it. The row count and last value are shared with the getters under the base
 * sink's mutex.
 */
#include "SampleCsvSink.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

ProgressReporter::ProgressReporter(std::ostream& out, std::string label, bool interactive)
    : out(out), label(std::move(label)), interactive(interactive) {}

void ProgressReporter::update(double done, double total, const std::string& unit) {
    int percent = 100;
    if (total != 0.0) {
        // Rounding down keeps 100 for a finished run: 299 of 300 is 99.67 and gives 99.
        percent = static_cast<int>(std::floor(100.0 * done / total));
    }
    // A wheel that overshoots, say 2800 of 2770 ticks, stays at 100 here, while the text still
    // prints the real counts.
    percent = std::max(0, std::min(100, percent));
    // Rewriting a terminal line costs little; elsewhere every line stays, so print tenths.
    const int shown = interactive ? percent : percent / 10 * 10;
    // The initial -1 matches no percentage, so the first update is always printed. Off a terminal,
    // 40 to 49 all map to 40 and give one line.
    if (shown == shown_percent) {
        return;
    }
    shown_percent = shown;
    const std::string text = fmt::format("{}: {:.0f} of {:.0f} {} ({} %)", label, done, total, unit, percent);
    if (interactive) {
        // The escape sequence erases what a longer previous text would leave behind the new one.
        out << '\r' << text << "\x1b[K" << std::flush;
        line_open = true;
    } else {
        out << text << '\n' << std::flush;
    }
}

void ProgressReporter::finish() {
    if (line_open) {
        out << '\n' << std::flush;
        line_open = false;
    }
}

bool parse_sample_line(const std::string& line, bool closing_semicolon, double values[3]) {
    const char* cursor = line.c_str();
    const char* const end = cursor + line.size();
    for (int i = 0; i < 3; ++i) {
        // strtod would skip leading blanks; the routines write none.
        if (cursor >= end || std::isspace(static_cast<unsigned char>(*cursor))) {
            return false;
        }
        // strtod sets errno only on a range error and never clears it, so an old ERANGE would
        // reject a good number.
        errno = 0;
        char* after = nullptr;
        values[i] = std::strtod(cursor, &after);
        if (after == cursor || errno == ERANGE) {
            return false;
        }
        cursor = after;
        const bool last = i == 2;
        if (!last || closing_semicolon) {
            if (cursor >= end || *cursor != ';') {
                return false;
            }
            ++cursor;
            if (!last) {
                if (cursor >= end || *cursor != ' ') {
                    return false;
                }
                ++cursor;
            }
        }
    }
    // Anything left over rejects the line: "1; 2; 3;" passes only with closing_semicolon set, "1;
    // 2; 3" only without. On false, values may already be partly overwritten.
    return cursor == end;
}

SampleCsvSink::SampleCsvSink(std::ostream& csv, Format format, ProgressReporter& progress, size_t expected_samples,
                             Now now)
    : csv(csv), format(format), progress(progress), expected_samples(expected_samples), now(std::move(now)) {
    // The parameter hides the member and has been moved from, hence this->.
    start = this->now();
    if (format == STEP_SAMPLES) {
        csv << "time_s,target_rad_s,measured_rad_s\n";
    } else {
        csv << "time_s,ticks,target_ticks,power_percent\n";
    }
}

size_t SampleCsvSink::samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rows;
}

double SampleCsvSink::last_value() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last;
}

void SampleCsvSink::sink_it_(const spdlog::details::log_msg& message) {
    const std::string line(message.payload.data(), message.payload.size());
    double values[3];
    if (!parse_sample_line(line, format == CALIBRATION, values)) {
        return;
    }
    ++rows;
    if (format == STEP_SAMPLES) {
        csv << fmt::format("{:.4f},{:.4f},{:.4f}\n", values[0], values[1], values[2]);
        last = values[2];
        progress.update(static_cast<double>(rows), static_cast<double>(expected_samples), "samples");
    } else {
        const double seconds = std::chrono::duration<double>(now() - start).count();
        csv << fmt::format("{:.4f},{:.0f},{:.0f},{:.4f}\n", seconds, values[0], values[1], values[2]);
        // Magnitudes let a backward run count up too: -1385 of -2770 ticks is 50 %.
        last = values[0];
        // Progress as the share of the way from the start count (0) to the target.
        progress.update(std::fabs(values[0]), std::fabs(values[1]), "ticks");
    }
}

void SampleCsvSink::flush_() {
    csv.flush();
}
