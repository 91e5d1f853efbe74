#pragma once

namespace korvanectl {

/// Catches SIGINT, SIGTERM and SIGHUP without SA_RESTART: a blocking wait, sleep or poll
/// returns, and the loop around it sees interrupted().
void catch_interrupts();

/// True once one of those signals came.
bool interrupted();

/// Sleeps for `milliseconds` unless a signal comes first; false if it did.
bool pause_unless_interrupted(long milliseconds);

}  // namespace korvanectl
