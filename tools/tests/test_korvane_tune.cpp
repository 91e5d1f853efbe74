// korvane_tune: its arguments, the sink that turns sample lines into CSV rows, the plot
// script, and whole runs of the program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "ExitStatus.h"
#include "SampleCsvSink.h"
#include "TuneOptions.h"
#include "TunePlot.h"

// Checks korvane_tune at two levels. Parsing, the sample sink, progress text and plot scripts are
// called directly in this process, mostly from tables of rows, while whole runs go through
// run_tune, which spawns a built binary, waits for it and hands back its exit status and both
// output streams. Each run works in its own TempDir, which receives the captured streams and
// usually the program's files as well, so tests share nothing on disk. The environment declared
// here is read when the child's own copy is put together.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    // mkdtemp replaces the six X's inside the buffer it is given, so the pattern has to be a
    // writable string and the path is taken from it only after the call.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "korvane_tune_test_XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        path = pattern;
    }
    ~TempDir() {
        // With an error code, remove_all reports a file system failure there instead of throwing,
        // and an exception leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Binary mode keeps every byte as it is on disk, which the PNG check relies on. A file that cannot
// be opened gives an empty string, so a missing output shows up as a failed comparison and not as
// an exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Line breaks are dropped and one at the end of the file adds no empty entry: "a\nb\n" gives two
// lines. A missing file gives an empty vector, so check the size before indexing.
std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Searching backwards from position 0 can match only at the very start, which makes this a prefix
// test. It looks at the PNG signature alone, not at the picture behind it.
bool is_png(const fs::path& path) {
    return read_file(path).rfind("\x89PNG\r\n\x1a\n", 0) == 0;
}

struct RunResult {
    // Stays -1 when the child could not be started or was ended by a signal. An exit status lies
    // between 0 and 255, so -1 cannot be mistaken for one.
    int status = -1;
    std::string out;
    std::string err;
};

// The routines time themselves on the simulated board's clock; run that clock faster than
// real time, since these checks look only at what the routine recorded, never at the wall clock.
constexpr const char* SPEEDUP_SETTING = "KORVANE_SIM_SPEEDUP=4";

// This process's environment with the clock's speed-up set, in place of any inherited one.
std::vector<std::string> tune_environment(const std::string& speedup_setting) {
    // The equals sign belongs to the prefix: without it, a variable whose longer name merely
    // begins the same way would be dropped too.
    const std::string name = "KORVANE_SIM_SPEEDUP=";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind(name, 0) != 0) {
            environment.emplace_back(*entry);
        }
    }
    // The setting is appended as it stands, so callers pass the whole NAME=value text and not just
    // the number. As inherited entries of that name were left out above, the child sees one value.
    environment.emplace_back(speedup_setting);
    return environment;
}

