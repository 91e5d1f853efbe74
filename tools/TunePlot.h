#pragma once

#include <string>

#include "TuneOptions.h"

/// The gnuplot script that draws `csv_name` into `png_name`; both are file names in the
/// directory gnuplot runs in. A step response also draws the true wheel speed from
/// `truth_csv_name` ("time_s,true_rad_s" rows) when it is given.
std::string plot_script(TuneOptions::Routine routine, const std::string& csv_name, const std::string& png_name,
                        const std::string& truth_csv_name = "");

/// Runs "gnuplot script_name" with `dir` as its working directory and waits for it. Returns
/// true when it ran and exited with 0; otherwise describes the failure in `error`, with
/// gnuplot's own messages. Those go to `script_name`.log in `dir`, which stays only if
/// gnuplot wrote something there.
bool run_gnuplot(const std::string& dir, const std::string& script_name, std::string& error);
