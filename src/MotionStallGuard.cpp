/*
 * Throws once a motion has gone for WINDOW without progress, judged by the size of the remaining
 * amount, whatever its sign.
 */
#include "MotionStallGuard.h"

#include <cmath>
#include <stdexcept>

MotionStallGuard::MotionStallGuard(double remaining, double least_progress, std::chrono::steady_clock::time_point start)
    : closest(std::fabs(remaining)), least_progress(least_progress), last_progress(start) {}

void MotionStallGuard::check(double remaining, std::chrono::steady_clock::time_point now) {
    // closest moves only on a full step, so slow progress adds up: with 0.001 required, steps of
    // 0.0004 count on the third.
    if (std::fabs(remaining) <= closest - least_progress) {
        closest = std::fabs(remaining);
        last_progress = now;
    } else if (now - last_progress >= WINDOW) {
        throw std::runtime_error("Motion stalled");
    }
}
