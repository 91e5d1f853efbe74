#pragma once

#include <string>

// What the fuzz targets share: a quiet logger that still counts the protocol error lines,
// and the measures that keep motion requests from holding a fuzzer for ever.
namespace fuzz_support {

/// Logging at error level into a counter instead of the console; call once at start.
void quiet_logging();

/// Error lines logged since the last clear_error_lines() whose text contains `text`.
long error_lines_containing(const std::string& text);
void clear_error_lines();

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
