// The floor a control loop's CPU is measured against: threads that do nothing but sleep for
// a period, again and again, as the daemon's loops do between their turns.
//
//   build-dir/bench/sleep_loop_bench PERIOD_MS [THREADS]     runs until it is killed

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void sleep_loop(int period_ms) {
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int period_ms = argc >= 2 ? std::atoi(argv[1]) : 0;
    const int threads = argc >= 3 ? std::atoi(argv[2]) : 1;
    if (period_ms <= 0 || threads <= 0 || argc > 3) {
        std::fprintf(stderr, "usage: %s PERIOD_MS [THREADS]\n", argv[0]);
        return 64;
    }
    std::vector<std::thread> others;
    for (int i = 1; i < threads; ++i) {
        others.emplace_back(sleep_loop, period_ms);
    }
    sleep_loop(period_ms);
}
