#pragma once

#include <mutex>
#include <ostream>

#include <spdlog/sinks/base_sink.h>

/// Beside a step-response routine's samples ("time; target; measured"), the simulated left
/// drive wheel's true speed at the moment of each sample, as CSV rows "time_s,true_rad_s".
/// The measured speed is the board's register, a 20 ms window behind the wheel; this is the
/// wheel itself.
class TrueSpeedSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit TrueSpeedSink(std::ostream& csv);

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override;

private:
    std::ostream& csv;
};
