// korvane_simctl on a whole simulated daemon: simulated time held and stepped from outside,
// the truth read, the robot put down, faults switched, and the settings korvane_sim refuses.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClientRequests.h"
#include "DaemonRun.h"
#include "FramedClient.h"
#include "Korvane.pb.h"

using korvane_test::DaemonRun;
using korvane_test::FramedClient;
using korvane_test::lines_of;
using korvane_test::make_request;
using korvane_test::Target;

namespace {

// Given to the daemon through its environment and to korvane_simctl as the default socket, so two
// daemons of these tests must not run at the same time.
constexpr const char* CONTROL_PATH = "/tmp/korvane_control";
constexpr int LEFT_PORT = 3;
constexpr int RIGHT_PORT = 0;

// An exit_code of -1 means that the command could not be started or did not exit normally. It
// differs from the statuses 0, 1, 2 and 64 that the tests expect.
struct SimctlResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// The command goes through the shell, which splits the arguments at spaces. popen pipes standard
// output alone, so standard error goes to a file that each call overwrites; calls must therefore
// not overlap.
SimctlResult simctl(const std::string& arguments, const std::string& socket = CONTROL_PATH) {
    const std::string err_path = "/tmp/simctl.err";
    const std::string command =
        std::string(KORVANE_SIMCTL_BINARY) + " --socket " + socket + " " + arguments + " 2>" + err_path;
    SimctlResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[1024];
    // Reads to the end of the output before pclose, so that the command never writes to a closed
    // pipe. A count of 0 ends the loop.
    while (const size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        result.out.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not the exit code itself; a command killed by a signal has no
    // exit code and stays at -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read after pclose, when the command has finished writing. If the file is empty, the stream
    // copies nothing and err is an empty string.
    std::ifstream err(err_path);
    std::stringstream text;
    text << err.rdbuf();
    result.err = text.str();
    return result;
}

// A value of korvane_simctl's one-line JSON answer; NaN when the key is not there.
double json_number(const std::string& json, const std::string& key) {
    // The quotes and the colon keep a key from matching inside a longer one. In
    // {"t_s":2.1,"x_m":0} the key t_s leads strtod to 2.1, and it stops at the comma. The first
    // match counts, at whatever depth. A NaN fails the EXPECT_GT and EXPECT_NEAR checks, so a
    // missing key cannot pass for a value there.
    const std::string quoted = "\"" + key + "\":";
    const size_t at = json.find(quoted);
    return at == std::string::npos ? std::nan("") : std::strtod(json.c_str() + at + quoted.size(), nullptr);
}

// Runs a command that must succeed and returns its JSON. A failure is recorded but does not end
// the test, and the output is returned all the same.
std::string checked(const std::string& arguments) {
    const SimctlResult result = simctl("--json " + arguments);
    EXPECT_EQ(result.exit_code, 0) << arguments << ": " << result.err;
    return result.out;
}

bool daemon_answers() {
    auto client = FramedClient::try_unix_socket();
    return client.connected() && client.send_message(make_request<Korvane::EncoderReadPositionsRequest>()) &&
           client.read_frame(3000).has_value();
}

void feed_watchdog() {
    const auto response =
        korvane_test::unix_call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>());
    EXPECT_TRUE(response.status().successful());
}

// The index is the port, so LEFT_PORT reads the last of the four. Ports absent from the answer
// stay 0, and any beyond the fourth are ignored.
std::array<int32_t, 4> counts() {
    const auto all = korvane_test::positions();
    std::array<int32_t, 4> four{};
    for (size_t i = 0; i < four.size() && i < all.size(); ++i) {
        four[i] = all[i];
    }
    return four;
}

/// A korvane_sim that starts paused, stepped by korvane_simctl until its servers answer and
/// then on to 2 s of its time, past the watchdog's stop 0.5 s after the start.
class SteppedDaemon {
public:
    // with_control is static because it runs while run is still being constructed, before there is
    // a complete object to use.
    explicit SteppedDaemon(std::vector<std::string> environment = {})
        : run({KORVANE_SIM_BINARY}, with_control(std::move(environment))) {}

