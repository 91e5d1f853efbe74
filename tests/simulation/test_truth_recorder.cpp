// The simulated robot's true state as CSV (KORVANE_SIM_TRUTH), and the board's record of
// frames, kept only when asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SimBoard.h"
#include "SimulatedDaemonRun.h"
#include "TruthRecorder.h"
#include "spi.h"

namespace {

std::vector<std::string> lines_of_file(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<double> fields_of(const std::string& line) {
    std::vector<double> values;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, ',');) {
        values.push_back(std::stod(field));
    }
    return values;
}

TEST(TruthRecorder, WritesOneRowOfTimePoseAndWheelSpeeds) {
    sim::TruthSample sample;
    sample.pose = {0.25, -0.125, 1.5};
    sample.left_wheel_rad_s = 7.0;
    sample.right_wheel_rad_s = -0.5;
    EXPECT_EQ(sim::TruthRecorder::row(1.02, sample), "1.020,0.250000,-0.125000,1.500000,7.0000,-0.5000");
}

TEST(TruthRecorder, TheSimulatedDaemonWritesTheTruthAt50Hz) {
    const std::string path = "/tmp/truth.csv";
    const auto run = sim_test::run_simulated_daemon("KORVANE_SIM_TRUTH=" + path + " KORVANE_SIM_LIFETIME_MS=1000");
    ASSERT_EQ(run.exit_status, 0) << run.output;

    const auto lines = lines_of_file(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "t_s,x_m,y_m,theta_rad,left_wheel_rad_s,right_wheel_rad_s");
    // From the board's power-on at the reset to the end of the one-second life: 1.6 s or more.
    ASSERT_GE(lines.size(), 60u);
    std::vector<double> steps;
    double previous = -1.0;
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto values = fields_of(lines[i]);
        ASSERT_EQ(values.size(), 6u) << lines[i];
        if (previous >= 0.0) {
            steps.push_back(values[0] - previous);
        }
        previous = values[0];
        // Nobody drives: the robot stands at the arena's centre.
        EXPECT_EQ(values[1], 0.0);
        EXPECT_EQ(values[2], 0.0);
    }
    std::sort(steps.begin(), steps.end());
    EXPECT_NEAR(steps[steps.size() / 2], 0.02, 0.002) << "median time between rows";
}

TEST(TruthRecorder, AFileThatCannotBeWrittenStopsTheDaemonAtStart) {
    const auto run = sim_test::run_simulated_daemon("KORVANE_SIM_TRUTH=/nonexistent/truth.csv");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.output, "Cannot write the truth file /nonexistent/truth.csv\n");
}

// ---- The frame record ----

TEST(FrameRecord, KeepsOnlyTheNewestFramesUpToItsCapacityAndNoneWhenOff) {
    auto& board = sim::SimBoard::instance();
    board.record_frames(10);
    board.clear_frames();
    // Each transaction is two exchanges.
    for (int i = 0; i < 20; ++i) {
        Spi::getInstance().read_version();
    }
    EXPECT_EQ(board.frame_count(), 40u);
    const auto kept = board.frames();
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end(),
                               [](const sim::SpiFrame& a, const sim::SpiFrame& b) { return a.time < b.time; }));

    board.record_frames(0);
    EXPECT_TRUE(board.frames().empty());
    Spi::getInstance().read_version();
    // Counted, not kept.
    EXPECT_EQ(board.frame_count(), 42u);
    EXPECT_TRUE(board.frames().empty());
}

}  // namespace
