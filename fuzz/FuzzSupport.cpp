#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "ClosedLoopMotorController.h"
#include "Korvane.pb.h"
#include "OdometryController.h"
#include "SimBoard.h"

namespace fuzz_support {

namespace {

// Keeps the error lines in memory; the console would slow each input down by orders of
// magnitude. Targets clear it at the end of each input.
struct CountingSink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> lines;
    bool overflowed = false;

    void sink_it_(const spdlog::details::log_msg& message) override {
        if (lines.size() < MAX_KEPT_ERROR_LINES) {
            lines.emplace_back(message.payload.data(), message.payload.size());
        } else {
            overflowed = true;
        }
    }
    void flush_() override {}

    long count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (overflowed) {
            std::fprintf(stderr, "fuzz_support: more than %zu error lines to count\n", MAX_KEPT_ERROR_LINES);
            std::abort();
        }
        long result = 0;
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) {
                ++result;
            }
        }
        return result;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Frees the strings and the vector's storage, not only its elements.
        std::vector<std::string>().swap(lines);
        overflowed = false;
    }
};

std::shared_ptr<CountingSink>& sink() {
    // Lives as long as the process, like the logger that holds it.
    static auto* instance = new std::shared_ptr<CountingSink>(std::make_shared<CountingSink>());
    return *instance;
}

// libprotobuf writes an error line for every input with a string that is not UTF-8 ("String
// field 'Korvane.Header.message_type' contains invalid UTF-8 data ..."), tens of thousands a
// minute that bury libFuzzer's own output. Only a fatal one, which ends the run, is written.
void protobuf_fatal_lines_only(google::protobuf::LogLevel level, const char* filename, int line,
                               const std::string& message) {
    if (level == google::protobuf::LOGLEVEL_FATAL) {
        std::fprintf(stderr, "[libprotobuf FATAL %s:%d] %s\n", filename, line, message.c_str());
    }
}

}  // namespace

void quiet_logging() {
    auto logger = std::make_shared<spdlog::logger>("fuzz", sink());
    logger->set_level(spdlog::level::err);
    spdlog::set_default_logger(logger);
    google::protobuf::SetLogHandler(protobuf_fatal_lines_only);
}

long error_lines_containing(const std::string& text) {
    return sink()->count(text);
}

void clear_error_lines() {
    sink()->clear();
}

void end_input() {
    clear_error_lines();
    sim::SimBoard::instance().clear_frames();
}

void hold_motion_claim() {
    if (!OdometryController::getInstance().try_claim_motion()) {
        std::abort();
    }
}

void stop_wheels_after(const std::string& request) {
    Korvane::GenericRequest message;
    message.ParseFromString(request);
    const std::string& type = message.header().message_type();
    if (type == Korvane::MotorsSetPowerRequest::descriptor()->full_name() ||
        type == Korvane::MotorsSetSpeedRequest::descriptor()->full_name() ||
        type == Korvane::DriveRequest::descriptor()->full_name()) {
        ClosedLoopMotorController::getInstance().stop_all();
    }
}

}  // namespace fuzz_support