    /// Whether it came up; the failure is reported.
    bool bring_up() {
        // The first stage waits for the control socket. Its limit is in real time, because
        // simulated time stands still until something steps it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (simctl("truth").exit_code != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no control socket; stderr:\n" << run.standard_error();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The second stage moves simulated time on, since the servers need it to come up. Each
        // failed try is followed by a step of 100 ms, so the limit of 50 steps is 5 s of simulated
        // time.
        for (int steps = 0; !daemon_answers(); ++steps) {
            if (steps == 50) {
                ADD_FAILURE() << "the daemon does not answer after 5 s of its time; stderr:\n" << run.standard_error();
                return false;
            }
            checked("step 100");
        }
        // Brings each test to the same instant however many steps the servers took: if they answer
        // at 0.3 s, the last step is 1700 ms. Rounding matters because step takes whole
        // milliseconds, and a product just under 1700 would be cut to 1699.
        const double t_s = json_number(checked("truth"), "t_s");
        checked("step " + std::to_string(static_cast<long>(std::lround((2.0 - t_s) * 1000))));
        return true;
    }

    DaemonRun run;

private:
    static std::vector<std::string> with_control(std::vector<std::string> environment) {
        environment.push_back(std::string("KORVANE_SIM_CONTROL=") + CONTROL_PATH);
        environment.push_back("KORVANE_SIM_START_PAUSED=1");
        return environment;
    }
};

// The speeds have opposite signs because that drives the robot forward: x_m grows in the tests
// that use this. The watchdog is fed first, as bring_up ends after its stop.
void drive_both_wheels() {
    feed_watchdog();
    const auto response = korvane_test::set_speeds({{LEFT_PORT, 8.0}, {RIGHT_PORT, -8.0}});
    ASSERT_TRUE(response.status().successful());
}

}  // namespace

TEST(SimulationControl, PausedTimeStandsStillWhileRequestsAreAnswered) {
    SteppedDaemon daemon;
    ASSERT_TRUE(daemon.bring_up());
    drive_both_wheels();
    // Gets the wheels turning before time is held. The check for more than 2 rad/s below makes
    // sure that the later standstill comes from the pause and not from wheels at rest.
    checked("step 300");
    const auto counts_paused = counts();
    const std::string truth_paused = checked("truth");
    ASSERT_GT(json_number(truth_paused, "left_wheel_rad_s"), 2.0) << truth_paused;

    // Real time goes by, requests come and are answered; simulated time and the wheels stay.
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        feed_watchdog();
        EXPECT_EQ(counts(), counts_paused) << "round " << round;
    }
    // Compares the whole answer as text, so the simulated time must be unchanged along with the
    // pose and the wheel speeds.
    EXPECT_EQ(checked("truth"), truth_paused);

    // Let run, the same wheels move on by themselves.
    checked("resume");
    // 100 counts are about 13 degrees of the wheel at 2770 counts a turn. No new speed is sent
    // after the resume, so the earlier request must still be in force.
    EXPECT_TRUE(korvane_test::wait_until([&] { return counts()[LEFT_PORT] > counts_paused[LEFT_PORT] + 100; }));
    const std::string paused_again = checked("pause");
    EXPECT_GT(json_number(paused_again, "t_s"), json_number(truth_paused, "t_s"));
}

TEST(SimulationControl, AStepMovesTimeOnByItsLengthWithTheLoopsRunning) {
    SteppedDaemon daemon;
    ASSERT_TRUE(daemon.bring_up());
    drive_both_wheels();
    checked("step 300");
    const std::string before = checked("truth");
    const auto counts_before = counts();
    // Fed while time is held, so that the watchdog does not stop the wheels during the measured
    // step.
    feed_watchdog();
    const std::string stepped = checked("step 100");
    const std::string after = checked("truth");
    const auto counts_after = counts();

    // The step's own answer and the truth read after it must both be 100 ms past the start: the
    // step is complete when it answers, and time is held again afterwards.
    EXPECT_NEAR(json_number(stepped, "t_s") - json_number(before, "t_s"), 0.100, 1e-6) << stepped;
    EXPECT_NEAR(json_number(after, "t_s") - json_number(before, "t_s"), 0.100, 1e-6) << after;
    // The speed loop held the wheel at speed throughout: the count moved as far as the true
    // wheel speed says, at 2770 counts a turn.
    const double mean_rad_s = (json_number(before, "left_wheel_rad_s") + json_number(after, "left_wheel_rad_s")) / 2;
    // Speed times time gives radians, and 2770 / (2 * pi) turns them into counts. At a mean of 8
    // rad/s, 0.1 s gives 0.8 rad, or about 353 counts, with about 35 allowed either way below.
    const double expected_counts = mean_rad_s * 0.100 * 2770.0 / (2 * M_PI);
    // Without a minimum, a nearly still wheel would make the relative tolerance tiny and the
    // comparison meaningless.
    ASSERT_GT(expected_counts, 50.0) << before << "\n" << after;
    EXPECT_NEAR(counts_after[LEFT_PORT] - counts_before[LEFT_PORT], expected_counts, 0.1 * expected_counts);
    EXPECT_GT(json_number(after, "x_m"), json_number(before, "x_m"));
}

