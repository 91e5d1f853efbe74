// What a line of the daemon's log costs on its way into journald, by the two ways a service
// has: its standard output as a stream to journald (what the unit gives it, and what the
// daemon writes, one write for the lines of about 20 ms), or journald's native protocol, one
// datagram a line through sd_journal_send. Both run in this process against the same journald
// at the daemon's rate (four lines every 4 ms, as the speed loop holding two wheels writes
// them), in alternating windows so that both see the same load. Counted: this process's CPU
// and journald's (from /proc/PID/schedstat) per line.
//
//   build-dir/bench/journal_bench JOURNALD_PID [WINDOW_S [ROUNDS]]
// scripts/journal-cost.sh starts a journald of its own for it.

#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/fmt/fmt.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto TURN = std::chrono::milliseconds(4);
constexpr int LINES_PER_TURN = 4;
constexpr int TURNS_PER_BATCH = 5;  // the writer's 20 ms

double thread_cpu_us() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double process_cpu_us(int pid) {
    // Journald is single-threaded: its main thread's count is the process's.
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    schedstat >> nanoseconds;
    return nanoseconds / 1e3;
}

// A line as the speed loop writes it, numbers changing from line to line.
std::string line(long n) {
    const double x = static_cast<double>(n % 1000) / 7.0;
    return fmt::format(
        "03:41:06.043 debug   : PID: E{:.4f} P{:.4f} I{:.4f} D0.0000 O{:.4f} EP{:.4f} DS0.0041, "
        "SP{:.4f} PV{:.4f}\n",
        x, -x, x / 3, x * 2, x + 1, x - 1, x / 2);
}

struct Cost {
    double own_us_per_line;
    double journald_us_per_line;
};

enum class Way { STREAM, NATIVE };

// Only the handing over of the lines is counted as this process's: the lines are made before.
Cost run_window(Way way, int stream_fd, int journald_pid, double window_s, const std::vector<std::string>& texts) {
    const auto turns = static_cast<long>(window_s / std::chrono::duration<double>(TURN).count());
    double own_us = 0;
    const double journald_start = process_cpu_us(journald_pid);
    std::string batch;
    long lines = 0;
    auto next = Clock::now();
    for (long turn = 0; turn < turns; ++turn) {
        next += TURN;
        std::this_thread::sleep_until(next);
        const double start = thread_cpu_us();
        for (int i = 0; i < LINES_PER_TURN; ++i, ++lines) {
            const std::string& text = texts[static_cast<size_t>(lines) % texts.size()];
            if (way == Way::STREAM) {
                batch += text;
            } else {
                sd_journal_send("MESSAGE=%.*s", static_cast<int>(text.size() - 1), text.c_str(), "PRIORITY=7",
                                "SYSLOG_IDENTIFIER=journal_bench", nullptr);
            }
        }
        if (way == Way::STREAM && turn % TURNS_PER_BATCH == TURNS_PER_BATCH - 1) {
            if (::write(stream_fd, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size())) {
                std::perror("journal_bench: stream");
                std::exit(1);
            }
            batch.clear();
        }
        own_us += thread_cpu_us() - start;
    }
    // Let journald take in what was sent before its count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return {own_us / static_cast<double>(lines),
            (process_cpu_us(journald_pid) - journald_start) / static_cast<double>(lines)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s JOURNALD_PID [WINDOW_S [ROUNDS]]\n", argv[0]);
        return 64;
    }
    const int journald_pid = std::atoi(argv[1]);
    const double window_s = argc >= 3 ? std::atof(argv[2]) : 3.0;
    const int rounds = argc >= 4 ? std::atoi(argv[3]) : 3;
    const int stream_fd = sd_journal_stream_fd("journal_bench", LOG_INFO, 0);
    if (stream_fd < 0) {
        std::fprintf(stderr, "journal_bench: no journald stream\n");
        return 1;
    }
    std::printf("One debug line into journald, 1,000 lines/s, %.0f s windows: microseconds of CPU per line\n",
                window_s);
    std::printf("  %-6s %-40s %10s %10s %10s\n", "round", "way", "this", "journald", "both");
    std::vector<std::string> texts;
    for (long n = 0; n < 1000; ++n) {
        texts.push_back(line(n));
    }
    Cost totals[2] = {};
    for (int round = 1; round <= rounds; ++round) {
        for (const Way way : {Way::STREAM, Way::NATIVE}) {
            const Cost cost = run_window(way, stream_fd, journald_pid, window_s, texts);
            Cost& total = totals[way == Way::STREAM ? 0 : 1];
            total.own_us_per_line += cost.own_us_per_line / rounds;
            total.journald_us_per_line += cost.journald_us_per_line / rounds;
            std::printf(
                "  %-6d %-40s %10.2f %10.2f %10.2f\n", round,
                way == Way::STREAM ? "stream, one write per 20 ms of lines" : "native, sd_journal_send per line",
                cost.own_us_per_line, cost.journald_us_per_line, cost.own_us_per_line + cost.journald_us_per_line);
        }
    }
    std::printf("  %-6s %-40s %10.2f %10.2f %10.2f\n", "mean", "stream", totals[0].own_us_per_line,
                totals[0].journald_us_per_line, totals[0].own_us_per_line + totals[0].journald_us_per_line);
    std::printf("  %-6s %-40s %10.2f %10.2f %10.2f\n", "mean", "native", totals[1].own_us_per_line,
                totals[1].journald_us_per_line, totals[1].own_us_per_line + totals[1].journald_us_per_line);
    std::printf("  native / stream: this process x%.2f, both x%.2f\n",
                totals[1].own_us_per_line / totals[0].own_us_per_line,
                (totals[1].own_us_per_line + totals[1].journald_us_per_line) /
                    (totals[0].own_us_per_line + totals[0].journald_us_per_line));
    ::close(stream_fd);
    return 0;
}
