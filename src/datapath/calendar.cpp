/*
 * Converts between civil dates and counts of days or seconds from 1970-01-01, in 64-bit integer
 * arithmetic alone. AddSeconds turns its date into seconds with DaysFromCivil, adds the offset and
 * lets CivilFromSeconds split the sum again, so carries come out of the round trip. Both
 * directions lean on FloorDiv to keep remainders non-negative before the epoch.
 */
#include "datapath/calendar.h"

namespace datapath {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds towards minus infinity where C++ division truncates towards zero: -1 s is day -1, second
// 86399, not day 0, second -1.
int64_t FloorDiv(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) {
        --quotient;
    }
    return quotient;
}

}  // namespace

// The era-based day count: 400-year eras of 146,097 days, years starting in March so that
// the leap day is the last day of the year.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    int64_t month_index = month - 1;
    year += FloorDiv(month_index, 12);
    month = month_index - FloorDiv(month_index, 12) * 12 + 1;
    year -= month <= 2 ? 1 : 0;
    const int64_t era = FloorDiv(year, 400);
    const int64_t year_of_era = year - era * 400;
    const int64_t month_from_march = month > 2 ? month - 3 : month + 9;
    // Days before the month, counted from 1 March: index 1 (April) gives 155 / 5 = 31.
    const int64_t day_of_year = (153 * month_from_march + 2) / 5;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 days separate 0000-03-01 from 1970-01-01. The day is added linearly, so day 0 is the
    // last day of the month before.
    return era * 146097 + day_of_era - 719468 + (day - 1);
}

CalendarTime CivilFromSeconds(int64_t seconds) {
    int64_t days = FloorDiv(seconds, kSecondsPerDay);
    int64_t second_of_day = seconds - days * kSecondsPerDay;
    days += 719468;
    const int64_t era = FloorDiv(days, 146097);
    const int64_t day_of_era = days - era * 146097;
    // Takes out the leap days before dividing by 365: the era's last day, 146096, gives 145999 /
    // 365 = 399, not 400.
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_from_march = (5 * day_of_year + 2) / 153;
    CalendarTime result{};
    result.day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    result.month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    result.year = year_of_era + era * 400 + (result.month <= 2 ? 1 : 0);
    result.hour = second_of_day / 3600;
    result.minute = (second_of_day % 3600) / 60;
    result.second = second_of_day % 60;
    return result;
}

CalendarTime AddSeconds(const CalendarTime& from, int64_t offset_seconds) {
    int64_t seconds = DaysFromCivil(from.year, from.month, from.day) * kSecondsPerDay +
                      from.hour * 3600 + from.minute * 60 + from.second + offset_seconds;
    return CivilFromSeconds(seconds);
}

}  // namespace datapath
