#include "EncoderModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "SeededNoise.h"

namespace sim {

namespace {
constexpr uint64_t LOST_OR_DOUBLED_KEY = 0x5a5a5a5a5a5a5a5aULL;
// Far beyond any run's edges: the schedule of a miscount rate of 0.
constexpr int64_t NEVER = std::numeric_limits<int64_t>::max() / 2;
}  // namespace

EncoderModel::EncoderModel(double backlash_ticks, double rate, uint64_t seed_in)
    : half_play(backlash_ticks / 2.0), miscount_rate(rate), seed(seed_in), until_miscount(edges_to_next_miscount()) {}

int64_t EncoderModel::edges_to_next_miscount() const {
    if (miscount_rate <= 0.0) {
        return NEVER;
    }
    // Each edge is miscounted with the same chance: the gap to the next is geometric.
    const double draw = seeded::unit_noise(seed ^ static_cast<uint64_t>(events));
    const double gap = std::floor(std::log1p(-draw) / std::log1p(-miscount_rate));
    return 1 + static_cast<int64_t>(std::min(gap, static_cast<double>(NEVER)));
}

int64_t EncoderModel::turn(double ticks) {
    // The wheel carries the shaft only at the ends of the play; within it the shaft stands
    // exactly still, so that rounding cannot move the count of a wheel rocking in the play.
    const double wanted = lag - ticks;
    if (wanted > half_play) {
        fraction += half_play - wanted;
        lag = half_play;
    } else if (wanted < -half_play) {
        fraction += -half_play - wanted;
        lag = -half_play;
    } else {
        lag = wanted;
    }
    const double whole = std::floor(fraction);
    fraction -= whole;
    const auto edges = static_cast<int64_t>(whole);
    int64_t remaining = edges < 0 ? -edges : edges;
    int64_t extra = 0;
    while (remaining >= until_miscount) {
        remaining -= until_miscount;
        const bool doubled = seeded::unit_noise(seed ^ LOST_OR_DOUBLED_KEY ^ static_cast<uint64_t>(events)) < 0.5;
        extra += doubled ? 1 : -1;
        ++events;
        until_miscount = edges_to_next_miscount();
    }
    until_miscount -= remaining;
    const int64_t signed_extra = edges < 0 ? -extra : extra;
    balance += extra;
    return edges + signed_extra;
}

void EncoderModel::preset() {
    fraction = 0.0;
}

}  // namespace sim
