/*
 * Turns a time span into an end point held by the caller, and later reads the clock again to
 * measure what is left. Nothing else is kept between calls, so setting the wall clock forward or
 * back shortens or lengthens a running timer.
 */
#include "iot/iot_timer.h"

#include "platform/platform.h"

namespace {

struct clock_reading {
    int32_t sec;
    int32_t usec;
};

// One read of the replaceable wall clock, split into seconds (kept in 32 bits: only
// differences are used) and microseconds within the second.
clock_reading read_clock() {
    uint64_t now_us = platform::NowMicros();
    clock_reading reading;
    reading.sec = static_cast<int32_t>(static_cast<uint32_t>(now_us / 1000000ULL));
    reading.usec = static_cast<int32_t>(now_us % 1000000ULL);
    return reading;
}

// 32-bit wrap-around addition of second counts.
int32_t add_seconds(int32_t base, uint32_t seconds) {
    return static_cast<int32_t>(static_cast<uint32_t>(base) + seconds);
}

}  // namespace

void iot_timer_start_ms(iot_timer* timer, uint32_t milliseconds) {
    clock_reading now = read_clock();
    timer->end_sec = add_seconds(now.sec, milliseconds / 1000U);
    timer->end_usec = now.usec + static_cast<int32_t>(milliseconds % 1000U) * 1000;
    // Both parts are below one second, so one carry is enough: 900,000 us plus 250 ms gives
    // 1,150,000, stored as 150,000 and one more second.
    if (timer->end_usec >= 1000000) {
        timer->end_usec -= 1000000;
        timer->end_sec = add_seconds(timer->end_sec, 1U);
    }
}

void iot_timer_start_s(iot_timer* timer, uint32_t seconds) {
    clock_reading now = read_clock();
    timer->end_sec = add_seconds(now.sec, seconds);
    timer->end_usec = now.usec;
}

bool iot_timer_expired(const iot_timer* timer) { return iot_timer_left_ms(timer) == 0; }

uint32_t iot_timer_left_ms(const iot_timer* timer) {
    clock_reading now = read_clock();
    // Subtracting unsigned avoids signed overflow; the signed result is negative for a past
    // deadline.
    int32_t diff_sec = static_cast<int32_t>(static_cast<uint32_t>(timer->end_sec) -
                                            static_cast<uint32_t>(now.sec));
    int64_t left_us = static_cast<int64_t>(diff_sec) * 1000000 + (timer->end_usec - now.usec);
    if (left_us <= 0) {
        return 0;
    }
    // Rounding up keeps 1 us left from reading as 0, which iot_timer_expired takes as expired.
    int64_t left_ms = (left_us + 999) / 1000;
    return left_ms < UINT32_MAX ? static_cast<uint32_t>(left_ms) : UINT32_MAX;
}
