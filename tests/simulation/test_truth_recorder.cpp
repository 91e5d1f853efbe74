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

TEST(TruthRecorder, WritesOneRowOfTimePoseAndWheelSpeeds) {
    sim::TruthSample sample;
    sample.pose = {0.25, -0.125, 1.5};
    sample.left_wheel_rad_s = 7.0;
    sample.right_wheel_rad_s = -0.5;
    EXPECT_EQ(sim::TruthRecorder::row(1.02, sample), "1.020,0.250000,-0.125000,1.500000,7.0000,-0.5000");
}

TEST(TruthRecorder, AnIdleSimulatedDaemonWritesOneRowForTheRobotAtRest) {
    const std::string path = "/tmp/truth.csv";
    const auto run = sim_test::run_simulated_daemon("KORVANE_SIM_TRUTH=" + path + " KORVANE_SIM_LIFETIME_MS=1000");
    ASSERT_EQ(run.exit_status, 0) << run.output;

    // Nobody drives: the robot stands at the arena's centre from the board's power-on on, and
    // 1.6 s or more of it at rest repeat nothing. Rows while it moves: test_simulation_control.
    const auto lines = lines_of_file(path);
    ASSERT_EQ(lines.size(), 2u) << "header and the first row only";
    EXPECT_EQ(lines[0], "t_s,x_m,y_m,theta_rad,left_wheel_rad_s,right_wheel_rad_s");
    std::istringstream row(lines[1]);
    std::vector<double> values;
    for (std::string field; std::getline(row, field, ',');) {
        values.push_back(std::stod(field));
    }
    // A speed of 0 may be written as -0.0000 (the right wheel counts mirrored).
    EXPECT_EQ(values, std::vector<double>(6, 0.0)) << lines[1];
}

struct UnwritableFile {
    const char* name;
    const char* setting;
    const char* said;
};

void PrintTo(const UnwritableFile& row, std::ostream* out) {
    *out << row.name;
}

class UnwritableFileTest : public ::testing::TestWithParam<UnwritableFile> {};

TEST_P(UnwritableFileTest, StopsTheDaemonAtStartWithOneLine) {
    const auto run = sim_test::run_simulated_daemon(GetParam().setting);
    EXPECT_EQ(run.exit_status, 1);
    // Nothing else: the daemon has not begun to reset or drive the board.
    EXPECT_EQ(run.output, GetParam().said);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnwritableFileTest,
    ::testing::Values(UnwritableFile{"Truth", "KORVANE_SIM_TRUTH=/nonexistent/truth.csv",
                                     "Cannot write the truth file /nonexistent/truth.csv\n"},
                      UnwritableFile{
                          "Frames", "KORVANE_SIM_FRAMES=/nonexistent/frames.log",
                          "Cannot write the frame log /nonexistent/frames.log: No such file or directory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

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
