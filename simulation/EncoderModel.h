#pragma once

#include <cstdint>

namespace sim {

/// What a wheel's encoder makes of the wheel's turning: the count follows the wheel, but
/// - through the gearbox's play: where the wheel changes direction, the encoder's shaft stands
///   still for `backlash_ticks` of the wheel's travel before it follows again, so each
///   reversal loses that much of the count (the first motion after power-on, from the middle
///   of the play, half of it);
/// - with miscounts: on average one edge in 1 / `miscount_rate` is lost or counted twice, each
///   as likely, so the errors do not add up to a drift. Which edges is drawn from `seed`: the
///   same on every run, however the wheel's turning is cut into steps.
class EncoderModel {
public:
    EncoderModel(double backlash_ticks = 0.0, double miscount_rate = 0.0, uint64_t seed = 0);

    /// The wheel turned by `ticks` (signed, in fractions of a tick); the edges the count
    /// changes by, signed.
    int64_t turn(double ticks);
    /// The count is preset: the part of a tick not yet counted is dropped. The play and the
    /// miscount schedule stay as they are.
    void preset();

    /// Edges miscounted so far, lost ones negative and doubled ones positive (in the
    /// direction the wheel turned at the time).
    int64_t miscount_balance() const { return balance; }
    int64_t miscounts() const { return events; }

private:
    int64_t edges_to_next_miscount() const;

    double half_play;
    double miscount_rate;
    uint64_t seed;
    double lag = 0.0;       // shaft position less the wheel's, within +-half_play
    double fraction = 0.0;  // the part of a tick the shaft turned but not yet counted
    int64_t events = 0;     // before until_miscount, whose first draw counts on it
    int64_t balance = 0;
    int64_t until_miscount;
};

}  // namespace sim
