/*
 * Writes a CSV row for each logged line that begins with a number: that number as the time, beside
 * the simulated left wheel's speed, read while the message is being handled.
 */
#include "TrueSpeedSink.h"

#include <cstdlib>
#include <string>

#include "SimBoard.h"

TrueSpeedSink::TrueSpeedSink(std::ostream& csv_in) : csv(csv_in) {
    csv << "time_s,true_rad_s\n";
}

void TrueSpeedSink::sink_it_(const spdlog::details::log_msg& message) {
    const std::string line(message.payload.data(), message.payload.size());
    char* end = nullptr;
    const double time_s = std::strtod(line.c_str(), &end);
    if (end == line.c_str()) {
        return;  // not a sample line
    }
    csv << time_s << ',' << sim::SimBoard::instance().truth().left_wheel_rad_s << '\n';
}

void TrueSpeedSink::flush_() {
    csv.flush();
}
