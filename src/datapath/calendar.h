// Proleptic Gregorian calendar arithmetic, independent of the host's time zone.
#pragma once

#include <cstdint>

namespace datapath {

struct CalendarTime {
    int64_t year;
    int64_t month;  // 1-12 after normalisation
    int64_t day;
    int64_t hour;
    int64_t minute;
    int64_t second;
};

// Days from 1970-01-01 to the given date; months outside 1-12 carry into the year and days
// outside the month carry into the neighbouring months.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);

// The date and time seconds after 1970-01-01 00:00:00 (negative: before it).
CalendarTime CivilFromSeconds(int64_t seconds);

// The given date and time advanced by offset_seconds, carried as the calendar does:
//   2019-12-31 20:00:00 + 28800 s = 2020-01-01 04:00:00.
CalendarTime AddSeconds(const CalendarTime& from, int64_t offset_seconds);

}  // namespace datapath