TEST(SimulationControl, TheSameScriptOfRequestsAndStepsGivesTheSameRunTwice) {
    // The daemon is local to the lambda, so the first one is gone before the second takes the same
    // control socket. A failed bring_up returns no results, which the size check after both runs
    // catches: four rounds of counts and the final truth make 5.
    const auto run_script = [] {
        std::vector<std::string> results;
        SteppedDaemon daemon;
        if (!daemon.bring_up()) {
            return results;
        }
        drive_both_wheels();
        for (int round = 0; round < 4; ++round) {
            checked("step 250");
            const auto now = counts();
            results.push_back(std::to_string(now[LEFT_PORT]) + " " + std::to_string(now[RIGHT_PORT]));
            feed_watchdog();
        }
        results.push_back(checked("truth"));
        return results;
    };
    const auto first = run_script();
    const auto second = run_script();
    ASSERT_EQ(first.size(), 5u);
    // Two runs in which nothing moved would also be equal, so the first round must show a count.
    EXPECT_NE(first[0], "0 0");
    EXPECT_EQ(first, second);
}

TEST(SimulationControl, PlacePutsTheRobotDown) {
    SteppedDaemon daemon;
    ASSERT_TRUE(daemon.bring_up());
    const std::string placed = checked("place 0.25 -0.5 1.5");
    const std::string truth = checked("truth");
    // Time is held between the two commands, so the pose read back must equal both the one asked
    // for and the one that place answered.
    for (const std::string& answer : {placed, truth}) {
        EXPECT_DOUBLE_EQ(json_number(answer, "x_m"), 0.25) << answer;
        EXPECT_DOUBLE_EQ(json_number(answer, "y_m"), -0.5) << answer;
        EXPECT_DOUBLE_EQ(json_number(answer, "theta_rad"), 1.5) << answer;
    }
}

TEST(SimulationControl, AReversedEncoderCountsTheOtherWayUntilSwitchedBack) {
    SteppedDaemon daemon;
    ASSERT_TRUE(daemon.bring_up());
    feed_watchdog();
    ASSERT_TRUE(korvane_test::set_powers({{LEFT_PORT, 40.0}}).status().successful());
    // Returns the signed change of the left count over 200 ms of simulated time. The starting
    // count is read anew in each call, after any fault switch, so only movement under the current
    // setting is measured. Feeding before each step keeps the motor powered.
    const auto moved = [] {
        const int32_t before = counts()[LEFT_PORT];
        feed_watchdog();
        checked("step 200");
        return counts()[LEFT_PORT] - before;
    };
    EXPECT_GT(moved(), 100);
    checked("fault encoder_reversed 3 on");
    // The power is never changed, so the opposite sign comes from the fault alone. The third
    // measurement shows that switching it off restores the direction.
    EXPECT_LT(moved(), -100);
    checked("fault encoder_reversed 3 off");
    EXPECT_GT(moved(), 100);
}

// The world korvane_sim loaded, as korvane_web draws it: a world file's, or the empty default.
TEST(SimulationControl, WorldAnswersTheLoadedWorld) {
    {
        // The inner scope ends this daemon before the second one below is started on the same
        // control socket.
        SteppedDaemon daemon(
            {"KORVANE_SIM_WORLD=" + std::string(KORVANE_SIM_ROBOTS_DIR) + "/../worlds/obstacle_course.yaml"});
        ASSERT_TRUE(daemon.bring_up());
        const std::string world = checked("world");
        // rfind with position 0 looks at the start of the string only, so this tests a prefix.
        EXPECT_EQ(world.rfind("{\"arena\":{\"width_m\":3,\"depth_m\":2.5},\"start\":{\"x_m\":-1.2,", 0), 0u) << world;
        EXPECT_DOUBLE_EQ(json_number(world, "body_radius_m"), 0.09) << world;
        // The second box, turned, and the last post, as the file has them.
        EXPECT_NE(world.find("{\"x_m\":0.6,\"y_m\":0.4,\"width_m\":0.6,\"depth_m\":0.15,\"yaw_rad\":-0.8}"),
                  std::string::npos)
            << world;
        // The closing brackets are part of the search: they make this post the last of its list,
        // and the list the end of the answer.
        EXPECT_NE(world.find("{\"x_m\":1,\"y_m\":0.9,\"radius_m\":0.08}]}"), std::string::npos) << world;
        // Without --json the same command answers in plain text, here with the numbers of boxes
        // and cylinders.
        const SimctlResult text = simctl("world");
        EXPECT_EQ(text.out, "arena 3 m by 2.5 m, boxes 3, cylinders 3\n");
    }
    SteppedDaemon daemon;
    ASSERT_TRUE(daemon.bring_up());
    EXPECT_EQ(checked("world"),
              "{\"arena\":{\"width_m\":4,\"depth_m\":4},\"start\":{\"x_m\":0,\"y_m\":0,"
              "\"theta_rad\":0},\"body_radius_m\":0.09,\"boxes\":[],\"cylinders\":[]}\n");
}

