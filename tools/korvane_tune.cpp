// Runs one tuning routine of the wheel-speed controller, or the fit of the motor model, and
// leaves its samples as a CSV file and a PNG plot. Built twice: korvane_tune for the robot's own
// board, korvane_tune_sim for the simulated one (TuneBoard.h).
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "ClosedLoopMotorController.h"
#include "Encoders.h"
#include "ExitStatus.h"
#include "ModelFit.h"
#include "RobotDescription.h"
#include "RobotDescriptionFile.h"
#include "RobotGeometry.h"
#include "SampleCsvSink.h"
#include "SignalStop.h"
#include "TuneBoard.h"
#include "TuneOptions.h"
#include "TunePlot.h"
#include "platform/clock.h"
#include "processExit.h"

namespace {

using robotGeometry::RIGHT_WHEEL_PORT;
using robotGeometry::TICKS_PER_TURN;

// The run behind the STEP or the TUNED routine.
const ClosedLoopMotorController::StepResponseRoutine& step_response(TuneOptions::Routine routine) {
    return routine == TuneOptions::STEP ? ClosedLoopMotorController::step_response_routine()
                                        : ClosedLoopMotorController::tuned_step_response_routine();
}

struct OutputPaths {
    std::filesystem::path dir;
    std::filesystem::path csv;
    std::filesystem::path png;
    std::filesystem::path script;
    std::filesystem::path truth;
};

bool make_output_paths(const TuneOptions& options, OutputPaths& paths) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(options.out_dir, ec);
    if (ec) {
        std::cerr << "korvane_tune: cannot create " << options.out_dir << ": " << ec.message() << "\n";
        return false;
    }
    paths.dir = fs::absolute(options.out_dir, ec);
    const std::string stem = output_stem(options.routine);
    paths.csv = paths.dir / (stem + ".csv");
    paths.png = paths.dir / (stem + ".png");
    paths.script = paths.dir / (stem + ".gp");
    paths.truth = paths.dir / (stem + "_truth.csv");
    return true;
}

void run_routine(const TuneOptions& options, ProgressReporter& progress) {
    auto& controller = ClosedLoopMotorController::getInstance();
    switch (options.routine) {
        case TuneOptions::STEP:
            std::cerr << "korvane_tune: step response, about 7 s\n";
            controller.generate_step_response_data();
            break;
        case TuneOptions::TUNED:
            std::cerr << "korvane_tune: tuned step response, about 17 s\n";
            controller.generate_tuned_step_response_data();
            break;
        case TuneOptions::FIT_MODEL:
            break;
        case TuneOptions::CALIBRATE:
            std::cerr << "korvane_tune: calibration to " << turns_phrase(options.turns) << "\n";
            controller.calibrate_wheel_ticks(options.turns, TICKS_PER_TURN);
            // Each sample line holds the count before its step, so the lines alone never show
            // the count the wheel arrived at.
            progress.update(std::fabs(Encoders::getInstance().get_positions()[RIGHT_WHEEL_PORT]),
                            std::fabs(std::round(options.turns * TICKS_PER_TURN)), "ticks");
            break;
    }
}

int plot(const TuneOptions& options, const OutputPaths& paths, bool have_truth) {
    std::ofstream script(paths.script);
    script << plot_script(options.routine, paths.csv.filename().string(), paths.png.filename().string(),
                          have_truth ? paths.truth.filename().string() : std::string());
    script.close();
    if (!script) {
        std::cerr << "korvane_tune: cannot write " << paths.script.string() << "\n";
        return exitStatus::FAILED;
    }
    std::string error;
    if (!run_gnuplot(paths.dir.string(), paths.script.filename().string(), error)) {
        std::cerr << "korvane_tune: no plot: " << error << " (script: " << paths.script.string() << ")\n";
        return exitStatus::FAILED;
    }
    std::cout << "Plot:    " << paths.png.string() << "\n";
    return exitStatus::SUCCESS;
}

// "2026-12-21 01:30:00 UTC"
std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

// The keys of `base` that differ from the defaults, which a file names.
std::vector<CopiedKey> keys_of(const sim::RobotDescription& base) {
    sim::RobotDescription copy = base;
    sim::RobotDescription defaults;
    std::vector<CopiedKey> keys;
    for (const auto& field : sim::RobotDescription::fields()) {
        if (field.value(copy) != field.value(defaults)) {
            keys.push_back({field.section, field.key, field.value(copy)});
        }
    }
    return keys;
}

int fit_model_to(const TuneOptions& options, SignalStop& signal_stop) {
    const std::string& path = options.model_file;
    // Before the wheels are driven, so that a base or a file that cannot be used costs no run.
    std::vector<CopiedKey> copied;
    if (!options.base_file.empty()) {
        try {
            copied = keys_of(sim::read_robot_description(options.base_file));
        } catch (const sim::RobotDescriptionError& failure) {
            std::cerr << "korvane_tune: " << failure.what() << "\n";
            return exitStatus::FAILED;
        }
    }
    std::ofstream file(path);
    if (!file) {
        std::cerr << "korvane_tune: cannot write " << path << "\n";
        return exitStatus::FAILED;
    }
    std::cerr << "korvane_tune: fit-model: the drive wheels must turn freely, off the floor; about 9 s\n";
    signal_stop.arm();
    tuneBoard::start(options);
    FittedModel model;
    std::string error;
    if (!fit_model(model, std::cerr, error)) {
        std::cerr << "korvane_tune: fit-model failed: " << error << "\n";
        return exitStatus::FAILED;
    }
    file << fitted_description(model, utc_now(), options.base_file, copied);
    file.close();
    if (!file) {
        std::cerr << "korvane_tune: writing " << path << " failed\n";
        return exitStatus::FAILED;
    }
    std::cout << "Robot description: " << path << "\n";
    return exitStatus::SUCCESS;
}

