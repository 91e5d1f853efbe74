/*
 * Turns the command line into a TuneOptions and supplies the texts that go with it. Parsing looks
 * for a help request first, then walks the arguments once, and only then checks which options suit
 * the routine, because the routine may come after its options. The remaining functions derive
 * their text from their arguments alone and keep no state.
 */
#include "TuneOptions.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

// More than this is a typing slip, not a calibration: a hundred turns already take minutes.
constexpr double MAX_TURNS = 1000.0;

// Sets turns only on success. The whole text must be one number: "2.5" and "1e3" pass, "2.5x" does
// not.
bool parse_turns(const std::string& text, double& turns) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod accepts "inf" and "nan" without an error, and a NaN would also slip through the range
    // check below, since comparing it is false.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value)) {
        return false;
    }
    if (std::fabs(value) > MAX_TURNS) {
        return false;
    }
    turns = value;
    return true;
}

}  // namespace

bool parse_tune_options(const std::vector<std::string>& args, TuneOptions& options, std::string& error) {
    // Starts from the defaults, so nothing of an earlier call survives. After a failure the
    // options may be half filled.
    options = TuneOptions{};
    bool have_routine = false;
    bool have_turns = false;
    bool have_out = false;
    std::string out;

    // Asking for help is never an error, whatever else is on the line.
    for (const auto& arg : args) {
        // This looks at every argument, even one standing where a value belongs, so "--out --help"
        // shows the help. The other options then keep their defaults.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return true;
        }
    }

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--turns" || arg == "--out" || arg == "--base") {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            // Stepping i here consumes the value before the dash check can see it, which is what
            // lets "--turns -2" work. A repeated option overwrites the earlier value.
            const std::string& value = args[++i];
            if (arg == "--out") {
                // Held back until the routine is known, since "--out x fit-model" names a file and
                // "--out x step" a directory.
                out = value;
                have_out = true;
            } else if (arg == "--base") {
                if (value.empty()) {
                    error = "--base needs a file";
                    return false;
                }
                options.base_file = value;
            } else {
                if (!parse_turns(value, options.turns)) {
                    error = "--turns takes a number of wheel turns between -1000 and 1000, not \"" + value + "\"";
                    return false;
                }
                have_turns = true;
            }
            continue;
        }
        if (arg == "--yes" || arg == "-y") {
            options.yes = true;
            continue;
        }
        // A dash followed by a digit is not treated as an option, so a stray "-2" is reported as
        // an unknown or surplus routine. A lone "-" is an unknown option.
        if (!arg.empty() && arg[0] == '-' && !(arg.size() > 1 && std::isdigit(static_cast<unsigned char>(arg[1])))) {
            error = "unknown option " + arg;
            return false;
        }
        if (have_routine) {
            error = "only one routine can be run at a time; \"" + arg + "\" is one too many";
            return false;
        }
        if (arg == "step") {
            options.routine = TuneOptions::STEP;
        } else if (arg == "tuned") {
            options.routine = TuneOptions::TUNED;
        } else if (arg == "calibrate") {
            options.routine = TuneOptions::CALIBRATE;
        } else if (arg == "fit-model") {
            options.routine = TuneOptions::FIT_MODEL;
        } else {
            error = "unknown routine \"" + arg + "\"";
            return false;
        }
        have_routine = true;
    }

    if (!have_routine) {
        error = "no routine given";
        return false;
    }
    // The flag is needed because "--turns 1" leaves the same value as the default.
    if (have_turns && options.routine != TuneOptions::CALIBRATE) {
        error = "--turns applies to calibrate only";
        return false;
    }
    const bool out_is_file = options.routine == TuneOptions::FIT_MODEL;
    // An empty value was refused during the walk, so a non-empty base_file means that --base was
    // given.
    if (!options.base_file.empty() && !out_is_file) {
        error = "--base applies to fit-model only";
        return false;
    }
    // Checked this late because the wording depends on the routine.
    if (have_out && out.empty()) {
        error = out_is_file ? "--out needs a file" : "--out needs a directory";
        return false;
    }
    // Without --out both defaults stand: "." and "robot.yaml".
    if (have_out) {
        (out_is_file ? options.model_file : options.out_dir) = out;
    }
    return true;
}