// The truth file keeps the 20 ms grid while the robot moves and repeats nothing while it
// stands: rows on held time, each at a known instant.
TEST(SimulationControl, TheTruthFileHasEveryRowWhileTheRobotMovesAndNoneRepeatedAtRest) {
    const std::string path = "/tmp/truth.csv";
    SteppedDaemon daemon({"KORVANE_SIM_TRUTH=" + path});
    ASSERT_TRUE(daemon.bring_up());
    // Reads the whole file anew at each call and skips the header line. The checks below use
    // column 0 as the time in seconds, column 1 as x, and columns 4 and 5 as values that are 0 at
    // rest. stod throws on a field that is not a number.
    const auto rows = [&] {
        std::vector<std::vector<double>> values;
        std::ifstream file(path);
        std::string line;
        std::getline(file, line);
        while (std::getline(file, line)) {
            std::vector<double> row;
            std::istringstream fields(line);
            for (std::string field; std::getline(fields, field, ',');) {
                row.push_back(std::stod(field));
            }
            values.push_back(row);
        }
        return values;
    };
    ASSERT_EQ(rows().size(), 1u) << "2 s at rest: the row of the power-on only";

    drive_both_wheels();
    checked("step 300");
    // Not fed any more: the watchdog stops the wheels, which come to rest well within 2 s.
    checked("step 2000");
    const auto driven = rows();
    checked("step 1000");
    EXPECT_EQ(rows(), driven) << "nothing written while the robot stood";

    // After the power-on's row, from the first with the wheels turning to the first at rest,
    // every point of the grid.
    ASSERT_GE(driven.size(), 20u);
    // bring_up leaves the time at 2 s with the robot still, so the first row after the power-on
    // cannot be earlier.
    EXPECT_GE(driven[1][0], 2.0);
    size_t moving = 0;
    for (size_t i = 1; i < driven.size(); ++i) {
        // The gap between row 0 and row 1 is the rest before driving, so the 20 ms spacing is
        // checked from row 2 on.
        if (i > 1) {
            EXPECT_NEAR(driven[i][0] - driven[i - 1][0], 0.020, 1e-6)
                << "row " << i << ": " << ::testing::PrintToString(driven[i - 1]) << " then "
                << ::testing::PrintToString(driven[i]);
        }
        moving += driven[i][4] != 0.0 ? 1 : 0;
    }
    // 300 ms at 20 ms a row make 15 rows, before counting those written while the wheels slow
    // down.
    EXPECT_GE(moving, 15u) << "300 ms driven at 50 rows a second, and the stop";
    const auto& last = driven.back();
    EXPECT_EQ(last[4], 0.0);
    EXPECT_EQ(last[5], 0.0);
    EXPECT_GT(last[1], 0.05) << "it drove forward";

    // Put down elsewhere while at rest, between two points of the grid: one row, at the next.
    const double place_t_s = json_number(checked("step 7"), "t_s");
    checked("place 0.25 -0.5 1.5");
    checked("step 100");
    const auto placed = rows();
    // The 100 ms step passes several grid points, but the robot stands at its new place, so one
    // row is added and not repeated.
    ASSERT_EQ(placed.size(), driven.size() + 1);
    EXPECT_DOUBLE_EQ(placed.back()[1], 0.25);
    EXPECT_GT(placed.back()[0], place_t_s);
    // A time stored just below a multiple of 0.020 would leave a remainder near 0.020 instead of
    // 0. Adding 1e-6 first lifts it over the multiple, and the remainder stays within the 1e-5
    // allowed.
    EXPECT_NEAR(std::fmod(placed.back()[0] + 1e-6, 0.020), 0.0, 1e-5) << placed.back()[0];
}