int run(const TuneOptions& options, SignalStop& signal_stop) {
    const int claimed = tuneBoard::claim(options);
    if (claimed != exitStatus::SUCCESS) {
        return claimed;
    }
    if (options.routine == TuneOptions::FIT_MODEL) {
        return fit_model_to(options, signal_stop);
    }
    OutputPaths paths;
    if (!make_output_paths(options, paths)) {
        return exitStatus::FAILED;
    }
    std::ofstream csv(paths.csv);
    if (!csv) {
        std::cerr << "korvane_tune: cannot write " << paths.csv.string() << "\n";
        return exitStatus::FAILED;
    }

    // The process-wide logger shows only warnings and errors, on stderr with the progress;
    // the speed loop's debug lines would bury both.
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    console->set_level(spdlog::level::warn);
    console->set_pattern("%H:%M:%S.%e %^%-8l%$: %v");
    ProgressReporter progress(std::cerr, output_stem(options.routine), isatty(STDERR_FILENO) == 1);

    std::string routine_logger;
    const auto robot_now = [] { return platform::clock().now(); };
    std::shared_ptr<SampleCsvSink> samples;
    spdlog::sink_ptr truth;
    std::vector<spdlog::sink_ptr> default_sinks{console};
    if (options.routine == TuneOptions::CALIBRATE) {
        // The calibration writes its lines on the process-wide logger.
        samples = std::make_shared<SampleCsvSink>(csv, SampleCsvSink::CALIBRATION, progress, 0, robot_now);
        default_sinks.push_back(samples);
    } else {
        const auto& routine = step_response(options.routine);
        routine_logger = routine.logger_name;
        samples = std::make_shared<SampleCsvSink>(csv, SampleCsvSink::STEP_SAMPLES, progress, routine.sample_count(),
                                                  robot_now);
        // Registered before the run, so the routine writes its samples here; on the simulated
        // board each sample also notes the wheel's true speed, which the robot cannot know.
        std::vector<spdlog::sink_ptr> sample_sinks{samples};
        truth = tuneBoard::true_speed_sink(paths.truth);
        if (truth) {
            sample_sinks.push_back(truth);
        }
        spdlog::register_logger(
            std::make_shared<spdlog::logger>(routine_logger, sample_sinks.begin(), sample_sinks.end()));
    }
    auto main_logger = std::make_shared<spdlog::logger>("korvane_tune", default_sinks.begin(), default_sinks.end());
    main_logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(main_logger);

    // The sample sink writes to this function's CSV stream and progress line: however the run
    // ends, the loggers let go of it before those go, so the flush at process exit never
    // reaches a stream that is gone.
    struct DetachSampleSink {
        spdlog::sink_ptr console;
        std::string routine_logger;
        ~DetachSampleSink() {
            if (!routine_logger.empty()) {
                spdlog::drop(routine_logger);
            }
            spdlog::set_default_logger(std::make_shared<spdlog::logger>("korvane_tune_exit", console));
        }
    } detach_sample_sink{console, routine_logger};

    signal_stop.arm();
    tuneBoard::start(options);
    run_routine(options, progress);
    progress.finish();
    spdlog::default_logger()->flush();
    if (auto logger = routine_logger.empty() ? nullptr : spdlog::get(routine_logger)) {
        logger->flush();
    }
    const bool have_truth = truth != nullptr;
    csv.close();
    if (!csv) {
        std::cerr << "korvane_tune: writing " << paths.csv.string() << " failed\n";
        return exitStatus::FAILED;
    }

    const size_t rows = samples->samples();
    std::cout << "Samples: " << paths.csv.string() << " (" << rows << " rows)\n";
    if (options.routine == TuneOptions::CALIBRATE) {
        const int count = Encoders::getInstance().get_positions()[RIGHT_WHEEL_PORT];
        std::cout << "Right wheel (port 0) stopped at " << count << " ticks; target "
                  << std::llround(options.turns * TICKS_PER_TURN) << "\n";
    }
    if (rows == 0) {
        // A calibration whose target is the count the wheel starts from has nothing to do.
        std::cerr << "korvane_tune: the routine wrote no samples, so there is nothing to plot\n";
        return options.routine == TuneOptions::CALIBRATE ? exitStatus::SUCCESS : exitStatus::FAILED;
    }
    return plot(options, paths, have_truth);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread leaves the stop signals to it.
    SignalStop signal_stop;
    TuneOptions options;
    std::string error;
    if (!parse_tune_options(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::cerr << "korvane_tune: " << error << "\n\n" << tune_usage(tuneBoard::target());
        processExit::end_process(exitStatus::USAGE);
    }
    if (options.help) {
        std::cout << tune_usage(tuneBoard::target());
        std::cout.flush();
        processExit::end_process(exitStatus::SUCCESS);
    }
    int status = exitStatus::FAILED;
    try {
        status = run(options, signal_stop);
    } catch (const std::exception& failure) {
        // Not one of the ways the routines stop the wheels themselves.
        const bool stopped = signal_stop.stop_if_armed();
        std::cerr << "korvane_tune: " << failure.what() << (stopped ? "; the motors are stopped\n" : "\n");
    }
    std::cout.flush();
    // The controller's thread is still running: leave without destroying what it uses.
    processExit::end_process(status);
}
