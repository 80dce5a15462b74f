// A deadline on the wall clock (platform::NowMicros, replaceable in tests). Only differences
// of second counts are used, with 32-bit wrap-around, so the epoch does not matter.
#pragma once

#include <cstdint>

typedef struct iot_timer {
    int32_t end_sec;
    int32_t end_usec;  // 0 to 999,999
} iot_timer;

// Deadline = now + milliseconds.
void iot_timer_start_ms(iot_timer* timer, uint32_t milliseconds);
// Deadline = now + whole seconds.
void iot_timer_start_s(iot_timer* timer, uint32_t seconds);
// True once the deadline is reached (a deadline equal to now has expired); a zero-filled
// timer counts as expired.
bool iot_timer_expired(const iot_timer* timer);
// Whole milliseconds until the deadline, rounded up; 0 once it has expired. A zero-filled
// timer gives 0.
uint32_t iot_timer_left_ms(const iot_timer* timer);
