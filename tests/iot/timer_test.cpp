/*
 * Checks deadline timers by arming them at a chosen instant, moving the clock by hand and asking
 * whether they have expired or how long is left. A deadline is kept as whole seconds and
 * microseconds, so the cases sit on the edges where one field carries, lags or wraps. The last
 * test leaves the fixture out and runs on the system clock.
 */
#include <gtest/gtest.h>

#include "iot/iot_timer.h"
#include "platform/platform.h"
#include "support/test_clock.h"

namespace {

class TimerTest : public ::testing::Test {
protected:
    // Joins both parts into one microsecond count: 1700000000 and 250000 become 1700000000250000.
    static void set_now(uint64_t seconds, uint64_t micros) {
        TestClock::Set(seconds * 1000000ULL + micros);
    }
    // Its lifetime is what puts the hand-set clock in place for a test, so it must stay even
    // though no test names it.
    TestClock clock_;
};

TEST_F(TimerTest, ZeroFilledAndZeroArmedTimersAreExpired) {
    set_now(1700000000, 250000);
    iot_timer zero_filled{};
    EXPECT_TRUE(iot_timer_expired(&zero_filled));

    iot_timer timer{};
    // A duration of zero puts the deadline at the present instant, and a deadline that has just
    // been reached counts as expired.
    iot_timer_start_ms(&timer, 0);
    EXPECT_TRUE(iot_timer_expired(&timer));
    iot_timer_start_s(&timer, 0);
    EXPECT_TRUE(iot_timer_expired(&timer));
}

TEST_F(TimerTest, MillisecondsCarryIntoSeconds) {
    const uint64_t start = 1700000000;
    set_now(start, 700000);
    iot_timer timer{};
    // 700000 + 1500000 = 2200000 microseconds, which is stored as 2 more seconds and 200000.
    iot_timer_start_ms(&timer, 1500);
    EXPECT_EQ(timer.end_sec, static_cast<int32_t>(start + 2));
    EXPECT_EQ(timer.end_usec, 200000);

    set_now(start + 2, 199999);  // 1.499999 s later
    EXPECT_FALSE(iot_timer_expired(&timer));
    set_now(start + 2, 200000);  // exactly 1.5 s: the present instant has expired
    EXPECT_TRUE(iot_timer_expired(&timer));
}

TEST_F(TimerTest, OneSecondNeedsBothFieldsToAdvance) {
    const uint64_t start = 1700000000;
    set_now(start, 300000);
    iot_timer timer{};
    iot_timer_start_ms(&timer, 1000);
    // Only 0.7 s have passed, although the second count is already 1 higher. Comparing seconds
    // alone would expire the timer early.
    set_now(start + 1, 0);  // seconds advanced, microseconds not yet
    EXPECT_FALSE(iot_timer_expired(&timer));
    set_now(start + 1, 299999);
    EXPECT_FALSE(iot_timer_expired(&timer));
    set_now(start + 1, 300000);
    EXPECT_TRUE(iot_timer_expired(&timer));
}

TEST_F(TimerTest, TimeLeftRoundsUpToWholeMillisecondsAndEndsAtZero) {
    const uint64_t start = 1700000000;
    set_now(start, 700000);
    iot_timer timer{};
    iot_timer_start_ms(&timer, 1500);
    EXPECT_EQ(iot_timer_left_ms(&timer), 1500u);
    set_now(start + 1, 999001);  // 0.200999 s left
    // 200.999 ms round up to 201. Rounding down would give 0 during the last millisecond, telling
    // a caller not to wait while the timer is still running.
    EXPECT_EQ(iot_timer_left_ms(&timer), 201u);
    set_now(start + 2, 199999);
    EXPECT_EQ(iot_timer_left_ms(&timer), 1u);
    set_now(start + 2, 200000);
    EXPECT_EQ(iot_timer_left_ms(&timer), 0u);
    // 6.8 s past the deadline the answer stays 0. An unsigned difference that was not clamped
    // would wrap to a huge wait.
    set_now(start + 9, 0);
    EXPECT_EQ(iot_timer_left_ms(&timer), 0u);
    iot_timer zero_filled{};
    EXPECT_EQ(iot_timer_left_ms(&zero_filled), 0u);
}

TEST_F(TimerTest, WholeSecondsKeepTheMicroseconds) {
    const uint64_t start = 1700000000;
    set_now(start, 999999);
    iot_timer timer{};
    iot_timer_start_s(&timer, 5);
    EXPECT_EQ(timer.end_sec, static_cast<int32_t>(start + 5));
    EXPECT_EQ(timer.end_usec, 999999);
    set_now(start + 5, 999998);
    EXPECT_FALSE(iot_timer_expired(&timer));
    // The microseconds, 0, are below the stored 999999, but the later second decides.
    set_now(start + 6, 0);
    EXPECT_TRUE(iot_timer_expired(&timer));
}

TEST_F(TimerTest, SecondsWrapAroundThirtyTwoBits) {
    // A clock whose second count crosses 2^32 still gives correct differences.
    const uint64_t start = 0xFFFFFFFFULL;
    set_now(start, 0);
    iot_timer timer{};
    // The deadline is 2^32 + 2, of which 32 bits keep only 2. Compared with the full clock value,
    // that would look long past at once, so the subtraction has to wrap the same way.
    iot_timer_start_s(&timer, 3);
    set_now(start + 2, 0);
    EXPECT_FALSE(iot_timer_expired(&timer));
    set_now(start + 3, 0);
    EXPECT_TRUE(iot_timer_expired(&timer));
    // Long after the wrap the timer must remain expired and not appear to run again.
    set_now(start + 3000, 0);
    EXPECT_TRUE(iot_timer_expired(&timer));
}

TEST(TimerRealClock, ShortDeadlinePassesOnTheSystemClock) {
    // The distant deadline shows a running timer whatever the scheduler does between the
    // lines; the short one has surely passed after the sleep.
    iot_timer distant{};
    iot_timer_start_s(&distant, 60);
    iot_timer timer{};
    iot_timer_start_ms(&timer, 20);
    platform::SleepMillis(30);
    EXPECT_TRUE(iot_timer_expired(&timer));
    EXPECT_FALSE(iot_timer_expired(&distant));
}

}  // namespace
