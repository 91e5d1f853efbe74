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
    bool help = false;
};

/// Parses the arguments after the program name. On failure returns false and describes the
/// problem in `error`; `--help` anywhere succeeds with `help` set.
bool parse_tune_options(const std::vector<std::string>& args, TuneOptions& options, std::string& error);

/// The usage text printed for --help and after an argument error.
std::string tune_usage();

/// "1 turn", "-1 turn", "2.5 turns": a count of wheel turns as a phrase.
std::string turns_phrase(double turns);

/// File stem of the routine's outputs, e.g. "step_response".
std::string output_stem(TuneOptions::Routine routine);
