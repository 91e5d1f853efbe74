// Cost of the simulated board's physics for the ways the daemon and the tests ask it.
//
// "cpu_per_sim_second" is the CPU time spent per simulated second: divided by one second, the
// share of a core the model takes when it is asked at that rate in real time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "RegisterFile.h"
#include "RobotModel.h"
#include "SimBoard.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Rig {
    sim::RegisterFile registers{};
    sim::RobotModel model;
    Clock::time_point now = Clock::time_point(std::chrono::hours(1));

    Rig() {
        model.power_on(registers);
        model.advance(now, registers);
    }
    void drive(double left_percent, double right_percent) {
        set(sim::RobotModel::LEFT_WHEEL_PORT, sim::motor_mode::FORWARD, left_percent);
        set(sim::RobotModel::RIGHT_WHEEL_PORT, sim::motor_mode::BACKWARD, right_percent);
        for (int sensor = 0; sensor < sim::RobotModel::IR_SENSOR_COUNT; ++sensor) {
            registers[sim::reg::IR_LED + sensor] = 1;
        }
    }
    void set(int port, uint8_t mode, double percent) {
        sim::write_u16(registers, sim::reg::MOTOR_PWM_H + 2 * port, static_cast<uint16_t>(percent * 655.35));
        registers[sim::reg::PWM_CTRL + port] = mode;
    }
};

void report(benchmark::State& state, double simulated_seconds_per_iteration) {
    state.counters["cpu_per_sim_second"] =
        benchmark::Counter(simulated_seconds_per_iteration * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void poll(benchmark::State& state, Rig& rig, Clock::duration period) {
    for (auto _ : state) {
        rig.now += period;
        rig.model.advance(rig.now, rig.registers);
        benchmark::DoNotOptimize(rig.registers.data());
    }
    report(state, std::chrono::duration<double>(period).count());
}

// The watchdog's read every 250 ms with the robot standing still.
void BM_AtRestPolledEvery250ms(benchmark::State& state) {
    Rig rig;
    poll(state, rig, 250ms);
}
BENCHMARK(BM_AtRestPolledEvery250ms);

// Nobody asks the board for an hour.
void BM_AtRestOneHourGap(benchmark::State& state) {
    Rig rig;
    poll(state, rig, std::chrono::hours(1));
}
BENCHMARK(BM_AtRestOneHourGap);

// The speed loop's reads every 4 ms while both wheels drive a curve.
void BM_DrivingPolledEvery4ms(benchmark::State& state) {
    Rig rig;
    rig.drive(60.0, 45.0);
    poll(state, rig, 4ms);
}
BENCHMARK(BM_DrivingPolledEvery4ms);

// The watchdog's reads every 250 ms while the wheels keep a constant duty.
void BM_DrivingPolledEvery250ms(benchmark::State& state) {
    Rig rig;
    rig.drive(60.0, 45.0);
    poll(state, rig, 250ms);
}
BENCHMARK(BM_DrivingPolledEvery250ms);

// A whole daemon lifetime (twelve hours) of driving in circles against the walls, unobserved.
void BM_DrivingTwelveHourGap(benchmark::State& state) {
    Rig rig;
    rig.drive(100.0, 90.0);
    poll(state, rig, std::chrono::hours(12));
}
BENCHMARK(BM_DrivingTwelveHourGap)->Unit(benchmark::kMillisecond);

// A test's look at the true pose through the board, on the real clock, at rest.
void BM_SimBoardTruePoseAtRest(benchmark::State& state) {
    sim::SimBoard& board = sim::SimBoard::instance();
    for (auto _ : state) {
        benchmark::DoNotOptimize(board.true_pose());
    }
}
BENCHMARK(BM_SimBoardTruePoseAtRest);

}  // namespace

BENCHMARK_MAIN();
