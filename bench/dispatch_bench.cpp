// Cost of one MessageProcessor::process_message call per request type, in-process, on the
// simulated board, for every type of the served-request table, with the service's logging (debug level, formatted into
// /dev/null). Reads inside their cache window are answered from the cache, as they are under load; the two blocking
// motions are measured on the path that refuses them while another motion holds the robot (a motion that runs costs its
// travel time, not dispatch time).
//
// Run: build-dir/bench/dispatch_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "ClosedLoopMotorController.h"
#include "FramedConnection.h"
#include "Korvane.pb.h"
#include "OdometryController.h"
#include "ServedRequests.h"
#include "communication/MessageProcessor.h"

namespace {

using korvane_client::make_request;

void run_dispatch(benchmark::State& state, const std::string& request) {
    for (auto _ : state) {
        std::unique_ptr<google::protobuf::Message> response(MessageProcessor::process_message(request));
        benchmark::DoNotOptimize(response.get());
    }
    state.SetItemsProcessed(state.iterations());
}

// A request of each served type as a client would send it; types that carry only their header
// need nothing more.
template <typename Request>
std::string sample_request() {
    return make_request<Request>().SerializeAsString();
}

template <>
std::string sample_request<Korvane::MotorsSetPowerRequest>() {
    auto request = make_request<Korvane::MotorsSetPowerRequest>();
    for (uint32_t port = 0; port < 4; ++port) {
        auto* entry = request.add_requests();
        entry->set_port(port);
        entry->set_power(0.0);
    }
    return request.SerializeAsString();
}

template <>
std::string sample_request<Korvane::MotorsSetSpeedRequest>() {
    auto request = make_request<Korvane::MotorsSetSpeedRequest>();
    for (uint32_t port = 0; port < 4; ++port) {
        auto* entry = request.add_requests();
        entry->set_port(port);
        entry->set_speed(0.0);
    }
    return request.SerializeAsString();
}

template <>
std::string sample_request<Korvane::DriveDistanceRequest>() {
    auto request = make_request<Korvane::DriveDistanceRequest>();
    request.set_distance_m(0.5);
    request.set_velocity_m_s(0.2);
    return request.SerializeAsString();
}

template <>
std::string sample_request<Korvane::TurnDegreesRequest>() {
    auto request = make_request<Korvane::TurnDegreesRequest>();
    request.set_angle_degrees(90.0);
    request.set_velocity_rad_s(1.5);
    return request.SerializeAsString();
}

std::string unknown() {
    Korvane::GenericRequest request;
    request.mutable_header()->set_message_type("Korvane.NoSuchRequest");
    return request.SerializeAsString();
}

// "EncoderReadPositions" for Korvane.EncoderReadPositionsRequest.
std::string benchmark_name(const google::protobuf::Descriptor* request) {
    std::string name = request->name();
    const std::string suffix = "Request";
    return name.substr(0, name.size() - suffix.size());
}

void register_every_served_type() {
    served_requests::for_each([](auto row) {
        using Request = typename decltype(row)::RequestType;
        benchmark::RegisterBenchmark(("run_dispatch/" + benchmark_name(Request::descriptor())).c_str(), run_dispatch,
                                     sample_request<Request>());
    });
    benchmark::RegisterBenchmark("run_dispatch/UnknownType", run_dispatch, unknown());
}

}  // namespace

int main(int argc, char** argv) {
    auto logger = spdlog::basic_logger_mt("null", "/dev/null");
    logger->set_pattern("%H:%M:%S.%e %^%-8l%$: %v", spdlog::pattern_time_type::local);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    // Holds the robot for the whole run, so motion requests are refused instead of driving.
    OdometryController::getInstance().try_claim_motion();

    register_every_served_type();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);
    std::_Exit(0);
}
