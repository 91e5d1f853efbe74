#pragma once

#include <string>

// What the fuzz targets share: a quiet logger that still counts the protocol error lines,
// and the measures that keep motion requests from holding a fuzzer for ever.
namespace fuzz_support {

/// Logging at error level into a counter instead of the console, and libprotobuf's lines
/// (but a fatal one) nowhere; call once at start.
void quiet_logging();

/// Error lines logged since the last clear_error_lines() whose text contains `text`. Only the
/// first MAX_KEPT_ERROR_LINES lines are kept; counting after more came aborts the target.
long error_lines_containing(const std::string& text);
void clear_error_lines();
constexpr size_t MAX_KEPT_ERROR_LINES = 64;

/// Frees what one input left behind: the kept error lines and the simulated board's record
/// of frames. Every target calls it at the end of each input, so an input frees as much as
/// it allocates and libFuzzer's leak check after each input stays on (it gives up on targets
/// that keep memory from input to input) and finds nothing to scan for.
void end_input();

/// Holds the single go-to motion claim for the rest of the process. DriveDistance and
/// TurnDegrees requests then still go through parsing and their speed checks, and are refused
/// with "Another motion is in progress" instead of blocking until the (possibly unreachable)
/// target is met.
void hold_motion_claim();

/// Puts every motor port back under power 0 if `request` (a serialized request) could have
/// left a wheel turning: MotorsSetPower, MotorsSetSpeed and Drive return at once but leave the
/// speed loop driving, which would run on into every later input.
void stop_wheels_after(const std::string& request);

}  // namespace fuzz_support
