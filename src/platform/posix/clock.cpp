#include <time.h>

#include <ctime>

#include "platform/platform.h"

namespace platform {
namespace {

void FromTm(const struct tm& tm_value, LocalDateTime* out) {
    out->year = tm_value.tm_year + 1900;
    out->month = tm_value.tm_mon + 1;
    out->day = tm_value.tm_mday;
    out->hour = tm_value.tm_hour;
    out->minute = tm_value.tm_min;
    out->second = tm_value.tm_sec;
    out->millisecond = 0;
}

}  // namespace

uint64_t SystemNowMicros() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000ULL +
           static_cast<uint64_t>(now.tv_nsec) / 1000ULL;
}

uint32_t TickCountMillis() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t millis = static_cast<uint64_t>(now.tv_sec) * 1000ULL +
                      static_cast<uint64_t>(now.tv_nsec) / 1000000ULL;
    // Keeps the low 32 bits, so the count wraps to 0 about every 49.7 days; unsigned subtraction
    // of two readings stays right across one wrap.
    return static_cast<uint32_t>(millis);
}

void SleepMillis(uint32_t milliseconds) {
    struct timespec request {};
    request.tv_sec = static_cast<time_t>(milliseconds / 1000U);
    request.tv_nsec = static_cast<long>(milliseconds % 1000U) * 1000000L;
    while (nanosleep(&request, &request) != 0) {
        // interrupted by a signal: sleep the rest
    }
}

LocalDateTime LocalNow() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    LocalDateTime result{};
    LocalFromEpoch(static_cast<int64_t>(now.tv_sec), &result);
    result.millisecond = static_cast<int>(now.tv_nsec / 1000000L);
    return result;
}

bool LocalFromEpoch(int64_t epoch_seconds, LocalDateTime* out) {
    time_t seconds = static_cast<time_t>(epoch_seconds);
    struct tm tm_value {};
    if (localtime_r(&seconds, &tm_value) == nullptr) {
        return false;
    }
    FromTm(tm_value, out);
    return true;
}

}  // namespace platform
