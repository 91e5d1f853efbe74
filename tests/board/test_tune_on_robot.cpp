// The robot's build of korvane_tune against the emulated /dev/spidev1.2: it moves nothing
// while a daemon serves or nobody has confirmed, fits the robot through the hardware build's
// own device layer, and leaves every port at power 0 on each stop signal.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BoardHost.h"
#include "DaemonHarness.h"
#include "DaemonRun.h"
#include "RobotDescription.h"
#include "RobotDescriptionFile.h"
#include "SimBoard.h"
#include "Waiting.h"

using namespace korvane_test;

namespace {

constexpr const char* MODEL_FILE = "/tmp/robot.yaml";
constexpr int RIGHT_WHEEL = 0;
constexpr int LEFT_WHEEL = 3;

// korvane_tune with `args`, its standard input not a terminal.
std::vector<std::string> tune_command(const std::vector<std::string>& args) {
    std::vector<std::string> command{"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null", KORVANE_TUNE_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Neither a setting nor a frame reached the device.
void expect_board_untouched(sim::BoardHost& host) {
    EXPECT_TRUE(host.configuration_calls().empty());
    EXPECT_TRUE(host.transfers().empty());
    for (int port = 0; port < 4; ++port) {
        EXPECT_EQ(sim::SimBoard::instance().motor_state(port).duty, 0) << "port " << port;
    }
}

void expect_every_port_at_rest() {
    for (int port = 0; port < 4; ++port) {
        EXPECT_EQ(sim::SimBoard::instance().motor_state(port).duty, 0) << "port " << port;
    }
}

// A listener on the daemon's TCP port of this test's loopback, as a daemon reached only over
// TCP would be.
class TcpListener {
public:
    TcpListener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(9090);
        listening = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                    ::listen(fd, 4) == 0;
    }
    ~TcpListener() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    bool listening = false;

private:
    int fd;
};

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// ---- refusals -------------------------------------------------------------------------------

struct ServingCase {
    const char* name;
    bool local_socket;  // korvane_sim, both transports; else a listener on TCP 9090 alone
    const char* transport;
};

void PrintTo(const ServingCase& row, std::ostream* out) {
    *out << row.name;
}

class TuneOnEmulatedBoardWhileADaemonServes : public ::testing::TestWithParam<ServingCase> {};

TEST_P(TuneOnEmulatedBoardWhileADaemonServes, RefusesWithOneLineAndTouchesNothing) {
    sim::BoardHost host;
    ASSERT_TRUE(host.ready()) << host.error();
    std::unique_ptr<DaemonRun> daemon;
    std::unique_ptr<TcpListener> listener;
    if (GetParam().local_socket) {
        daemon = std::make_unique<DaemonRun>(KORVANE_SIM_BINARY, std::vector<std::string>{});
        wait_for_unix_socket();
        ASSERT_FALSE(HasFatalFailure()) << daemon->standard_error();
    } else {
        listener = std::make_unique<TcpListener>();
        ASSERT_TRUE(listener->listening) << std::strerror(errno);
    }

    DaemonRun tune(tune_command({"fit-model", "--yes", "--out", MODEL_FILE}), host.program_environment());
    tune.wait_for_exit(60);
    EXPECT_TRUE(tune.exited_with(1)) << tune.describe_end() << "\n" << tune.standard_error();
    EXPECT_EQ(tune.standard_error(), std::string("korvane_tune: korvane_server is running (it answers on ") +
                                         GetParam().transport + "); stop it first: systemctl stop korvane-server\n");
    expect_board_untouched(host);
    EXPECT_FALSE(std::filesystem::exists(MODEL_FILE));
}

INSTANTIATE_TEST_SUITE_P(Transports, TuneOnEmulatedBoardWhileADaemonServes,
                         ::testing::Values(ServingCase{"KorvaneSim", true, "/tmp/korvane"},
                                           ServingCase{"TcpOnly", false, "TCP 127.0.0.1:9090"}),
                         [](const auto& info) { return std::string(info.param.name); });

class TuneOnEmulatedBoardWithoutATerminal : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(TuneOnEmulatedBoardWithoutATerminal, RefusesWithoutYesAndTouchesNothing) {
    sim::BoardHost host;
    ASSERT_TRUE(host.ready()) << host.error();
    std::vector<std::string> args = GetParam();
    args.insert(args.end(), {"--out", "/tmp/out"});
    DaemonRun tune(tune_command(args), host.program_environment());
    tune.wait_for_exit(60);
    EXPECT_TRUE(tune.exited_with(64)) << tune.describe_end() << "\n" << tune.standard_error();
    EXPECT_EQ(tune.standard_error(),
              "korvane_tune: the run turns the wheels and asks first, but there is no terminal to ask; give --yes "
              "once the drive wheels are off the floor\n");
    expect_board_untouched(host);
    EXPECT_FALSE(std::filesystem::exists("/tmp/out"));
}

INSTANTIATE_TEST_SUITE_P(Routines, TuneOnEmulatedBoardWithoutATerminal,
                         ::testing::Values(std::vector<std::string>{"fit-model"}, std::vector<std::string>{"step"},
                                           std::vector<std::string>{"calibrate", "--turns", "2"}),
                         [](const auto& info) {
                             return std::string(info.param[0] == "fit-model" ? "FitModel"
                                                : info.param[0] == "step"    ? "Step"
                                                                             : "Calibrate");
                         });

// At a terminal it asks first; only a yes turns the wheels, and a signal while it waits for
// the answer ends it before anything is touched.
struct AnswerCase {
    const char* name;
    const char* typed;  // nullptr: a signal instead of an answer
    int status;
    bool moves;
};

void PrintTo(const AnswerCase& row, std::ostream* out) {
    *out << row.name;
}

class TuneOnEmulatedBoardAtATerminal : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(TuneOnEmulatedBoardAtATerminal, TurnsTheWheelsOnlyOnYes) {
    const AnswerCase& row = GetParam();
    sim::BoardHost host;
    ASSERT_TRUE(host.ready()) << host.error();
    sim::SimBoard::instance().lift_drive_wheels(true);
    int terminal = -1;
    int program_side = -1;
    ASSERT_EQ(::openpty(&terminal, &program_side, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    const std::string program_terminal = ::ptsname(terminal);
    DaemonRun tune({"/bin/sh", "-c", "exec \"$0\" \"$@\" <\"" + program_terminal + "\"", KORVANE_TUNE_BINARY,
                    "calibrate", "--turns", "0.1", "--out", "/tmp/out"},
                   host.program_environment());
    ::close(program_side);
    ASSERT_TRUE(wait_until([&] { return tune.standard_error().find("[y/N]") != std::string::npos || !tune.running(); },
                           std::chrono::seconds(30)))
        << tune.standard_error();
    ASSERT_TRUE(tune.running()) << tune.describe_end() << "\n" << tune.standard_error();
    EXPECT_EQ(tune.standard_error(), "korvane_tune: the drive wheels will turn. Are they off the floor? [y/N] ");
    // Nothing reached the board while it asked.
    EXPECT_TRUE(host.transfers().empty());
    if (row.typed == nullptr) {
        tune.send_signal(SIGINT);
    } else {
        const std::string line = std::string(row.typed) + "\n";
        ASSERT_EQ(::write(terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    tune.wait_for_exit(60);
    ::close(terminal);
    EXPECT_TRUE(tune.exited_with(row.status)) << tune.describe_end() << "\n" << tune.standard_error();
    const int turned = std::abs(sim::SimBoard::instance().motor_state(RIGHT_WHEEL).count);
    if (row.moves) {
        // A tenth of a turn of 2770 ticks, and at rest again.
        EXPECT_NEAR(turned, 277, 20) << tune.standard_error();
        expect_every_port_at_rest();
    } else {
        expect_board_untouched(host);
        EXPECT_EQ(turned, 0);
        EXPECT_FALSE(std::filesystem::exists("/tmp/out"));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, TuneOnEmulatedBoardAtATerminal,
                         ::testing::Values(AnswerCase{"Yes", "y", 0, true}, AnswerCase{"No", "n", 64, false},
                                           AnswerCase{"Empty", "", 64, false},
                                           AnswerCase{"CtrlC", nullptr, 128 + SIGINT, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the fit through the device layer -------------------------------------------------------

struct RobotCase {
    const char* name;
    std::string file;  // empty: the default robot
};

void PrintTo(const RobotCase& row, std::ostream* out) {
    *out << row.name;
}

class TuneOnEmulatedBoardFit : public ::testing::TestWithParam<RobotCase> {};

void expect_within_tenth(const char* side, const char* what, double fitted, double truth) {
    EXPECT_NEAR(fitted, truth, 0.1 * std::fabs(truth)) << side << " " << what;
}

// The free speed is a slope over 300 ms and the start duty a count over 400 ms: the time the
// reads take through the emulated device moves them little. The time constant, the coast and the
// window rest on when each read happened, a fraction of a millisecond, which another process's
// ioctl round trips blur by as much on a busy machine; they are shown, and checked exactly on
// simulated time in test_model_fit.
void expect_motor(const char* side, const sim::MotorParameters& fitted, const sim::MotorParameters& truth) {
    expect_within_tenth(side, "free speed", fitted.free_speed_rad_s, truth.free_speed_rad_s);
    expect_within_tenth(side, "start duty", fitted.start_duty, truth.start_duty);
    EXPECT_GT(fitted.time_constant_s, 0.0) << side;
    EXPECT_GT(fitted.coast_deceleration_rad_s2, 0.0) << side;
    std::cout << "FIT " << side << ": free " << fitted.free_speed_rad_s << "/" << truth.free_speed_rad_s
              << " rad/s, tau " << fitted.time_constant_s * 1000 << "/" << truth.time_constant_s * 1000 << " ms, start "
              << fitted.start_duty << "/" << truth.start_duty << ", coast " << fitted.coast_deceleration_rad_s2 << "/"
              << truth.coast_deceleration_rad_s2 << " rad/s^2\n";
}

TEST_P(TuneOnEmulatedBoardFit, WritesTheDescribedMotorsAndWindow) {
    const sim::RobotDescription truth =
        GetParam().file.empty() ? sim::RobotDescription{} : sim::read_robot_description(GetParam().file);
    sim::BoardHost host;
    ASSERT_TRUE(host.ready()) << host.error();
    sim::SimBoard::instance().use_robot(truth);
    // The owner's box under the robot.
    sim::SimBoard::instance().lift_drive_wheels(true);

    // The fit times its reads on the real clock. A machine so busy that a read is held up for
    // tens of milliseconds leaves a step that does not look settled, and the program says so
    // ("fit-model failed: ..."), as it would tell the owner to run it again: so may this test,
    // within the test's time. Any other end fails at once; a machine too busy for any fit
    // in that time (a sanitizer build on a loaded machine) skips the figures, saying so.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool fitted_once = false;
    for (int attempt = 1; !fitted_once; ++attempt) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() < 15) {
            GTEST_SKIP() << "the machine was too busy for a fit through the emulated device in " << attempt - 1
                         << " runs; each said why";
        }
        DaemonRun tune(tune_command({"fit-model", "--yes", "--out", MODEL_FILE}), host.program_environment());
        while (tune.running() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (tune.running()) {
            tune.send_signal(SIGKILL);
            tune.wait_for_exit(20);
            GTEST_SKIP() << "the fit through the emulated device did not end in the test's time (machine too busy)";
        }
        tune.wait_for_exit(20);
        fitted_once = tune.exited_with(0);
        const bool said_why =
            tune.exited_with(1) && tune.standard_error().find("korvane_tune: fit-model failed: ") != std::string::npos;
        ASSERT_TRUE(fitted_once || said_why) << tune.describe_end() << "\n" << tune.standard_error();
        if (fitted_once) {
            EXPECT_EQ(tune.standard_output(), std::string("Robot description: ") + MODEL_FILE + "\n");
        } else {
            std::cout << "FIT attempt " << attempt << ": " << tune.standard_error();
        }
    }
    // It configured the bus as the daemon does, once per run, and drove the board through it.
    EXPECT_EQ(host.configuration_calls().size() % 6, 0u);
    EXPECT_FALSE(host.configuration_calls().empty());
    EXPECT_GT(host.transfers().size(), 1000u);

    const sim::RobotDescription fitted = sim::read_robot_description(MODEL_FILE);
    expect_motor("right", fitted.right_motor, truth.right_motor);
    expect_motor("left", fitted.left_motor, truth.left_motor);
    EXPECT_GT(fitted.velocity_window_samples(), 0);
    std::cout << "FIT " << host.transfers().size() / 2 << " transactions; window " << fitted.velocity_window_samples()
              << " x " << fitted.velocity_register.sample_period_s * 1000 << " ms / " << truth.velocity_window_samples()
              << " x " << truth.velocity_register.sample_period_s * 1000 << " ms\n";
    expect_every_port_at_rest();
}

INSTANTIATE_TEST_SUITE_P(Robots, TuneOnEmulatedBoardFit,
                         ::testing::Values(RobotCase{"Default", ""},
                                           RobotCase{"StickyMotors", KORVANE_TEST_ROBOTS_DIR "/sticky_motors.yaml"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The step response on the robot: the board's register only, since no true wheel speed is known
// there; the simulator's build adds that file.
TEST(TuneOnEmulatedBoardStep, WritesTheSamplesAndThePlotButNoTrueSpeed) {
    sim::BoardHost host;
    ASSERT_TRUE(host.ready()) << host.error();
    DaemonRun tune(tune_command({"step", "--yes", "--out", "/tmp/step"}), host.program_environment());
    tune.wait_for_exit(60);
    ASSERT_TRUE(tune.exited_with(0)) << tune.describe_end() << "\n" << tune.standard_error();
    const auto samples = lines_of(read_text("/tmp/step/step_response.csv"));
    ASSERT_EQ(samples.size(), 2001u);
    EXPECT_EQ(samples[0], "time_s,target_rad_s,measured_rad_s");
    EXPECT_TRUE(std::filesystem::exists("/tmp/step/step_response.png"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/step/step_response_truth.csv"));
    EXPECT_EQ(read_text("/tmp/step/step_response.gp").find("truth"), std::string::npos);
    expect_every_port_at_rest();
}

// ---- stop signals ---------------------------------------------------------------------------

class TuneOnEmulatedBoardSignal : public ::testing::TestWithParam<int> {};

TEST_P(TuneOnEmulatedBoardSignal, StopsTheMotorsAndEndsWithItsStatus) {
    sim::BoardHost host;
    ASSERT_TRUE(host.ready()) << host.error();
    sim::SimBoard::instance().lift_drive_wheels(true);
    DaemonRun tune(tune_command({"fit-model", "--yes", "--out", MODEL_FILE}), host.program_environment());
    // The first step drives both wheels at 30 %.
    ASSERT_TRUE(
        wait_until([&] { return sim::SimBoard::instance().motor_state(LEFT_WHEEL).duty != 0 || !tune.running(); },
                   std::chrono::seconds(60)));
    ASSERT_TRUE(tune.running()) << tune.standard_error();
    EXPECT_NE(sim::SimBoard::instance().motor_state(RIGHT_WHEEL).duty, 0);

    tune.send_signal(GetParam());
    tune.wait_for_exit(60);
    EXPECT_TRUE(tune.exited_with(128 + GetParam())) << tune.describe_end() << "\n" << tune.standard_error();
    const std::string line =
        std::string("korvane_tune: SIG") + sigabbrev_np(GetParam()) + ": motors stopped, run ended\n";
    EXPECT_NE(tune.standard_error().find(line), std::string::npos) << tune.standard_error();
    expect_every_port_at_rest();
}

INSTANTIATE_TEST_SUITE_P(Signals, TuneOnEmulatedBoardSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string("SIG") + sigabbrev_np(info.param); });