std::string tune_usage(TuneTarget target) {
    const bool robot = target == TuneTarget::ROBOT;
    const std::string program = robot ? "korvane_tune" : "korvane_tune_sim";
    std::string usage = "Usage: " + program + " step|tuned|calibrate [--turns N] [--out DIR] [--yes]\n" + "       " +
                        program + " fit-model [--out FILE] [--base FILE] [--yes]\n\n";
    if (robot) {
        usage +=
            "Runs one tuning routine of the wheel-speed controller on the robot's own board\n"
            "(/dev/spidev1.2) and writes its samples as CSV and a PNG plot into DIR.\n"
            "The wheels turn: the robot stands with its drive wheels off the floor, and\n"
            "korvane_server must not run (systemctl stop korvane-server): while it answers\n"
            "on /tmp/korvane or TCP 9090 nothing is moved. A signal (Ctrl-C, SIGTERM,\n"
            "SIGHUP) stops the motors and ends the run.\n";
    } else {
        usage +=
            "Runs one tuning routine of the wheel-speed controller on the simulated board\n"
            "inside this program and writes its samples as CSV and a PNG plot into DIR.\n"
            "For the robot's own board, korvane_tune.\n";
    }
    // The limits and defaults in this text are typed by hand: change them together with MAX_TURNS
    // and the initialisers in TuneOptions.
    usage +=
        "\n"
        "  step        step response of the drive wheels, 30 then 40 rad/s, P-only gains\n"
        "  tuned       step response with the tuned gains: 2pi, 4pi, then a slow rise from pi\n"
        "  calibrate   turns the right wheel (port 0) to N turns of 2770 ticks\n"
        "  fit-model   measures the drive motors (free speed, time constant, start duty,\n"
        "              coast) and the velocity register's window, with the wheels off the\n"
        "              floor, and writes them as a robot description for KORVANE_SIM_ROBOT\n"
        "\n"
        "  --turns N   wheel turns for calibrate, -1000 .. 1000 (default 1)\n"
        "  --out DIR   directory for the CSV, the PNG and the gnuplot script (default .);\n"
        "              for fit-model the description file (default robot.yaml)\n"
        "  --base FILE fit-model: copy the keys it does not measure from this description\n";
    usage += robot ? "  -y, --yes   the drive wheels are off the floor: turn them without asking;\n"
                     "              without it the program asks at the terminal, and without a\n"
                     "              terminal it refuses (exit status 64)\n"
                   : "  -y, --yes   taken for the robot's command lines; the simulated robot is\n"
                     "              never asked\n";
    usage += "  -h, --help  this text\n";
    return usage;
}

// The stream drops trailing zeros, so 1.0 reads "1 turn" and -1.0 "-1 turn", while 0 and 2.5 take
// the plural.
std::string turns_phrase(double turns) {
    std::ostringstream phrase;
    phrase << turns << (std::fabs(turns) == 1.0 ? " turn" : " turns");
    return phrase.str();
}

// The stem names the CSV, the PNG and the script, and the plot script's own redraw hint uses it
// too, so these stay in step by coming from here.
std::string output_stem(TuneOptions::Routine routine) {
    switch (routine) {
        case TuneOptions::STEP:
            return "step_response";
        case TuneOptions::TUNED:
            return "tuned_step_response";
        case TuneOptions::CALIBRATE:
            return "wheel_ticks_calibration";
        case TuneOptions::FIT_MODEL:
            return "fit-model";
    }
    // Reached only by a value outside the enumerators; each of the four returns above.
    return "samples";
}
