#pragma once

#include <string>
#include <vector>

/// What one invocation of korvane_tune asks for.
struct TuneOptions {
    enum Routine { STEP, TUNED, CALIBRATE, FIT_MODEL };

    Routine routine = STEP;
    double turns = 1.0;  // calibrate only
    std::string out_dir = ".";
    std::string model_file = "robot.yaml";  // fit-model only: --out names the description
    std::string base_file;                  // fit-model only: the keys it does not measure
    bool yes = false;                       // the drive wheels are off the floor: do not ask
    bool help = false;
};

/// The board a build of korvane_tune drives: the robot's own over /dev/spidev1.2
/// (korvane_tune), or the simulated one inside the program (korvane_tune_sim).
enum class TuneTarget { ROBOT, SIMULATED_BOARD };

/// Parses the arguments after the program name. On failure returns false and describes the
/// problem in `error`; `--help` anywhere succeeds with `help` set.
bool parse_tune_options(const std::vector<std::string>& args, TuneOptions& options, std::string& error);

/// The usage text of the build for `target`, printed for --help and after an argument error.
std::string tune_usage(TuneTarget target);

/// "1 turn", "-1 turn", "2.5 turns": a count of wheel turns as a phrase.
std::string turns_phrase(double turns);

/// File stem of the routine's outputs, e.g. "step_response".
std::string output_stem(TuneOptions::Routine routine);
