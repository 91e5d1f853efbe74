// Cost of one MessageProcessor::process_message call per request type, in-process, on the
// simulated board, with the service's logging (debug level, formatted into /dev/null).
// Reads inside their cache window are answered from the cache, as they are under load; the
// two blocking motions are measured on the path that refuses them while another motion holds
// the robot (a motion that runs costs its travel time, not dispatch time).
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

template <typename T>
std::string plain() {
    return make_request<T>().SerializeAsString();
}

std::string set_power() {
    auto request = make_request<Korvane::MotorsSetPowerRequest>();
    for (uint32_t port = 0; port < 4; ++port) {
        auto* entry = request.add_requests();
        entry->set_port(port);
        entry->set_power(0.0);
    }
    return request.SerializeAsString();
}

std::string set_speed() {
    auto request = make_request<Korvane::MotorsSetSpeedRequest>();
    for (uint32_t port = 0; port < 4; ++port) {
        auto* entry = request.add_requests();
        entry->set_port(port);
        entry->set_speed(0.0);
    }
    return request.SerializeAsString();
}

std::string drive_distance() {
    auto request = make_request<Korvane::DriveDistanceRequest>();
    request.set_distance_m(0.5);
    request.set_velocity_m_s(0.2);
    return request.SerializeAsString();
}

std::string turn_degrees() {
    auto request = make_request<Korvane::TurnDegreesRequest>();
    request.set_angle_degrees(90.0);
    request.set_velocity_rad_s(1.5);
    return request.SerializeAsString();
}

std::string drive() {
    auto request = make_request<Korvane::DriveRequest>();
    request.set_linear_velocity_m_s(0.0);
    request.set_angular_velocity_rad_s(0.0);
    return request.SerializeAsString();
}

std::string unknown() {
    Korvane::GenericRequest request;
    request.mutable_header()->set_message_type("Korvane.NoSuchRequest");
    return request.SerializeAsString();
}

}  // namespace

BENCHMARK_CAPTURE(run_dispatch, EncoderReadPositions, plain<Korvane::EncoderReadPositionsRequest>());
BENCHMARK_CAPTURE(run_dispatch, EncoderReadVelocities, plain<Korvane::EncoderReadVelocitiesRequest>());
BENCHMARK_CAPTURE(run_dispatch, IRSensorsEnable, plain<Korvane::IRSensorsEnableRequest>());
BENCHMARK_CAPTURE(run_dispatch, IRSensorsDisable, plain<Korvane::IRSensorsDisableRequest>());
BENCHMARK_CAPTURE(run_dispatch, IRSensorsReadAll, plain<Korvane::IRSensorsReadAllRequest>());
BENCHMARK_CAPTURE(run_dispatch, MotorsSetPower4, set_power());
BENCHMARK_CAPTURE(run_dispatch, MotorsSetSpeed4, set_speed());
BENCHMARK_CAPTURE(run_dispatch, DriveDistanceRefused, drive_distance());
BENCHMARK_CAPTURE(run_dispatch, TurnDegreesRefused, turn_degrees());
BENCHMARK_CAPTURE(run_dispatch, Drive, drive());
BENCHMARK_CAPTURE(run_dispatch, HealthUpdate, plain<Korvane::HealthUpdateRequest>());
BENCHMARK_CAPTURE(run_dispatch, UnknownType, unknown());

int main(int argc, char** argv) {
    auto logger = spdlog::basic_logger_mt("null", "/dev/null");
    logger->set_pattern("%H:%M:%S.%e %^%-8l%$: %v", spdlog::pattern_time_type::local);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    // Holds the robot for the whole run, so motion requests are refused instead of driving.
    OdometryController::getInstance().try_claim_motion();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);
    std::_Exit(0);
}
