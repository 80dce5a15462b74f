#include <windows.h>

#include <ctime>

#include "platform/platform.h"

namespace platform {
namespace {

// 100-nanosecond ticks from 1601-01-01 (the file-time epoch) to 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

void FromSystemTime(const SYSTEMTIME& time, LocalDateTime* out) {
    out->year = time.wYear;
    out->month = time.wMonth;
    out->day = time.wDay;
    out->hour = time.wHour;
    out->minute = time.wMinute;
    out->second = time.wSecond;
    out->millisecond = time.wMilliseconds;
}

}  // namespace

uint64_t SystemNowMicros() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // A clock set before 1970 reads as the epoch rather than wrapping to the far future.
    ticks = ticks > kFileTimeUnixEpoch ? ticks - kFileTimeUnixEpoch : 0;
    return ticks / 10ULL;
}

uint32_t TickCountMillis() { return static_cast<uint32_t>(GetTickCount()); }

void SleepMillis(uint32_t milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

LocalDateTime LocalNow() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    LocalDateTime result{};
    FromSystemTime(now, &result);
    return result;
}

bool LocalFromEpoch(int64_t epoch_seconds, LocalDateTime* out) {
    if (out == nullptr) {
        return false;
    }
    // The C run-time's conversion, as elsewhere: it follows TZ when set, else the system zone.
    __time64_t seconds = static_cast<__time64_t>(epoch_seconds);
    struct tm tm_value {};
    if (_localtime64_s(&tm_value, &seconds) != 0) {
        return false;
    }
    out->year = tm_value.tm_year + 1900;
    out->month = tm_value.tm_mon + 1;
    out->day = tm_value.tm_mday;
    out->hour = tm_value.tm_hour;
    out->minute = tm_value.tm_min;
    out->second = tm_value.tm_sec;
    out->millisecond = 0;
    return true;
}

}  // namespace platform
