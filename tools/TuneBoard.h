#pragma once

#include <filesystem>

#include <spdlog/common.h>

#include "TuneOptions.h"

/// The board that a build of korvane_tune drives. Each build links one of the two sources:
/// TuneOnRobot.cpp (korvane_tune, the robot's own board over /dev/spidev1.2) or
/// TuneOnSimulatedBoard.cpp (korvane_tune_sim, the simulated board inside the program).
namespace tuneBoard {

/// Which of the two this build drives.
TuneTarget target();

/// Before anything is written or moved: whether the board may be driven for `options`.
/// Returns exitStatus::SUCCESS to go on, or the status to end with after one line on stderr.
int claim(const TuneOptions& options);

/// Right before the wheels turn: brings the board to the state the run starts from.
void start(const TuneOptions& options);

/// A sink that notes, beside each of a step response's sample lines, the left drive wheel's
/// true speed as CSV rows in `file` (TrueSpeedSink); nullptr where that speed cannot be known
/// or the file not written. The file is complete once the sink is flushed.
spdlog::sink_ptr true_speed_sink(const std::filesystem::path& file);

}  // namespace tuneBoard