// Runs a build of korvane_tune (the simulated board's unless told) with `args`, its output
// streams going to files in `dir` and its standard input from /dev/null.
RunResult run_tune(const std::vector<std::string>& args, const fs::path& dir,
                   const std::string& speedup_setting = SPEEDUP_SETTING, const char* binary = KORVANE_TUNE_SIM_BINARY) {
    // The names are fixed and the files are truncated on opening, so a second run in the same
    // directory replaces the streams of the first.
    const fs::path out_path = dir / "stdout.txt";
    const fs::path err_path = dir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions take place in the child before the program starts, leaving this process's own
    // streams alone. Reading from /dev/null meets end of file at once, so a run that asks a
    // question cannot hang waiting for an answer.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The list starts with the program's own path, as argv[0], and ends with a null pointer. Its
    // entries point into the caller's strings; the casts are there because posix_spawn takes
    // pointers to non-const characters.
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // Kept in a named variable because envp holds pointers into these strings: they must stay
    // alive and unmoved until posix_spawn has returned.
    std::vector<std::string> environment = tune_environment(speedup_setting);
    std::vector<char*> envp;
    for (auto& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    RunResult result;
    // posix_spawn returns the error number itself, with 0 for success, and takes the path
    // literally without searching PATH.
    const int spawned = posix_spawn(&pid, binary, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    // EXPECT_EQ records a failure but carries on, so the early return is needed: pid may still be
    // 0, and waitpid on 0 would wait for any child in this process group.
    if (spawned != 0) {
        return result;
    }
    int status = 0;
    // Waits without a time limit. The stream files are read only after this, when the child has
    // finished writing them.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only for a child that exited by itself, hence the test before
    // it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Arguments

struct GoodArgs {
    // Also becomes part of the test's name through the generator at the end of the table, so it
    // must be unique there and hold only characters GoogleTest accepts, such as letters and
    // digits.
    const char* name;
    std::vector<std::string> args;
    TuneOptions::Routine routine;
    double turns;
    std::string out_dir;
    // This and base_file carry the values expected when the arguments do not mention them, so that
    // most rows can leave them out.
    std::string model_file = "robot.yaml";
    std::string base_file = "";
};

// GoogleTest prints a failing row with this operator. It is found by argument-dependent lookup, so
// it has to live in the same namespace as the struct.
std::ostream& operator<<(std::ostream& out, const GoodArgs& row) {
    return out << row.name;
}

class TuneOptionsAccepted : public ::testing::TestWithParam<GoodArgs> {};

TEST_P(TuneOptionsAccepted, YieldsTheRoutineAndSettings) {
    TuneOptions options;
    std::string error;
    // Stops here on a refusal, because the options would then say nothing useful; the parser's own
    // message is printed with the failure.
    ASSERT_TRUE(parse_tune_options(GetParam().args, options, error)) << error;
    EXPECT_FALSE(options.help);
    EXPECT_EQ(options.routine, GetParam().routine);
    // An exact comparison is enough, since the counts in the table, such as 2.5 and -3, have exact
    // binary forms.
    EXPECT_EQ(options.turns, GetParam().turns);
    EXPECT_EQ(options.out_dir, GetParam().out_dir);
    EXPECT_EQ(options.model_file, GetParam().model_file);
    EXPECT_EQ(options.base_file, GetParam().base_file);
}

INSTANTIATE_TEST_SUITE_P(
    Args, TuneOptionsAccepted,
    ::testing::Values(GoodArgs{"Step", {"step"}, TuneOptions::STEP, 1.0, "."},
                      GoodArgs{"TunedWithOut", {"tuned", "--out", "plots"}, TuneOptions::TUNED, 1.0, "plots"},
                      GoodArgs{"OutBeforeRoutine", {"--out", "x", "step"}, TuneOptions::STEP, 1.0, "x"},
                      GoodArgs{"CalibrateDefault", {"calibrate"}, TuneOptions::CALIBRATE, 1.0, "."},
                      GoodArgs{"CalibrateTurns", {"calibrate", "--turns", "2.5"}, TuneOptions::CALIBRATE, 2.5, "."},
                      // A negative count turns the wheel backwards; it is a number, not an option.
                      GoodArgs{"CalibrateBackwards", {"calibrate", "--turns", "-3"}, TuneOptions::CALIBRATE, -3.0, "."},
                      GoodArgs{"CalibrateZero", {"--turns", "0", "calibrate"}, TuneOptions::CALIBRATE, 0.0, "."},
                      GoodArgs{"FitModel", {"fit-model"}, TuneOptions::FIT_MODEL, 1.0, "."},
                      // For fit-model --out names the description it writes.
                      GoodArgs{
                          "FitModelOut", {"fit-model", "--out", "r.yaml"}, TuneOptions::FIT_MODEL, 1.0, ".", "r.yaml"},
                      GoodArgs{"FitModelYes", {"fit-model", "--yes"}, TuneOptions::FIT_MODEL, 1.0, "."},
                      GoodArgs{"StepShortYes", {"-y", "step"}, TuneOptions::STEP, 1.0, "."},
                      GoodArgs{"FitModelBase",
                               {"fit-model", "--base", "b.yaml", "--out", "r.yaml"},
                               TuneOptions::FIT_MODEL,
                               1.0,
                               ".",
                               "r.yaml",
                               "b.yaml"}),
    [](const ::testing::TestParamInfo<GoodArgs>& info) { return std::string(info.param.name); });

struct BadArgs {
    const char* name;
    std::vector<std::string> args;
    const char* complaint;  // part of the error text
};

std::ostream& operator<<(std::ostream& out, const BadArgs& row) {
    return out << row.name;
}

class TuneOptionsRefused : public ::testing::TestWithParam<BadArgs> {};

TEST_P(TuneOptionsRefused, NamesTheProblem) {
    TuneOptions options;
    std::string error;
    // The complaint is matched as a part of the message, so its wording may grow around that part
    // without breaking a row.
    EXPECT_FALSE(parse_tune_options(GetParam().args, options, error));
    EXPECT_NE(error.find(GetParam().complaint), std::string::npos) << error;
}

// Several rows guard against what number conversion alone would let through: "2x" begins with a
// valid number, and the standard conversions read "nan" and "inf" as numbers. "2" is a good count
// and is refused only because of the routine it comes with. An empty --out is reported as a
// directory for step but as a file for fit-model.
INSTANTIATE_TEST_SUITE_P(
    Args, TuneOptionsRefused,
    ::testing::Values(BadArgs{"Nothing", {}, "no routine"}, BadArgs{"UnknownRoutine", {"sweep"}, "unknown routine"},
                      BadArgs{"TwoRoutines", {"step", "tuned"}, "one too many"},
                      BadArgs{"UnknownOption", {"step", "--fast"}, "unknown option --fast"},
                      BadArgs{"TurnsWithoutValue", {"calibrate", "--turns"}, "--turns needs a value"},
                      BadArgs{"OutWithoutValue", {"step", "--out"}, "--out needs a value"},
                      BadArgs{"EmptyOut", {"step", "--out", ""}, "--out needs a directory"},
                      BadArgs{"TurnsNotANumber", {"calibrate", "--turns", "two"}, "--turns takes"},
                      BadArgs{"TurnsTrailingText", {"calibrate", "--turns", "2x"}, "--turns takes"},
                      BadArgs{"TurnsNaN", {"calibrate", "--turns", "nan"}, "--turns takes"},
                      BadArgs{"TurnsInfinite", {"calibrate", "--turns", "inf"}, "--turns takes"},
                      BadArgs{"TurnsTooMany", {"calibrate", "--turns", "1000.5"}, "--turns takes"},
                      BadArgs{"TurnsForStep", {"step", "--turns", "2"}, "calibrate only"},
                      BadArgs{"TurnsForFitModel", {"fit-model", "--turns", "2"}, "calibrate only"},
                      BadArgs{"EmptyModelFile", {"fit-model", "--out", ""}, "--out needs a file"},
                      BadArgs{"EmptyBase", {"fit-model", "--base", ""}, "--base needs a file"},
                      BadArgs{"BaseWithoutValue", {"fit-model", "--base"}, "--base needs a value"},
                      BadArgs{"BaseForStep", {"step", "--base", "b.yaml"}, "fit-model only"}),
    [](const ::testing::TestParamInfo<BadArgs>& info) { return std::string(info.param.name); });

// The row with "bogus" matters most: the parser must not give up at the first bad word before it
// has noticed --help further along.
TEST(TuneOptions, HelpWinsOverEverythingElse) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"bogus", "--help"}}) {
        TuneOptions options;
        std::string error;
        EXPECT_TRUE(parse_tune_options(args, options, error)) << args.front();
        EXPECT_TRUE(options.help) << args.front();
    }
}

