// tallyreport tests: the line parser, line by line, in process.
#include <gtest/gtest.h>

#include "clock.h"
#include "dates.h"
#include "line.h"
#include "tables.h"
#include "zone.h"

namespace {

TEST(Parse, Lines)
{
    // Only accepted cases set the fields after ok; rejected cases leave the defaults unread.
    struct Case {
        const char* line;
        bool ok;
        line_kind kind = LINE_STARTAPP;
        int32_t pid = 0;
        const char* text = "";
        bool has_reason = false;
    };
    // The bracketed pid must equal startserver's pid=, and the user must be non-empty without
    // spaces. startapp needs its space but may name nothing. stopapp keeps a trailing "(crash)" in
    // its text without a reason, while stopserver splits off a non-empty, closed reason. Pids take
    // no leading zero, plus sign or -0 and must fit int32, so INT32_MIN passes and 2147483648 does
    // not.
    const Case cases[] = {
        {"2026.03.01 10:00:00 [4711] startserver pid=4711 user=alice", true, LINE_STARTSERVER, 4711, "alice", false},
        {"2026.03.01 10:00:00 [4711] startserver pid=4711 user=(null)", true, LINE_STARTSERVER, 4711, "(null)", false},
        {"2026.03.01 10:00:00 [-5] startserver pid=-5 user=x", true, LINE_STARTSERVER, -5, "x", false},
        {"2026.03.01 10:00:00 [4711] startserver pid=4712 user=alice", false},
        {"2026.03.01 10:00:00 [4711] startserver pid=4711 user=", false},
        {"2026.03.01 10:00:00 [4711] startserver pid=4711 user=al ice", false},
        {"2026.03.01 10:00:00 [4711] startserver pid=4711", false},
        {"2026.03.01 10:00:00 [4711] startapp Microsoft Word", true, LINE_STARTAPP, 4711, "Microsoft Word", false},
        {"2026.03.01 10:00:00 [4711] startapp ", true, LINE_STARTAPP, 4711, "", false},
        {"2026.03.01 10:00:00 [4711] startapp x#015y", true, LINE_STARTAPP, 4711, "x#015y", false},
        {"2026.03.01 10:00:00 [4711] startapp", false},
        {"2026.03.01 10:00:00 [4711] stopapp Calc (x)", true, LINE_STOPAPP, 4711, "Calc (x)", false},
        {"2026.03.01 10:00:00 [4711] stopapp (null) (crash)", true, LINE_STOPAPP, 4711, "(null) (crash)", false},
        {"2026.03.01 10:00:00 [4711] stopserver", true, LINE_STOPSERVER, 4711, "", false},
        {"2026.03.01 10:00:00 [4711] stopserver (Connection reset by peer)", true, LINE_STOPSERVER, 4711,
         "Connection reset by peer", true},
        {"2026.03.01 10:00:00 [4711] stopserver ()", false},
        {"2026.03.01 10:00:00 [4711] stopserver (crash", false},
        {"2026.03.01 10:00:00 [4711] stopserverx", false},
        {"2026.03.01 10:00:00 [0] startapp x", true, LINE_STARTAPP, 0, "x", false},
        {"2026.03.01 10:00:00 [04711] startapp x", false},
        {"2026.03.01 10:00:00 [+4711] startapp x", false},
        {"2026.03.01 10:00:00 [-0] startapp x", false},
        {"2026.03.01 10:00:00 [2147483648] startapp x", false},
        {"2026.03.01 10:00:00 [-2147483648] startapp x", true, LINE_STARTAPP, INT32_MIN, "x", false},
        {"2026.03.01 10:00:00 [4711]  startapp x", false},
        {"2026.03.01 10:00:00 [4711] STARTAPP x", false},
        {"2026.13.01 10:00:00 [4711] startapp x", false},
        {"2026.03.01 24:00:00 [4711] startapp x", false},
        {"2026-03-01 10:00:00 [4711] startapp x", false},
        {"2026.03.01 10:00:00 4711 startapp x", false},
        {"", false},
        {"2026.03.01 10:00:00 [4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log_line l;
        // ASSERT ends the case on a wrong verdict, so fields are compared only after a parse meant
        // to succeed.
        ASSERT_EQ(parse_line(c.line, l), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(l.kind, c.kind);
        EXPECT_EQ(l.pid, c.pid);
        EXPECT_EQ(l.text, c.text);
        EXPECT_EQ(l.has_reason, c.has_reason);
        // Every accepted case shares one stamp, kept as raw text and also split into fields.
        EXPECT_EQ(l.stamp, "2026.03.01 10:00:00");
        EXPECT_EQ(l.when.year, 2026);
        EXPECT_EQ(l.when.second, 0);
    }
    // A NUL byte is never tallyd's.
    log_line l;
    // The explicit length 36 keeps the NUL and the b inside the view. Built from a plain C string,
    // the line would end at the NUL and parse as application a.
    EXPECT_FALSE(parse_line(std::string_view("2026.03.01 10:00:00 [1] startapp a\0b", 36), l));
}

} // namespace

namespace {

TEST(Parse, StampsThatCannotExist)
{
    struct Case {
        const char* stamp;
        bool ok;
    };
    // 2024 and 2000 have a 29 February and 2100 does not, since a century year must divide by 400.
    // Second 60 is accepted as a leap second; 61 is not.
    const Case cases[] = {
        {"2026.02.28 10:00:00", true},  {"2026.02.29 10:00:00", false}, {"2024.02.29 10:00:00", true},
        {"2000.02.29 10:00:00", true},  {"2100.02.29 10:00:00", false}, {"2026.02.31 10:00:05", false},
        {"2026.04.30 10:00:00", true},  {"2026.04.31 10:00:00", false}, {"2026.12.31 23:59:59", true},
        {"2026.12.32 10:00:00", false}, {"2026.00.10 10:00:00", false}, {"2026.03.00 10:00:00", false},
        {"2026.03.01 23:00:00", true},  {"2026.03.01 24:00:00", false}, {"2026.03.01 10:59:00", true},
        {"2026.03.01 10:60:00", false}, {"2026.03.01 10:00:60", true},  {"2026.03.01 10:00:61", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        civil_time when;
        EXPECT_EQ(parse_stamp(std::string(c.stamp) + " [1] stopserver", when), c.ok);
        std::string bound = c.stamp;
        // Bytes 4 and 7 are the date's separators and byte 10 the one before the time. This gives
        // 2026-02-28 10:00:00, then 2026-02-28T10:00:00Z, and every form of a bound must reach the
        // stamp parser's verdict.
        bound[4] = bound[7] = '-';
        int64_t t;
        EXPECT_EQ(parse_date(bound, 0, t), c.ok);
        bound[10] = 'T';
        EXPECT_EQ(parse_date(bound + "Z", 0, t), c.ok);
        EXPECT_EQ(parse_date(c.stamp, 0, t), c.ok); // the log's own form, pasted back
    }
}

TEST(Parse, BoundInTheRepeatedHourIsItsFirstOccurrence)
{
    // berlin is made before the parses, whose expected instants are Berlin's.
    zone berlin("Europe/Berlin");
    int64_t t;
    // 02:20 comes at 00:20 UTC (summer time) and again at 01:20 UTC.
    ASSERT_TRUE(parse_date("2026-10-25 02:20:00", 0, t));
    // This is 8400 s, or 2 h 20 min, after the midnight below, since summer time runs unbroken
    // from 00:00 to 02:20.
    EXPECT_EQ(t, 1792887600); // 2026-10-25 00:20:00 UTC
    ASSERT_TRUE(parse_date("2026-10-25 03:00:00", 0, t));
    // 03:00 in winter time comes once, 6000 s after 00:20 UTC.
    EXPECT_EQ(t, 1792893600); // 02:00 UTC: no doubt there
    ASSERT_TRUE(parse_date("2026-10-25", 0, t));
    EXPECT_EQ(t, 1792879200); // midnight in summer time: 22:00 UTC the day before
}

// Stamps that jump back and forth between hours cost what stamps in order
// cost: each hour is read from the zone's data once, in a zone with daylight
// saving and in one without, and each reading is the right instant.
TEST(Parse, ClockReadsEachHourOnce)
{
    for (const char* tz : {"UTC", "Europe/Berlin"}) {
        SCOPED_TRACE(tz);
        zone z(tz);
        local_clock clock;
        for (int i = 0; i < 20000; ++i) {
            // The hour alternates between 9 and 12 while minute and second walk their range, so
            // each stamp leaves the hour the one before used.
            civil_time c = {2026, 7, 1, 9 + i % 2 * 3, i / 60 % 60, i % 60};
            int64_t t = clock.resolve(c);
            struct tm tm = {};
            tm.tm_year = c.year - 1900, tm.tm_mon = c.month - 1, tm.tm_mday = c.day;
            tm.tm_hour = c.hour, tm.tm_min = c.minute, tm.tm_sec = c.second, tm.tm_isdst = -1;
            // mktime with tm_isdst -1, in the same zone, is the reference for each instant.
            ASSERT_EQ(t, static_cast<int64_t>(mktime(&tm))) << i;
        }
        // Two distinct hours give two readings: returning to an hour already read costs nothing
        // more.
        EXPECT_EQ(clock.hours_read(), 2u);
    }
}

TEST(Parse, NamesStoredOnceAndRankedBytewise)
{
    name_table names;
    std::vector<std::string> all;
    for (int i = 0; i < 50000; ++i) {
        // 7919 shares no factor with 50000, so i*7919 % 50000 visits every number below 50000
        // once. All names are distinct, and each new one gets the next id, 0 to 49999.
        std::string name = std::to_string(i * 7919 % 50000);
        if (i % 1000 == 0)
            name += std::string(300000, 'x'); // a block of its own
        // Every third name ends in bytes that are not UTF-8, stored and compared as plain bytes.
        if (i % 3 == 0)
            name += "\xff\x80";
        all.push_back(name);
        EXPECT_EQ(names.intern(name), static_cast<uint32_t>(i));
    }
    // Interning a name again returns its first id and adds nothing. find only looks, so a name
    // never interned and the empty string give none.
    EXPECT_EQ(names.intern(all[123]), 123u);
    EXPECT_EQ(names.find(all[49999]), 49999u);
    EXPECT_EQ(names.find("not there"), name_table::none);
    EXPECT_EQ(names.find(""), name_table::none);
    for (uint32_t i = 0; i < all.size(); i += 997)
        EXPECT_EQ(names[i], all[i]);
    // rank[i] is name i's place in bytewise order. std::string compares char as unsigned, so the
    // bytes 0xFF 0x80 sort after every digit and x.
    std::vector<uint32_t> rank = names.ranks();
    std::vector<std::string> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(sorted[rank[i]], all[i]) << i;
}

} // namespace
