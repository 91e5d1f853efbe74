#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

#include <spdlog/sinks/base_sink.h>

/// Progress of a run on a stream: on a terminal one line rewritten in place, elsewhere a line
/// for every tenth of the way, so a log file does not fill with carriage returns.
class ProgressReporter {
public:
    ProgressReporter(std::ostream& out, std::string label, bool interactive);

    /// `done` of `total` `unit`s; a total of 0 counts as complete.
    void update(double done, double total, const std::string& unit);
    /// Ends the progress line.
    void finish();

private:
    std::ostream& out;
    std::string label;
    bool interactive;
    int shown_percent = -1;
    bool line_open = false;
};

/// Splits a sample line of three numbers separated by "; " (with a closing ";" when
/// `closing_semicolon` is set) into `values`. Returns false for anything else.
bool parse_sample_line(const std::string& line, bool closing_semicolon, double values[3]);

/// Takes the sample lines of a tuning routine from its logger and writes them to a CSV file,
/// reporting progress as they come.
///
/// STEP_SAMPLES lines are "time; target; measured" and become rows time_s,target_rad_s,
/// measured_rad_s. CALIBRATION lines are "ticks; target; power;" and carry no time, so the
/// sink stamps each row with the seconds since it was made, read from `now`: the robot's
/// clock, on which the routine paces its passes and which a simulated run may speed up. Lines of any other shape (the
/// process-wide logger's other messages) are not samples and are left out.
class SampleCsvSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    enum Format { STEP_SAMPLES, CALIBRATION };

    using Now = std::function<std::chrono::steady_clock::time_point()>;

    /// `expected_samples` only sizes the progress of STEP_SAMPLES runs.
    SampleCsvSink(std::ostream& csv, Format format, ProgressReporter& progress, size_t expected_samples, Now now);

    size_t samples();
    /// Value of the last row: measured speed, or encoder count of a calibration.
    double last_value();

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override;

private:
    std::ostream& csv;
    Format format;
    ProgressReporter& progress;
    size_t expected_samples;
    size_t rows = 0;
    double last = 0.0;
    Now now;
    std::chrono::steady_clock::time_point start;
};
