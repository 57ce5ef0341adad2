// tallyreport tests: the dates of --since and --until, read in process in
// zones with daylight saving and in one whose clocks skip midnight, from a
// now that each case fixes.
#include <gtest/gtest.h>

#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include "clock.h"
#include "dates.h"
#include "zone.h"

namespace {

// "YYYY-MM-DD HH:MM:SS" in UTC, as calendar time.
int64_t utc(const char* text)
{
    int y, mo, d, h, mi, s;
    if (sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6)
        ADD_FAILURE() << "bad test stamp " << text;
    return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

std::string utc_text(int64_t t)
{
    time_t when = static_cast<time_t>(t);
    struct tm tm;
    char buf[64];
    gmtime_r(&when, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

struct Case {
    const char* tz;
    const char* text;
    const char* now;  // UTC
    const char* want; // UTC; nullptr: not a date
};

// Europe/Berlin: summer time from 2026-03-29 01:00 UTC (02:00 local skipped)
// to 2026-10-25 01:00 UTC (02:00 to 03:00 local twice). America/New_York:
// from 2026-03-08 07:00 UTC to 2026-11-01 06:00 UTC (01:00 to 02:00 twice).
// America/Santiago: 2026-09-06 begins at 01:00 (midnight is skipped, at
// 04:00 UTC); 2026-04-04 23:00 to 24:00 comes twice (from 02:00 UTC).
const Case cases[] = {
    // Calendar forms, local time.
    {"Europe/Berlin", "2026-03-02", "2026-06-01 00:00:00", "2026-03-01 23:00:00"},
    {"Europe/Berlin", "2026-03-02 09:00", "2026-06-01 00:00:00", "2026-03-02 08:00:00"},
    {"Europe/Berlin", "2026-03-02 09:00:30", "2026-06-01 00:00:00", "2026-03-02 08:00:30"},
    {"Europe/Berlin", "2026-03-02T09:00", "2026-06-01 00:00:00", "2026-03-02 08:00:00"},
    {"Europe/Berlin", "2026-07-02T09:00:00", "2026-06-01 00:00:00", "2026-07-02 07:00:00"},
    {"Europe/Berlin", "2026.03.02 09:20:03", "2026-06-01 00:00:00", "2026-03-02 08:20:03"},
    {"Europe/Berlin", "2026-03-01T10:00:60", "2026-06-01 00:00:00", "2026-03-01 09:01:00"},
    // An offset names one instant whatever the zone.
    {"Europe/Berlin", "2026-03-02T09:00:00Z", "2026-06-01 00:00:00", "2026-03-02 09:00:00"},
    {"Europe/Berlin", "2026-03-02T09:00:00+05:30", "2026-06-01 00:00:00", "2026-03-02 03:30:00"},
    {"Europe/Berlin", "2026-03-02T09:00-03:00", "2026-06-01 00:00:00", "2026-03-02 12:00:00"},
    {"America/New_York", "2026-03-02T09:00:00+01:00", "2026-06-01 00:00:00", "2026-03-02 08:00:00"},
    // The repeated hour: the earlier instant, unless an offset says which.
    {"Europe/Berlin", "2026-10-25 02:30", "2026-06-01 00:00:00", "2026-10-25 00:30:00"},
    {"Europe/Berlin", "2026.10.25 02:30:00", "2026-06-01 00:00:00", "2026-10-25 00:30:00"},
    {"Europe/Berlin", "2026-10-25T02:30:00+02:00", "2026-06-01 00:00:00", "2026-10-25 00:30:00"},
    {"Europe/Berlin", "2026-10-25T02:30:00+01:00", "2026-06-01 00:00:00", "2026-10-25 01:30:00"},
    {"America/New_York", "2026-11-01 01:30", "2026-06-01 00:00:00", "2026-11-01 05:30:00"},
    {"America/Santiago", "2026-04-04 23:30", "2026-06-01 00:00:00", "2026-04-05 02:30:00"},
    // The skipped hour: as mktime reads it.
    {"Europe/Berlin", "2026-03-29 02:30", "2026-06-01 00:00:00", "2026-03-29 01:30:00"},
    {"America/New_York", "2026-03-08 02:30", "2026-06-01 00:00:00", "2026-03-08 07:30:00"},
    // A date whose midnight is skipped begins at its first instant.
    {"America/Santiago", "2026-09-06", "2026-06-01 00:00:00", "2026-09-06 04:00:00"},
    {"America/Santiago", "2026-09-06T00:00", "2026-06-01 00:00:00", "2026-09-06 04:00:00"},
    {"America/Santiago", "2026-09-05", "2026-06-01 00:00:00", "2026-09-05 04:00:00"},
    {"America/Santiago", "2026-09-07", "2026-06-01 00:00:00", "2026-09-07 03:00:00"},

    // Words.
    {"Europe/Berlin", "now", "2026-03-29 08:00:00", "2026-03-29 08:00:00"},
    {"Europe/Berlin", "today", "2026-03-29 08:00:00", "2026-03-28 23:00:00"},
    {"Europe/Berlin", "yesterday", "2026-03-29 08:00:00", "2026-03-27 23:00:00"},
    {"Europe/Berlin", "yesterday", "2026-03-30 08:00:00", "2026-03-28 23:00:00"},
    {"Europe/Berlin", "today", "2026-03-28 23:30:00", "2026-03-28 23:00:00"},
    {"Europe/Berlin", "today", "2026-03-28 22:59:59", "2026-03-27 23:00:00"},
    {"America/New_York", "today", "2026-03-08 15:00:00", "2026-03-08 05:00:00"},
    {"America/New_York", "yesterday", "2026-11-02 15:00:00", "2026-11-01 04:00:00"},
    {"America/Santiago", "today", "2026-09-06 15:00:00", "2026-09-06 04:00:00"},
    {"America/Santiago", "yesterday", "2026-09-07 15:00:00", "2026-09-06 04:00:00"},
    {"America/Santiago", "today", "2026-09-06 04:00:00", "2026-09-06 04:00:00"},
    {"America/Santiago", "today", "2026-09-06 03:59:59", "2026-09-05 04:00:00"},

    // Before now: minutes and hours are lengths of time, days and weeks
    // steps on the calendar.
    {"Europe/Berlin", "-90m", "2026-03-29 08:00:00", "2026-03-29 06:30:00"},
    {"Europe/Berlin", "-24h", "2026-03-29 08:00:00", "2026-03-28 08:00:00"},
    {"Europe/Berlin", "-1d", "2026-03-29 08:00:00", "2026-03-28 09:00:00"},
    {"Europe/Berlin", "-1w", "2026-03-29 08:00:00", "2026-03-22 09:00:00"},
    {"Europe/Berlin", "-30d", "2026-04-15 08:00:00", "2026-03-16 09:00:00"},
    {"Europe/Berlin", "-1d", "2026-10-25 09:00:00", "2026-10-24 08:00:00"},
    {"Europe/Berlin", "-0d", "2026-03-29 08:00:00", "2026-03-29 08:00:00"},
    {"Europe/Berlin", "-0m", "2026-03-29 08:00:07", "2026-03-29 08:00:07"},
    {"Europe/Berlin", "-1d", "2026-03-30 00:30:00", "2026-03-29 01:30:00"}, // 02:30 skipped: 03:30
    {"Europe/Berlin", "-1d", "2026-10-26 01:30:00", "2026-10-25 00:30:00"}, // 02:30 twice: the first
    {"America/New_York", "-1d", "2026-03-09 06:30:00", "2026-03-08 07:30:00"},
    {"America/New_York", "-1w", "2026-11-05 15:00:00", "2026-10-29 14:00:00"},
    {"America/New_York", "-2h", "2026-11-01 06:30:00", "2026-11-01 04:30:00"},
    {"America/Santiago", "-1d", "2026-09-07 03:30:00", "2026-09-06 04:30:00"}, // 00:30 skipped: 01:30
    {"UTC", "-1d", "2024-03-01 10:00:00", "2024-02-29 10:00:00"},
    {"UTC", "-52w", "2026-03-01 10:00:00", "2025-03-02 10:00:00"},
    {"UTC", "-999999999m", "2026-03-01 10:00:00", "0124-11-02 23:21:00"},

    // Not dates.
    {"UTC", "", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-02-29", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-02-29T10:00", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026.02.29 10:00:00", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-04-31", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-13-01", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01 24:00", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01 10:60", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01 10:00:61", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01T10:00+24:00", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01T10:00+05:60", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01T10:00+0530", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01T10:00+05", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01T10:00:00z", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01t10:00", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01 10:00Z", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01 10:00 +01:00", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01T", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01Z", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01 10", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01  10:00", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-03-01 10:00:00 ", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026-3-1", "2026-03-01 10:00:00", nullptr},
    {"UTC", "26-03-01", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026/03/01", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026.03.01", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026.03.01 10:00", "2026-03-01 10:00:00", nullptr},
    {"UTC", "2026.03.01T10:00:00", "2026-03-01 10:00:00", nullptr},
    {"UTC", " now", "2026-03-01 10:00:00", nullptr},
    {"UTC", "Now", "2026-03-01 10:00:00", nullptr},
    {"UTC", "tomorrow", "2026-03-01 10:00:00", nullptr},
    {"UTC", "-1", "2026-03-01 10:00:00", nullptr},
    {"UTC", "-d", "2026-03-01 10:00:00", nullptr},
    {"UTC", "-1y", "2026-03-01 10:00:00", nullptr},
    {"UTC", "--1d", "2026-03-01 10:00:00", nullptr},
    {"UTC", "+1d", "2026-03-01 10:00:00", nullptr},
    {"UTC", "-1dd", "2026-03-01 10:00:00", nullptr},
    {"UTC", "-1 d", "2026-03-01 10:00:00", nullptr},
    {"UTC", "-1.5h", "2026-03-01 10:00:00", nullptr},
    {"UTC", "-1234567890d", "2026-03-01 10:00:00", nullptr},
    {"UTC", "-999999999w", "2026-03-01 10:00:00", nullptr}, // before year 0
};

TEST(Dates, Forms)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " '" + c.text + "' at " + c.now);
        zone z(c.tz);
        int64_t t = 0;
        bool ok = parse_date(c.text, utc(c.now), t);
        ASSERT_EQ(ok, c.want != nullptr) << utc_text(t);
        if (ok) {
            EXPECT_EQ(utc_text(t), utc_text(utc(c.want)));
        }
    }
}

// Every stamp that the table prints reads back as the instant it names; in
// the repeated hour, the log's form names the first of two.
TEST(Dates, TheTablesStampsReadBack)
{
    for (const char* tz : {"Europe/Berlin", "America/Santiago", "UTC"}) {
        SCOPED_TRACE(tz);
        zone z(tz);
        for (int64_t t = utc("2026-04-04 20:00:00"); t < utc("2026-04-05 08:00:00"); t += 600) {
            int64_t back = 0;
            ASSERT_TRUE(parse_date(log_stamp(t), 0, back)) << log_stamp(t);
            int64_t back_again = 0;
            ASSERT_TRUE(parse_date(log_stamp(back), 0, back_again));
            EXPECT_EQ(back_again, back) << log_stamp(t);
            EXPECT_TRUE(back == t || back == t - 3600) << log_stamp(t);
            EXPECT_EQ(back == t - 3600, std::string(tz) == "America/Santiago" &&
                                            t >= utc("2026-04-05 03:00:00") && t < utc("2026-04-05 04:00:00"))
                << log_stamp(t);
        }
    }
}

// Every stamp that CSV and JSON write reads back as the very instant it
// names, the repeated hour's included (each of its two readings has its own
// offset), in zones whose offsets are whole hours, half hours, and behind
// UTC by a half hour with daylight saving.
TEST(Dates, TheIsoStampsReadBackExactly)
{
    struct Span {
        const char* tz;
        const char *from, *to; // UTC
        const char* repeated;  // a reading that names two instants, or nullptr
    };
    const Span spans[] = {
        {"Europe/Berlin", "2026-10-24 22:00:00", "2026-10-25 04:00:00", "2026-10-25T02:30:00"},
        {"Europe/Berlin", "2026-03-29 00:00:00", "2026-03-29 03:00:00", nullptr},
        {"America/Santiago", "2026-04-04 20:00:00", "2026-04-05 08:00:00", "2026-04-04T23:30:00"},
        {"America/St_Johns", "2026-11-01 01:00:00", "2026-11-01 06:00:00", "2026-11-01T01:30:00"},
        {"Asia/Kolkata", "2026-03-01 00:00:00", "2026-03-01 02:00:00", nullptr},
        {"UTC", "2026-03-01 00:00:00", "2026-03-01 02:00:00", nullptr},
    };
    for (const Span& span : spans) {
        SCOPED_TRACE(span.tz);
        zone z(span.tz);
        std::vector<std::string> readings; // of the repeated local time
        for (int64_t t = utc(span.from); t < utc(span.to); t += 300) {
            std::string iso = iso_stamp(t);
            int64_t back = 0;
            ASSERT_TRUE(parse_date(iso, 0, back)) << iso;
            EXPECT_EQ(back, t) << iso;
            if (span.repeated && iso.compare(0, 19, span.repeated) == 0)
                readings.push_back(iso);
        }
        if (span.repeated) {
            ASSERT_EQ(readings.size(), 2u);
            EXPECT_NE(readings[0], readings[1]);
        }
    }
}

} // namespace
