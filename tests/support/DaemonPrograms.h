#pragma once

#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "DaemonRun.h"

namespace korvane_test {

// The start line: time of day with milliseconds, the level padded to eight, no colour codes.
inline const std::regex START_LINE(R"(^\d{2}:\d{2}:\d{2}\.\d{3} info    : Starting korvane_server\.\.\.$)");
inline const std::regex OPEN_FAILURE_LINE(R"(^\d{2}:\d{2}:\d{2}\.\d{3} error   : Could not open SPI device$)");

// The reset takes 100 ms low pulse plus 500 ms of waiting; allow for coarse clocks.
constexpr double RESET_SECONDS = 0.59;

/// The two builds of the daemon as whole processes, held to the same checks: the simulated
/// build, and the hardware build's own binary on the simulated board behind an emulated
/// /dev/spidev1.2 (korvane_board).
enum class DaemonProgram { SIMULATED, HARDWARE_ON_BOARD };

/// Each program built here: korvane_sim always, korvane_server on korvane_board where
/// korvane_board is built (it needs umockdev).
std::vector<DaemonProgram> daemon_programs();

/// "Sim" or "Board": the suffix of the test names, by which ctest labels the board's tests.
std::string program_name(DaemonProgram program);
void PrintTo(DaemonProgram program, std::ostream* out);

/// Starts `program` with the board's frame log in `frame_log`, with `extra_environment` (for
/// example the board's fault switches, which both programs read).
std::unique_ptr<DaemonRun> start_program(DaemonProgram program, const std::string& frame_log,
                                         const std::vector<std::string>& extra_environment = {});

/// The process of the daemon itself in `run` of `program`: the run's own, or on the board the
/// one korvane_board started (which passes on only SIGTERM and SIGINT). -1 if there is none.
pid_t daemon_process_id(DaemonProgram program, const DaemonRun& run);

}  // namespace korvane_test