// ---------------------------------------------------------------------------------------------
// Sample lines

struct LineCase {
    const char* name;
    std::string line;
    // Whether the line must end in a third semicolon, as calibration lines do and step lines do
    // not. The wrong choice in either direction is a refusal.
    bool closing_semicolon;
    bool accepted;
    // Compared only for accepted lines; refused rows leave it zeroed.
    double values[3];
};

std::ostream& operator<<(std::ostream& out, const LineCase& row) {
    return out << row.name;
}

class SampleLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(SampleLines, AreSplitIntoThreeNumbersOrRefused) {
    const auto& row = GetParam();
    // No accepted row expects -1, so a value the parser forgot to write would be noticed.
    double values[3] = {-1, -1, -1};
    ASSERT_EQ(parse_sample_line(row.line, row.closing_semicolon, values), row.accepted) << row.line;
    if (row.accepted) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(values[i], row.values[i]) << "value " << i;
        }
    }
}

// The same three numbers appear with and without the closing semicolon, for both kinds of line, to
// show that the flag decides. The separator is strict: "1.0;2.0;3.0" lacks its spaces and is
// refused, as is a line with a blank in front or a unit behind.
INSTANTIATE_TEST_SUITE_P(
    Lines, SampleLines,
    ::testing::Values(
        LineCase{"StepSample", "0.0031; 30.0000; 1.2500", false, true, {0.0031, 30.0, 1.25}},
        LineCase{"NegativeSpeed", "1.5000; -12.5664; -0.7854", false, true, {1.5, -12.5664, -0.7854}},
        LineCase{"CalibrationLine", "120.0000; 5540.0000; 13.7900;", true, true, {120, 5540, 13.79}},
        LineCase{"CalibrationMissingClose", "120.0000; 5540.0000; 13.7900", true, false, {}},
        LineCase{"StepWithClose", "0.0031; 30.0000; 1.2500;", false, false, {}},
        LineCase{"TwoNumbers", "0.0031; 30.0000", false, false, {}},
        LineCase{"FourNumbers", "1.0; 2.0; 3.0; 4.0", false, false, {}},
        LineCase{"NoSpace", "1.0;2.0;3.0", false, false, {}},
        LineCase{"LeadingBlank", " 1.0; 2.0; 3.0", false, false, {}},
        LineCase{"TrailingText", "1.0; 2.0; 3.0 rad/s", false, false, {}},
        LineCase{"OtherLogLine", "Invalid motor percent specified. Should be -100 <= percent <= 100", true, false, {}},
        LineCase{"Empty", "", false, false, {}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The sink

TEST(SampleCsvSink, WritesStepSamplesAsRowsAndSkipsOtherLines) {
    std::ostringstream csv;
    std::ostringstream shown;
    ProgressReporter progress(shown, "step_response", false);
    // The logger shares ownership of the sink, and the test keeps its own pointer to ask for the
    // count and the last value afterwards. The 4 is the number of samples expected, against which
    // the percentages are worked out; only three arrive, so the progress ends at 75 %.
    auto sink =
        std::make_shared<SampleCsvSink>(csv, SampleCsvSink::STEP_SAMPLES, progress, 4, std::chrono::steady_clock::now);
    spdlog::logger logger("step_sink_test", sink);

    logger.info("{:03.4f}; {:03.4f}; {:03.4f}", 0.0031, 30.0, 0.5);
    logger.info("not a sample");
    logger.info("{:03.4f}; {:03.4f}; {:03.4f}", 0.0062, 30.0, 1.0);
    logger.info("{:03.4f}; {:03.4f}; {:03.4f}", 0.0093, 40.0, -1.25);
    logger.flush();

    EXPECT_EQ(csv.str(),
              "time_s,target_rad_s,measured_rad_s\n"
              "0.0031,30.0000,0.5000\n"
              "0.0062,30.0000,1.0000\n"
              "0.0093,40.0000,-1.2500\n");
    // Four lines were logged, but the one that is not a sample is neither written nor counted.
    EXPECT_EQ(sink->samples(), 3u);
    EXPECT_EQ(sink->last_value(), -1.25);
    // Off a terminal, one line per tenth of the way: 25 %, 50 % and 75 % of four samples.
    EXPECT_EQ(shown.str(),
              "step_response: 1 of 4 samples (25 %)\n"
              "step_response: 2 of 4 samples (50 %)\n"
              "step_response: 3 of 4 samples (75 %)\n");
}

TEST(SampleCsvSink, StampsCalibrationLinesWithTheRobotsTimeAndShowsTheWayToTheTarget) {
    std::ostringstream csv;
    std::ostringstream shown;
    ProgressReporter progress(shown, "calibration", false);
    // The robot's clock, which here only moves when told.
    std::chrono::steady_clock::time_point robot_time{std::chrono::seconds(100)};
    // The clock is captured by reference, so the sink sees each later step of robot_time. The
    // expected count is 0 here because a calibration line brings its own target as its second
    // number.
    auto sink =
        std::make_shared<SampleCsvSink>(csv, SampleCsvSink::CALIBRATION, progress, 0, [&] { return robot_time; });
    spdlog::logger logger("calibration_sink_test", sink);

    robot_time += std::chrono::milliseconds(2);
    logger.info("{:03.4f}; {:03.4f}; {:03.4f};", 0.0, 5540.0, 13.85);
    logger.error("Invalid motor percent specified. Should be -100 <= percent <= 100");
    // Added to the first 2 ms this makes 1502 ms since the sink was made, hence 1.5020 in the
    // second row.
    robot_time += std::chrono::milliseconds(1500);
    logger.info("{:03.4f}; {:03.4f}; {:03.4f};", 2770.0, 5540.0, 7.5);

    const auto text = csv.str();
    std::istringstream lines(text);
    std::string header, first, second, extra;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    // A third row would mean that the error message had been taken for a sample.
    EXPECT_FALSE(std::getline(lines, extra));
    EXPECT_EQ(header, "time_s,ticks,target_ticks,power_percent");
    // The seconds since the sink was made, then the line's three values.
    EXPECT_EQ(first, "0.0020,0,5540,13.8500");
    EXPECT_EQ(second, "1.5020,2770,5540,7.5000");
    // For calibration the last value is the line's first number, the ticks reached; for step
    // samples it is the third, the measured speed.
    EXPECT_EQ(sink->last_value(), 2770.0);
    EXPECT_EQ(shown.str(), "calibration: 0 of 5540 ticks (0 %)\ncalibration: 2770 of 5540 ticks (50 %)\n");
}

// The carriage return goes back to the start of the line and the escape sequence clears what is
// left of it, so a shorter text leaves no remains of a longer one. The line break comes only from
// finish().
TEST(ProgressReporter, OnATerminalRewritesOneLineAndEndsIt) {
    std::ostringstream shown;
    ProgressReporter progress(shown, "tuned", true);
    progress.update(1, 3, "samples");
    progress.update(1, 3, "samples");  // same figure: nothing new
    progress.update(3, 3, "samples");
    progress.finish();
    EXPECT_EQ(shown.str(),
              "\rtuned: 1 of 3 samples (33 %)\x1b[K"
              "\rtuned: 3 of 3 samples (100 %)\x1b[K\n");
}

// ---------------------------------------------------------------------------------------------
// The plot

class PlotScripts : public ::testing::TestWithParam<TuneOptions::Routine> {};

TEST_P(PlotScripts, GnuplotDrawsThemIntoAPng) {
    TempDir dir;
    {
        // Both streams live in this inner block, so they are closed and their contents are on disk
        // before the script is read back and gnuplot opens the files.
        std::ofstream csv(dir.path / "samples.csv");
        if (GetParam() == TuneOptions::CALIBRATE) {
            csv << "time_s,ticks,target_ticks,power_percent\n0.0021,0,5540,13.85\n0.5,2000,5540,8.85\n";
        } else {
            csv << "time_s,target_rad_s,measured_rad_s\n0.0031,30.0000,0.5\n0.0062,30.0000,1.0\n";
        }
        std::ofstream script(dir.path / "plot.gp");
        // The script names its files without a directory, while run_gnuplot is told the directory
        // separately; the picture is then looked for in that same place.
        script << plot_script(GetParam(), "samples.csv", "plot.png");
    }
    const std::string script = read_file(dir.path / "plot.gp");
    // Axes with their units, and a legend entry for each curve.
    EXPECT_NE(script.find("set xlabel \"Time since"), std::string::npos);
    EXPECT_NE(script.find(GetParam() == TuneOptions::CALIBRATE ? "(ticks)" : "(rad/s)"), std::string::npos);
    EXPECT_NE(script.find("title \"Target"), std::string::npos);

    std::string error;
    // gnuplot really runs here, so it must be installed on the machine that runs these tests.
    ASSERT_TRUE(run_gnuplot(dir.path.string(), "plot.gp", error)) << error;
    EXPECT_TRUE(is_png(dir.path / "plot.png"));
}

INSTANTIATE_TEST_SUITE_P(Routines, PlotScripts,
                         ::testing::Values(TuneOptions::STEP, TuneOptions::TUNED, TuneOptions::CALIBRATE));

TEST(PlotScript, AStepResponseDrawsTheTrueSpeedOnlyWhenGiven) {
    // "skip 1" passes over the header line, and 1:2 draws the true speed against the time.
    const std::string curve = "\"truth.csv\" skip 1 using 1:2 with lines";
    EXPECT_NE(plot_script(TuneOptions::STEP, "samples.csv", "plot.png", "truth.csv").find(curve), std::string::npos);
    // Looks for the bare word, so that neither a curve nor a legend entry for the true speed can
    // be left behind when no file is given.
    EXPECT_EQ(plot_script(TuneOptions::STEP, "samples.csv", "plot.png").find("truth"), std::string::npos);
}

TEST(RunGnuplot, ReportsAScriptThatFails) {
    TempDir dir;
    // The stream is a temporary, destroyed at the end of the statement, so the script is complete
    // before gnuplot reads it. The data file it names is never created.
    std::ofstream(dir.path / "broken.gp") << "plot \"missing.csv\" using 1:2 with lines\n";
    std::string error;
    EXPECT_FALSE(run_gnuplot(dir.path.string(), "broken.gp", error));
    EXPECT_NE(error.find("exited with status"), std::string::npos) << error;
    // gnuplot's own reason comes with it.
    EXPECT_NE(error.find("missing.csv"), std::string::npos) << error;
}

// ---------------------------------------------------------------------------------------------
// The program

TEST(KorvaneTune, HelpGoesToStdoutWithStatusZero) {
    TempDir dir;
    const auto result = run_tune({"--help"}, dir.path);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, tune_usage(TuneTarget::SIMULATED_BOARD));
    // The comparison above uses the same function as the program and would agree with any wording,
    // so one phrase is checked by itself.
    EXPECT_NE(result.out.find("on the simulated board"), std::string::npos);
}

TEST(KorvaneTuneOnRobot, HelpSaysWhatTheRobotNeeds) {
    TempDir dir;
    // The speed-up has to be spelled out to reach the last parameter, the robot's build.
    const auto result = run_tune({"--help"}, dir.path, SPEEDUP_SETTING, KORVANE_TUNE_BINARY);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, tune_usage(TuneTarget::ROBOT));
    for (const char* need : {"/dev/spidev1.2", "systemctl stop korvane-server", "off the floor", "--yes"}) {
        EXPECT_NE(result.out.find(need), std::string::npos) << need;
    }
}

// This machine has no SPI device: the robot's build says so, moves nothing and writes nothing.
class KorvaneTuneWithoutDevice : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(KorvaneTuneWithoutDevice, FailsWithOneClearLine) {
    // Comes before anything is started: where the device exists, the robot's build would go on to
    // drive real motors.
    if (fs::exists("/dev/spidev1.2")) {
        GTEST_SKIP() << "this machine has /dev/spidev1.2";
    }
    TempDir dir;
    std::vector<std::string> args = GetParam();
    // The path does not exist yet. It is a file for fit-model and a directory for step, and the
    // existence check at the end covers both.
    args.insert(args.end(), {"--out", (dir.path / "out").string()});
    const auto result = run_tune(args, dir.path, SPEEDUP_SETTING, KORVANE_TUNE_BINARY);
    EXPECT_EQ(result.status, exitStatus::FAILED);
    // Compared as a whole, so a progress line or a second message before the failure would break
    // the test.
    EXPECT_EQ(result.err,
              "korvane_tune: cannot open /dev/spidev1.2: No such file or directory; nothing was moved "
              "(korvane_tune drives the robot's own board)\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(dir.path / "out"));
}

// The generator tells the rows apart by their first argument and calls everything but "step"
// FitModel. A further routine needs its own name there, as GoogleTest does not accept two tests
// with the same one.
INSTANTIATE_TEST_SUITE_P(Routines, KorvaneTuneWithoutDevice,
                         ::testing::Values(std::vector<std::string>{"fit-model", "--yes"},
                                           std::vector<std::string>{"step"}),
                         [](const auto& info) { return std::string(info.param[0] == "step" ? "Step" : "FitModel"); });

TEST(KorvaneTune, BadArgumentsExitWithTheUsageStatusOfKorvanectl) {
    TempDir dir;
    const auto result = run_tune({"calibrate", "--turns", "many"}, dir.path);
    EXPECT_EQ(result.status, exitStatus::USAGE);
    // The number is written out beside the constant, so changing the constant alone does not go
    // unnoticed.
    EXPECT_EQ(result.status, 64);
    EXPECT_NE(result.err.find("--turns takes"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Usage: korvane_tune"), std::string::npos);
    EXPECT_EQ(result.out, "");
}

TEST(KorvaneTune, StepRunWritesEverySampleAndAPlot) {
    TempDir dir;
    // Neither "plots" nor "step" exists, so the program has to create both levels.
    const fs::path out = dir.path / "plots" / "step";
    const auto result = run_tune({"step", "--out", out.string()}, dir.path);
    ASSERT_EQ(result.status, 0) << result.err;

    const auto lines = read_lines(out / "step_response.csv");
    // The header and 2000 samples. It stops the test on a mismatch because the lines are then
    // indexed up to 2000.
    ASSERT_EQ(lines.size(), 2001u);
    EXPECT_EQ(lines[0], "time_s,target_rad_s,measured_rad_s");
    // The commas on both sides tie the figure to the middle column, the target, which is 30 in the
    // first sample and 40 in the last.
    EXPECT_NE(lines[1].find(",30.0000,"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2000].find(",40.0000,"), std::string::npos) << lines[2000];
    EXPECT_TRUE(is_png(out / "step_response.png"));
    EXPECT_TRUE(fs::exists(out / "step_response.gp"));

    // It says where the files are, and showed its progress while it ran.
    EXPECT_NE(result.out.find((out / "step_response.csv").string()), std::string::npos) << result.out;
    EXPECT_NE(result.out.find((out / "step_response.png").string()), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("step_response: 2000 of 2000 samples (100 %)"), std::string::npos) << result.err;
}

TEST(KorvaneTune, StepRunNotesTheTrueWheelSpeedBesideEachSample) {
    TempDir dir;
    const auto result = run_tune({"step", "--out", dir.path.string()}, dir.path);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto samples = read_lines(dir.path / "step_response.csv");
    const auto truth = read_lines(dir.path / "step_response_truth.csv");
    ASSERT_EQ(truth.size(), samples.size());
    EXPECT_EQ(truth[0], "time_s,true_rad_s");
    EXPECT_NE(read_file(dir.path / "step_response.gp").find("step_response_truth.csv"), std::string::npos);
    // At the end of the second step the wheel has long settled: the board's register, a 20 ms
    // window behind the wheel, shows the true speed within its 50 ticks/s resolution.
    const std::string last_truth = truth.back();
    // The true speed follows the first comma of its two-column line; the measured speed is the
    // last of three columns, so there the search starts from the end.
    const std::string last_sample = samples.back();
    const double true_speed = std::stod(last_truth.substr(last_truth.find(',') + 1));
    const double measured = std::stod(last_sample.substr(last_sample.rfind(',') + 1));
    // Two wheels standing still would also agree with each other, so the wheel must first be seen
    // to turn.
    EXPECT_GT(true_speed, 1.0) << last_truth;
    // Half a turn is 1385 ticks in the calibration run, so a turn is 2770, and 50 ticks/s come to
    // 50 / 2770 * 2π, about 0.11 rad/s. The tolerance is a little over two and a half such steps.
    EXPECT_NEAR(true_speed, measured, 0.3) << last_truth << " / " << last_sample;
}

TEST(KorvaneTune, CalibrationRunEndsNearItsTarget) {
    TempDir dir;
    const auto result = run_tune({"calibrate", "--turns", "0.5", "--out", dir.path.string()}, dir.path);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto lines = read_lines(dir.path / "wheel_ticks_calibration.csv");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "time_s,ticks,target_ticks,power_percent");
    // The first sample is taken with the wheel still at 0 ticks, on its way to the 1385 of half a
    // turn.
    EXPECT_NE(lines[1].find(",0,1385,7.5000"), std::string::npos) << lines[1];
    // The times are the robot's: each pass sleeps 2 ms of it, however fast its clock runs.
    const double last_time_s = std::stod(lines.back().substr(0, lines.back().find(',')));
    // Of the lines, one is the header, and the remaining rows have one gap fewer than their
    // number, hence the minus 2. With 102 lines there are 101 rows and 100 passes, so at least 0.2
    // s must have gone by.
    EXPECT_GE(last_time_s, 0.002 * static_cast<double>(lines.size() - 2)) << lines.back();
    EXPECT_TRUE(is_png(dir.path / "wheel_ticks_calibration.png"));
    EXPECT_NE(result.out.find("target 1385"), std::string::npos) << result.out;

    // The progress reaches the count the wheel arrived at, and gnuplot's warning about the
    // constant power of the last stretch stays in its log.
    EXPECT_NE(result.err.find("calibration to 0.5 turns\n"), std::string::npos) << result.err;
    // The match results point into the searched string and do not copy it, so result has to
    // outlive both of them.
    std::smatch arrived;
    ASSERT_TRUE(std::regex_search(result.err, arrived, std::regex(R"((\d+) of 1385 ticks \(100 %\)\n$)")))
        << result.err;
    std::smatch stopped;
    ASSERT_TRUE(std::regex_search(result.out, stopped, std::regex(R"(stopped at (\d+) ticks; target 1385)")))
        << result.out;
    EXPECT_EQ(arrived[1], stopped[1]) << "the progress and the summary name different counts";
    // The 100 % line shows the wheel reached the target; it stopped soon after. How far past
    // depends on how long the process waited for a core: at 7.5 % the wheel makes about 250
    // ticks per simulated second, one tick per real millisecond on the four-times clock, so this
    // allows a 40 ms wait. The routine's own stop within two ticks is checked on a driven clock
    // in test_tuning_routines.
    EXPECT_LE(std::stoi(arrived[1]), 1385 + 40) << result.err;
    EXPECT_EQ(result.err.find("Warning"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("Warning"), std::string::npos) << result.out;
}

TEST(KorvaneTune, FitModelWritesARobotDescriptionAndShowsWhatItMeasured) {
    TempDir dir;
    const fs::path file = dir.path / "robot.yaml";
    // On the clock of the robot: a coast of 30 ms must not shrink to a few real milliseconds.
    const std::string base = KORVANE_ROBOTS_DIR "/heavy_body.yaml";
    const auto result =
        run_tune({"fit-model", "--out", file.string(), "--base", base}, dir.path, "KORVANE_SIM_SPEEDUP=1");
    ASSERT_EQ(result.status, 0) << result.err;
    // The path is all that goes to stdout; the account of the measurements goes to stderr, so a
    // script can read the one without the other.
    EXPECT_EQ(result.out, "Robot description: " + file.string() + "\n");
    const auto lines = read_lines(file);
    // Stops on any other length, since the lines are indexed up to 9 below.
    ASSERT_EQ(lines.size(), 10u) << read_file(file);
    // Only the beginning is compared here and for the motor lines, because a time or measured
    // figures follow, which differ from run to run.
    EXPECT_EQ(lines[0].rfind("# Fitted by korvane_tune fit-model at ", 0), 0u) << lines[0];
    EXPECT_NE(lines[4].find("The other keys are copied from " + base + "."), std::string::npos) << lines[4];
    EXPECT_EQ(lines[6].rfind("right_motor: {free_speed_rad_s: ", 0), 0u) << lines[6];
    EXPECT_EQ(lines[7].rfind("left_motor: {free_speed_rad_s: ", 0), 0u) << lines[7];
    EXPECT_EQ(lines[8].rfind("velocity_register: {window_samples: ", 0), 0u) << lines[8];
    // The base's body; its motors are the ones measured.
    EXPECT_EQ(lines[9], "body: {mass_kg: 2.5, moment_of_inertia_kg_m2: 0.0101}");
    // Each stage on stderr; how close the numbers come is checked on simulated time in
    // test_model_fit.
    for (const char* stage : {"step to 30 %", "step to 100 %", "coast from full speed",
                              "velocity register:", "start duty, 10 trials", "port 3: starts at"}) {
        EXPECT_NE(result.err.find(stage), std::string::npos) << stage << "\n" << result.err;
    }
}

TEST(KorvaneTune, FitModelOnABaseItCannotUseFailsBeforeDriving) {
    TempDir dir;
    std::ofstream(dir.path / "base.yaml") << "body: {mass_kg: heavy}\n";
    const auto result = run_tune(
        {"fit-model", "--base", (dir.path / "base.yaml").string(), "--out", (dir.path / "robot.yaml").string()},
        dir.path);
    EXPECT_EQ(result.status, exitStatus::FAILED);
    EXPECT_NE(result.err.find("body.mass_kg is 'heavy', not a number"), std::string::npos) << result.err;
    // A run that drives reports stages such as "step to 30 %", so the absence of these words shows
    // that it ended before the first one.
    EXPECT_EQ(result.err.find("step to"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(dir.path / "robot.yaml"));
}

TEST(KorvaneTune, FitModelToAFileItCannotWriteFailsBeforeDriving) {
    TempDir dir;
    // The parent directory is left out on purpose: fit-model does not create it, unlike step,
    // which makes the directories its --out names.
    const auto result = run_tune({"fit-model", "--out", (dir.path / "missing" / "robot.yaml").string()}, dir.path);
    EXPECT_EQ(result.status, exitStatus::FAILED);
    EXPECT_NE(result.err.find("cannot write"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("step to"), std::string::npos) << result.err;
}

struct TurnsPhrase {
    double turns;
    const char* phrase;
};

class TurnsPhrases : public ::testing::TestWithParam<TurnsPhrase> {};

TEST_P(TurnsPhrases, SayTurnOnlyForOne) {
    EXPECT_EQ(turns_phrase(GetParam().turns), GetParam().phrase);
}

// The sign does not matter for the singular, so -1 is still "turn", while 0 and fractions take the
// plural. Whole counts are written without decimals.
INSTANTIATE_TEST_SUITE_P(Counts, TurnsPhrases,
                         ::testing::Values(TurnsPhrase{1.0, "1 turn"}, TurnsPhrase{-1.0, "-1 turn"},
                                           TurnsPhrase{0.5, "0.5 turns"}, TurnsPhrase{2.0, "2 turns"},
                                           TurnsPhrase{0.0, "0 turns"}));
