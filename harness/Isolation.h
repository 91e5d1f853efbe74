#pragma once

namespace korvane_harness {

/// Puts this process in a network namespace of its own (with loopback up) and a mount
/// namespace with an empty private /tmp, so the daemon's "/tmp/korvane" and port 9090 belong
/// to this test alone. Must run before any thread is started. Returns false (with the reason
/// on stderr) if neither root nor unprivileged user namespaces allow it.
bool isolate_process();

}  // namespace korvane_harness
