#include <chrono>
#include <cstdint>
#include <ostream>

#include <gtest/gtest.h>

#include "Cache.h"
#include "SimulatedTime.h"

// Cache reads the process's clock. A test that holds it stands exactly on the edge of the
// freshness window: time moves only when the test moves it.
namespace {
class HeldClock {
public:
    HeldClock() : clock(korvane_test::use_virtual_clock()) {}
    void advance(std::chrono::nanoseconds step) { clock.advance(step); }

private:
    sim::VirtualClock& clock;
};
}  // namespace

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(CacheTest, NewCacheIsExpiredOnTheRealClock) {
    const Cache cache(250);
    EXPECT_TRUE(cache.is_expired());
}

TEST(CacheTest, StaysExpiredUntilUpdated) {
    HeldClock clock;
    Cache cache(500);
    EXPECT_TRUE(cache.is_expired());
    clock.advance(microseconds(100));
    EXPECT_TRUE(cache.is_expired());
    cache.update();
    EXPECT_FALSE(cache.is_expired());
}

TEST(CacheTest, UpdateRestartsTheWindow) {
    HeldClock clock;
    Cache cache(500);
    cache.update();
    clock.advance(microseconds(1500));
    cache.update();
    clock.advance(microseconds(1500));
    // 3 ms after the first update, but only 1.5 ms after the second.
    EXPECT_FALSE(cache.is_expired());
    clock.advance(microseconds(501));
    EXPECT_TRUE(cache.is_expired());
}

struct WindowCase {
    int rate_hz;
    int64_t duration_us;  // 1,000,000 / rate_hz, truncated
};

void PrintTo(const WindowCase& row, std::ostream* out) {
    *out << row.rate_hz << " Hz";
}

class CacheWindowTest : public ::testing::TestWithParam<WindowCase> {};

// Fresh up to and including the full duration after update(), expired one nanosecond later.
TEST_P(CacheWindowTest, ExpiresOneNanosecondAfterTheDuration) {
    const auto param = GetParam();
    HeldClock clock;
    Cache cache(param.rate_hz);
    cache.update();
    EXPECT_FALSE(cache.is_expired()) << "right after update";

    clock.advance(microseconds(param.duration_us));
    EXPECT_FALSE(cache.is_expired()) << "exactly the duration has passed";

    clock.advance(nanoseconds(1));
    EXPECT_TRUE(cache.is_expired()) << "one nanosecond past the duration";
}

INSTANTIATE_TEST_SUITE_P(Rates, CacheWindowTest,
                         ::testing::Values(WindowCase{250, 4000},   // IR sensors
                                           WindowCase{500, 2000},   // encoders
                                           WindowCase{3, 333333},   // 333333.33 truncated
                                           WindowCase{7, 142857},   // 142857.14 truncated
                                           WindowCase{1000000, 1},  // the shortest window that is not empty
                                           WindowCase{1000001, 0},  // truncates to an empty window
                                           WindowCase{2000000000, 0}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                             return "Rate" + std::to_string(info.param.rate_hz) + "Hz";
                         });

// With a window of zero, any time at all after update() counts as expired, but the very
// instant of the update does not.
TEST(CacheTest, EmptyWindowIsFreshOnlyAtTheInstantOfUpdate) {
    HeldClock clock;
    Cache cache(2000000);
    cache.update();
    EXPECT_FALSE(cache.is_expired());
    clock.advance(nanoseconds(1));
    EXPECT_TRUE(cache.is_expired());
}

TEST(CacheTest, TwoCachesKeepTheirOwnTime) {
    HeldClock clock;
    Cache first(500);
    Cache second(500);
    first.update();
    clock.advance(microseconds(1000));
    second.update();
    clock.advance(microseconds(1500));
    EXPECT_TRUE(first.is_expired());
    EXPECT_FALSE(second.is_expired());
}

}  // namespace
