// tallyreport tests: the intervals of the local calendar, in process, in
// zones whose clocks change, skip midnight, or sit half an hour off.
#include <gtest/gtest.h>

#include "clock.h"
#include "zone.h"

namespace {

// Checks that calendar::at, under each named zone, returns the interval of the chosen unit (hour,
// day, week from Monday, month) that holds an instant, comparing its bounds as ISO 8601 stamps
// with their offsets. Each case sets its zone, builds a calendar and asks for one interval; the
// checks then step one interval forward and one back to see that neighbours meet with no gap. The
// cases cover clock changes, a skipped midnight and an offset of half an hour.
struct Case {
    const char* name;
    const char* tz;
    every_unit unit;
    int64_t at;                   // an instant inside the interval
    const char *start, *end;      // the interval, in ISO 8601
};

TEST(Calendar, Intervals)
{
    // In the repeated Berlin hour the first interval runs from 02:00+02:00 to 02:00+01:00, one
    // hour of real time; the second case's instant, 3600 seconds later, falls in the interval
    // after it.
    const Case cases[] = {
        {"an hour", "UTC", EVERY_HOUR, 1772444400, "2026-03-02T09:00:00+00:00", "2026-03-02T10:00:00+00:00"},
        {"half an hour off UTC", "Asia/Kolkata", EVERY_HOUR, 1772444400, "2026-03-02T15:00:00+05:30",
         "2026-03-02T16:00:00+05:30"},
        {"the repeated hour, first", "Europe/Berlin", EVERY_HOUR, 1792888200, "2026-10-25T02:00:00+02:00",
         "2026-10-25T02:00:00+01:00"},
        {"the repeated hour, second", "Europe/Berlin", EVERY_HOUR, 1792891800, "2026-10-25T02:00:00+01:00",
         "2026-10-25T03:00:00+01:00"},
        {"the hour before the skipped one", "Europe/Berlin", EVERY_HOUR, 1774744200, "2026-03-29T01:00:00+01:00",
         "2026-03-29T03:00:00+02:00"},
        {"a day", "Europe/Berlin", EVERY_DAY, 1772444400, "2026-03-02T00:00:00+01:00", "2026-03-03T00:00:00+01:00"},
        {"the day summer time starts: 23 hours", "Europe/Berlin", EVERY_DAY, 1774782000,
         "2026-03-29T00:00:00+01:00", "2026-03-30T00:00:00+02:00"},
        {"the day it ends: 25 hours", "Europe/Berlin", EVERY_DAY, 1792888200, "2026-10-25T00:00:00+02:00",
         "2026-10-26T00:00:00+01:00"},
        {"a day whose midnight is skipped", "America/Sao_Paulo", EVERY_DAY, 1541332800,
         "2018-11-04T01:00:00-02:00", "2018-11-05T00:00:00-02:00"},
        {"the day before it", "America/Sao_Paulo", EVERY_DAY, 1541246400, "2018-11-03T00:00:00-03:00",
         "2018-11-04T01:00:00-02:00"},
        {"a week from Monday, across the change", "Europe/Berlin", EVERY_WEEK, 1774782000,
         "2026-03-23T00:00:00+01:00", "2026-03-30T00:00:00+02:00"},
        {"a week that starts on a Monday", "UTC", EVERY_WEEK, 1772409600, "2026-03-02T00:00:00+00:00",
         "2026-03-09T00:00:00+00:00"},
        {"a week across the year", "UTC", EVERY_WEEK, 1767225600, "2025-12-29T00:00:00+00:00",
         "2026-01-05T00:00:00+00:00"},
        {"a month, across the change", "Europe/Berlin", EVERY_MONTH, 1774782000, "2026-03-01T00:00:00+01:00",
         "2026-04-01T00:00:00+02:00"},
        {"December", "UTC", EVERY_MONTH, 1767139200, "2025-12-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00"},
        {"February of a leap year", "UTC", EVERY_MONTH, 1709251200 - 1, "2024-02-01T00:00:00+00:00",
         "2024-03-01T00:00:00+00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zone z(c.tz);
        calendar cal(c.unit);
        time_span s = cal.at(c.at);
        EXPECT_EQ(iso_stamp(s.start), c.start);
        EXPECT_EQ(iso_stamp(s.end), c.end);
        // The intervals are half-open: the start belongs to the interval, the end to the next one.
        EXPECT_LE(s.start, c.at);
        EXPECT_GT(s.end, c.at);
        // The next interval starts where this one ends, and the one before ends where it starts.
        EXPECT_EQ(cal.at(s.end).start, s.end);
        // s.start - 1 is the last second of the previous interval, so asking for it must give the
        // interval that ends exactly where this one begins.
        EXPECT_EQ(cal.at(s.start - 1).end, s.start);
    }
}

} // namespace
