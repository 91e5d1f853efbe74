#pragma once

/// Exit statuses of the project's command-line programs (korvanectl, korvane_tune), so that
/// scripts can tell a refusal from an unreachable daemon or a typing slip.
namespace exitStatus {

constexpr int SUCCESS = 0;
/// The daemon refused the request, or a run did not produce what it should.
constexpr int FAILED = 1;
/// The daemon could not be reached, did not answer in time, or the exchange broke off.
constexpr int UNREACHABLE = 2;
/// A bad command line (sysexits' EX_USAGE).
constexpr int USAGE = 64;
/// Ended by Ctrl-C while something was still under way (128 + SIGINT, as shells report it).
constexpr int INTERRUPTED = 130;

}  // namespace exitStatus
