#include "TunePlot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

extern char** environ;

std::string plot_script(TuneOptions::Routine routine, const std::string& csv_name, const std::string& png_name,
                        const std::string& truth_csv_name) {
    // noenhanced: the labels hold underscores and slashes that are meant literally.
    std::string script = fmt::format(
        "# Written by korvane_tune; draw again with: gnuplot {}.gp\n"
        "set terminal pngcairo size 1280,720 noenhanced font \"Sans,11\"\n"
        "set output \"{}\"\n"
        "set datafile separator \",\"\n"
        "set grid\n"
        "set autoscale xfix\n"
        "set key {} box opaque\n",
        output_stem(routine), png_name,
        // Clear of the curves: the speeds rise to the right, the count climbs to its target
        // while the power falls.
        routine == TuneOptions::CALIBRATE ? "right center" : "top left");

    switch (routine) {
        case TuneOptions::STEP:
        case TuneOptions::TUNED:
            script += fmt::format(
                "set title \"Step response of the left drive wheel (port 3), {}; the right wheel is driven mirrored\"\n"
                "set xlabel \"Time since sampling started (s)\"\n"
                "set ylabel \"Wheel speed (rad/s)\"\n"
                "plot \"{}\" skip 1 using 1:2 with lines lw 2 lc rgb \"#d62728\" title \"Target speed\", \\\n"
                "     \"{}\" skip 1 using 1:3 with lines lw 1.5 lc rgb \"#1f77b4\" title \"Measured speed\"{}\n",
                routine == TuneOptions::STEP ? "P-only gains" : "tuned gains", csv_name, csv_name,
                truth_csv_name.empty()
                    ? std::string()
                    : fmt::format(", \\\n     \"{}\" skip 1 using 1:2 with lines lw 1 lc rgb \"#2ca02c\" "
                                  "title \"True wheel speed (simulator)\"",
                                  truth_csv_name));
            break;
        case TuneOptions::CALIBRATE:
            script += fmt::format(
                "set title \"Wheel-tick calibration of the right wheel (port 0)\"\n"
                "set xlabel \"Time since the run started (s)\"\n"
                "set ylabel \"Encoder count (ticks)\"\n"
                "set y2label \"Motor power (%)\"\n"
                "set ytics nomirror\n"
                "set y2tics\n"
                // Zero power stays in view, so a run at constant power is not drawn as a swing.
                "set y2range [*<0:0<*]\n"
                "plot \"{}\" skip 1 using 1:2 with lines lw 2 lc rgb \"#1f77b4\" title \"Encoder count\", \\\n"
                "     \"{}\" skip 1 using 1:3 with lines lw 2 dt 2 lc rgb \"#d62728\" title \"Target count\", \\\n"
                "     \"{}\" skip 1 using 1:4 axes x1y2 with lines lw 1 lc rgb \"#2ca02c\" title \"Power (right "
                "axis)\"\n",
                csv_name, csv_name, csv_name);
            break;
        case TuneOptions::FIT_MODEL:
            // Writes a robot description, no samples to plot.
            break;
    }
    return script;
}

bool run_gnuplot(const std::string& dir, const std::string& script_name, std::string& error) {
    // posix_spawn rather than fork: the speed-control thread is running in this process.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // gnuplot warns on stderr even when it draws the plot ("empty y2 range" for a run at
    // constant power); its messages go to a log beside the script, and reach the user only
    // when it fails.
    const std::string log_name = script_name + ".log";
    const std::string log_path = dir + "/" + log_name;
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<char*> argv{const_cast<char*>("gnuplot"), const_cast<char*>(script_name.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        error = fmt::format("gnuplot could not be started: {}", std::strerror(spawned));
        return false;
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = fmt::format("waiting for gnuplot failed: {}", std::strerror(errno));
            return false;
        }
    }
    std::ifstream log_file(log_path);
    const std::string messages((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = WIFEXITED(status) ? fmt::format("gnuplot exited with status {}", WEXITSTATUS(status))
                                  : std::string("gnuplot was ended by a signal");
        if (!messages.empty()) {
            error += ": " + messages.substr(0, messages.find_last_not_of('\n') + 1);
        }
        return false;
    }
    if (messages.empty()) {
        std::remove(log_path.c_str());
    }
    return true;
}
