// Runs one tuning routine of the wheel-speed controller on the simulated board and leaves
// its samples as a CSV file and a PNG plot.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "ClosedLoopMotorController.h"
#include "Encoders.h"
#include "SampleCsvSink.h"
#include "TuneOptions.h"
#include "ExitStatus.h"
#include "TrueSpeedSink.h"
#include "TunePlot.h"
#include "processExit.h"

namespace {

constexpr double TICKS_PER_TURN = 2770.0;
constexpr uint8_t RIGHT_WHEEL = 0;

// The routines' own sample counts, used for the progress figure only.
constexpr size_t STEP_SAMPLES = 2000;
constexpr size_t TUNED_SAMPLES = 4500;

const char* routine_logger_name(TuneOptions::Routine routine) {
    return routine == TuneOptions::STEP ? "generate_step_response_data" : "generate_tuned_step_response_data";
}

int run(const TuneOptions& options) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(options.out_dir, ec);
    if (ec) {
        std::cerr << "korvane_tune: cannot create " << options.out_dir << ": " << ec.message() << "\n";
        return exitStatus::FAILED;
    }
    const fs::path dir = fs::absolute(options.out_dir, ec);
    const std::string stem = output_stem(options.routine);
    const fs::path csv_path = dir / (stem + ".csv");
    const fs::path png_path = dir / (stem + ".png");
    const fs::path script_path = dir / (stem + ".gp");
    const fs::path truth_path = dir / (stem + "_truth.csv");

    std::ofstream csv(csv_path);
    if (!csv) {
        std::cerr << "korvane_tune: cannot write " << csv_path.string() << "\n";
        return exitStatus::FAILED;
    }

    // The process-wide logger shows only warnings and errors, on stderr with the progress;
    // the speed loop's debug lines would bury both.
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    console->set_level(spdlog::level::warn);
    console->set_pattern("%H:%M:%S.%e %^%-8l%$: %v");
    ProgressReporter progress(std::cerr, stem, isatty(STDERR_FILENO) == 1);

    std::shared_ptr<SampleCsvSink> samples;
    std::ofstream truth_csv;
    std::vector<spdlog::sink_ptr> default_sinks{console};
    if (options.routine == TuneOptions::CALIBRATE) {
        // The calibration writes its lines on the process-wide logger.
        samples = std::make_shared<SampleCsvSink>(csv, SampleCsvSink::CALIBRATION, progress, 0);
        default_sinks.push_back(samples);
    } else {
        const size_t expected = options.routine == TuneOptions::STEP ? STEP_SAMPLES : TUNED_SAMPLES;
        samples = std::make_shared<SampleCsvSink>(csv, SampleCsvSink::STEP_SAMPLES, progress, expected);
        truth_csv.open(truth_path);
        // Registered before the run, so the routine writes its samples here; each sample also
        // notes the simulated wheel's true speed.
        std::vector<spdlog::sink_ptr> sample_sinks{samples};
        if (truth_csv) {
            sample_sinks.push_back(std::make_shared<TrueSpeedSink>(truth_csv));
        }
        spdlog::register_logger(std::make_shared<spdlog::logger>(routine_logger_name(options.routine),
                                                                 sample_sinks.begin(), sample_sinks.end()));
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
            spdlog::drop(routine_logger);
            spdlog::set_default_logger(std::make_shared<spdlog::logger>("korvane_tune_exit", console));
        }
    } detach_sample_sink{console, routine_logger_name(options.routine)};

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
        case TuneOptions::CALIBRATE:
            std::cerr << "korvane_tune: calibration to " << turns_phrase(options.turns) << "\n";
            controller.calibrate_wheel_ticks(options.turns, TICKS_PER_TURN);
            // Each sample line holds the count before its step, so the lines alone never show
            // the count the wheel arrived at.
            progress.update(std::fabs(Encoders::getInstance().get_positions()[RIGHT_WHEEL]),
                            std::fabs(std::round(options.turns * TICKS_PER_TURN)), "ticks");
            break;
    }
    progress.finish();
    spdlog::default_logger()->flush();
    if (auto routine_logger = spdlog::get(routine_logger_name(options.routine))) {
        routine_logger->flush();
    }
    const bool have_truth = truth_csv.is_open() && truth_csv.flush();
    csv.close();
    if (!csv) {
        std::cerr << "korvane_tune: writing " << csv_path.string() << " failed\n";
        return exitStatus::FAILED;
    }

    const size_t rows = samples->samples();
    std::cout << "Samples: " << csv_path.string() << " (" << rows << " rows)\n";
    if (options.routine == TuneOptions::CALIBRATE) {
        const int count = Encoders::getInstance().get_positions()[RIGHT_WHEEL];
        std::cout << "Right wheel (port 0) stopped at " << count << " ticks; target "
                  << std::llround(options.turns * TICKS_PER_TURN) << "\n";
    }
    if (rows == 0) {
        // A calibration whose target is the count the wheel starts from has nothing to do.
        std::cerr << "korvane_tune: the routine wrote no samples, so there is nothing to plot\n";
        return options.routine == TuneOptions::CALIBRATE ? exitStatus::SUCCESS : exitStatus::FAILED;
    }

    std::ofstream script(script_path);
    script << plot_script(options.routine, csv_path.filename().string(), png_path.filename().string(),
                          have_truth ? truth_path.filename().string() : std::string());
    script.close();
    if (!script) {
        std::cerr << "korvane_tune: cannot write " << script_path.string() << "\n";
        return exitStatus::FAILED;
    }
    std::string error;
    if (!run_gnuplot(dir.string(), script_path.filename().string(), error)) {
        std::cerr << "korvane_tune: no plot: " << error << " (script: " << script_path.string() << ")\n";
        return exitStatus::FAILED;
    }
    std::cout << "Plot:    " << png_path.string() << "\n";
    return exitStatus::SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    TuneOptions options;
    std::string error;
    if (!parse_tune_options(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::cerr << "korvane_tune: " << error << "\n\n" << tune_usage();
        return exitStatus::USAGE;
    }
    if (options.help) {
        std::cout << tune_usage();
        return 0;
    }
    const int status = run(options);
    std::cout.flush();
    // The controller's thread is still running: leave without destroying what it uses.
    processExit::end_process(status);
}