// ---- korvane_simctl's answers and exit statuses ---------------------------------------------

struct CommandCase {
    const char* name;
    const char* arguments;
    int exit_code;
    const char* said;  // on standard error
};

class SimctlCommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SimctlCommandLine, ExitsWithItsStatus) {
    const CommandCase& command = GetParam();
    // Started without the pause setting, so its time runs freely. Waiting until truth succeeds
    // makes sure that a failing status belongs to the row's command and not to a daemon still
    // starting.
    DaemonRun run({KORVANE_SIM_BINARY}, {std::string("KORVANE_SIM_CONTROL=") + CONTROL_PATH});
    ASSERT_TRUE(korvane_test::wait_until([] { return simctl("truth").exit_code == 0; }, std::chrono::seconds(20)))
        << run.standard_error();
    const SimctlResult result = simctl(command.arguments);
    EXPECT_EQ(result.exit_code, command.exit_code) << result.out << result.err;
    EXPECT_NE(result.err.find(command.said), std::string::npos) << result.err;
}

// The Unreachable row names a second socket after the one simctl() puts in front, and its expected
// message shows that the later option wins.
INSTANTIATE_TEST_SUITE_P(
    Commands, SimctlCommandLine,
    ::testing::Values(CommandCase{"Done", "fault wheel_jammed 0 on", 0, ""},
                      CommandCase{"RefusedPort", "fault encoder_reversed 4 on", 1, "port 0 .. 3"},
                      CommandCase{"RefusedSwitch", "fault drive_ports_swapped maybe", 1,
                                  "No fault 'drive_ports_swapped'"},
                      CommandCase{"RefusedRate", "fault rate 7", 1, "fraction from 0 to 1"},
                      CommandCase{"UnknownFault", "fault gremlins 1", 1, "No fault 'gremlins'"},
                      CommandCase{"Unreachable", "--socket /tmp/nobody truth", 2, "cannot reach /tmp/nobody"},
                      CommandCase{"UnknownCommand", "jump", 64, "unknown command 'jump'"},
                      CommandCase{"MissingValue", "step", 64, "step takes 1 values"},
                      CommandCase{"NotMilliseconds", "step 1.5", 64, "whole number of milliseconds"},
                      CommandCase{"NotNumbers", "place 1 two 3", 64, "three numbers"},
                      CommandCase{"WorldTakesNoValues", "world 1", 64, "world takes 0 values"},
                      CommandCase{"UnknownOption", "--fast truth", 64, "unknown option"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- settings korvane_sim refuses -----------------------------------------------------------

class RefusedSetting : public ::testing::TestWithParam<const char*> {};

// The daemon must refuse the setting and exit without a signal, saying so in a single line on
// standard error.
TEST_P(RefusedSetting, EndsWithOneLineAndStatusOne) {
    const std::string setting = GetParam();
    DaemonRun run({KORVANE_SIM_BINARY}, {setting});
    run.wait_for_exit(30);
    EXPECT_TRUE(run.exited_with(1)) << run.describe_end();
    const auto lines = lines_of(run.standard_error());
    ASSERT_EQ(lines.size(), 1u) << run.standard_error();
    // Splits at the first equals sign: KORVANE_SIM_SPEEDUP=-2 gives a name and "-2", and the line
    // must begin with KORVANE_SIM_SPEEDUP is '-2'. The text after that prefix is not checked.
    const std::string name = setting.substr(0, setting.find('='));
    const std::string value = setting.substr(setting.find('=') + 1);
    EXPECT_EQ(lines[0].rfind(name + " is '" + value + "'", 0), 0u) << lines[0];
}

// The rows cover text that is no number, a number with a letter after it, and numbers out of
// range, such as a fault rate of 7 where a fraction from 0 to 1 is wanted.
INSTANTIATE_TEST_SUITE_P(Settings, RefusedSetting,
                         ::testing::Values("KORVANE_SIM_SPEEDUP=fast", "KORVANE_SIM_SPEEDUP=0",
                                           "KORVANE_SIM_SPEEDUP=-2", "KORVANE_SIM_SPEEDUP=4x",
                                           "KORVANE_SIM_FAULT_RATE=7", "KORVANE_SIM_FAULT_RATE=-0.1",
                                           "KORVANE_SIM_FAULT_RATE=some", "KORVANE_SIM_START_PAUSED=yes"));
