// tallyreport tests: the dates --since and --until take, on the real binary:
// each form of one instant gives the same report, stamps the report prints
// read back, and dates counted from now select the runs a log written just
// before holds, in zones with and without daylight saving.
#include <gtest/gtest.h>

#include "run_tool.h"
#include "zone.h"

#include <time.h>

#include <iostream>
#include <string>
#include <vector>

using testrun::run;
using testrun::temp_dir;

namespace {

// One application run of its own pid, from the local stamp to the other.
std::string one_run(const std::string& stamp, const std::string& end_stamp, int pid,
                    const std::string& user = "alice")
{
    std::string p = std::to_string(pid);
    return stamp + " [" + p + "] startserver pid=" + p + " user=" + user + "\n" + stamp + " [" + p + "] startapp notepad\n" +
           end_stamp + " [" + p + "] stopapp notepad\n" + end_stamp + " [" + p + "] stopserver\n";
}

// RUNS of the one application, from CSV grouped by application ("-": no row).
std::string runs_of(const testrun::result& r)
{
    size_t row = r.out.find("\r\nnotepad,");
    if (row == std::string::npos)
        return "-";
    size_t from = row + 10;
    return r.out.substr(from, r.out.find(',', from) - from);
}

std::string local_stamp(int64_t t)
{
    time_t when = static_cast<time_t>(t);
    struct tm tm;
    char buf[32];
    localtime_r(&when, &tm);
    strftime(buf, sizeof buf, "%Y.%m.%d %H:%M:%S", &tm);
    return buf;
}

long offset_at(int64_t t)
{
    time_t when = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&when, &tm);
    return tm.tm_gmtoff;
}

// Every form of one instant, 2026-03-02 09:00 in Berlin, selects the same
// runs; so does the stamp that the table prints for the peak, pasted back.
TEST(Since, EveryFormOfOneInstant)
{
    temp_dir dir;
    std::string log = dir.write("brisande.log", one_run("2026.03.02 08:00:00", "2026.03.02 08:01:00", 10) +
                                                    one_run("2026.03.02 08:59:59", "2026.03.02 08:59:59", 11) +
                                                    one_run("2026.03.02 09:00:00", "2026.03.02 09:01:00", 12) +
                                                    one_run("2026.03.02 09:30:00", "2026.03.02 09:31:00", 13));
    const char* forms[] = {
        "2026-03-02 09:00",          "2026-03-02 09:00:00",       "2026-03-02T09:00",
        "2026-03-02T09:00:00",       "2026-03-02T08:00:00Z",      "2026-03-02T09:00:00+01:00",
        "2026-03-02T03:00-05:00",    "2026.03.02 09:00:00",
    };
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        auto since = run({"-f", "csv", "--by", "app", "--since", form, log}, "Europe/Berlin");
        ASSERT_EQ(since.exit_code, 0) << since.err;
        EXPECT_EQ(runs_of(since), "2");
        auto until = run({"-f", "csv", "--by", "app", "--until", form, log}, "Europe/Berlin");
        ASSERT_EQ(until.exit_code, 0) << until.err;
        EXPECT_EQ(runs_of(until), "2");
    }
    auto day = run({"-f", "csv", "--by", "app", "-s", "2026-03-02", "-u", "2026-03-03", log}, "Europe/Berlin");
    EXPECT_EQ(runs_of(day), "4");

    // The table's peak stamp, pasted back.
    auto from_nine = run({"-s", "2026-03-02 09:00", log}, "Europe/Berlin");
    size_t at = from_nine.out.find(", at ");
    ASSERT_NE(at, std::string::npos) << from_nine.out;
    std::string stamp = from_nine.out.substr(at + 5, 19);
    EXPECT_EQ(stamp, "2026.03.02 09:00:00");
    auto again = run({"-f", "csv", "--by", "app", "-s", stamp, log}, "Europe/Berlin");
    EXPECT_EQ(runs_of(again), "2");
}

// CSV and JSON name the two readings of the hour that the end of summer
// time repeats with their own offsets, where the table's log form names
// both alike; pasted back into --since, each names its own instant, and the
// log's form the first.
TEST(Since, TheRepeatedHourInEachForm)
{
    temp_dir dir;
    // alice's run in the first 02:10 to 02:40, bob's in the second 02:20 to 02:50.
    std::string log = dir.write("brisande.log", one_run("2026.10.25 02:10:00", "2026.10.25 02:40:00", 1) +
                                                    one_run("2026.10.25 02:20:00", "2026.10.25 02:50:00", 2, "bob"));
    const char* tz = "Europe/Berlin";
    auto csv = run({"-f", "csv", "-b", "user", "-e", "hour", log}, tz);
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    EXPECT_EQ(csv.out, "interval,partial,user,runs,seconds,peak,peak_at\r\n"
                       "2026-10-25T02:00:00+02:00,0,alice,1,1800,1,2026-10-25T02:10:00+02:00\r\n"
                       "2026-10-25T02:00:00+02:00,0,bob,0,0,0,\r\n"
                       "2026-10-25T02:00:00+01:00,0,alice,0,0,0,\r\n"
                       "2026-10-25T02:00:00+01:00,0,bob,1,1800,1,2026-10-25T02:20:00+01:00\r\n");
    auto table = run({"-b", "user", "-e", "hour", log}, tz);
    EXPECT_EQ(table.out, "INTERVAL             USER   RUNS     TIME  PEAK                   AT\n"
                         "2026.10.25 02:00:00  alice     1  0:30:00     1  2026.10.25 02:10:00\n"
                         "2026.10.25 02:00:00  bob       1  0:30:00     1  2026.10.25 02:20:00\n"
                         "\n"
                         "peak: 1 application running at once, at 2026.10.25 02:10:00, by alice (1)\n"
                         "unparsed lines: 0, ambiguous lines: 0, flagged runs: 0\n");
    auto json = run({"-f", "json", "-s", "2026-10-25T02:20:00+01:00", log}, tz);
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_NE(json.out.find("\"peak\": {\"apps\": 1, \"at\": \"2026-10-25T02:20:00+01:00\","), std::string::npos)
        << json.out;

    struct Case {
        const char* since;
        const char* runs; // of notepad
        const char* seconds;
    };
    const Case cases[] = {
        {"2026-10-25T02:20:00+02:00", "1", "3000"}, // alice's last 20 minutes, bob's 30
        {"2026-10-25T02:20:00+01:00", "1", "1800"}, // bob's run alone
        {"2026.10.25 02:20:00", "1", "3000"},       // the log's form: the first reading
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.since);
        auto r = run({"-f", "csv", "-b", "app", "-s", c.since, log}, tz);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(runs_of(r), c.runs);
        size_t row = r.out.find("\r\nnotepad,");
        ASSERT_NE(row, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(row + 2, r.out.find(',', row + 12) - row - 2),
                  std::string("notepad,") + c.runs + "," + c.seconds);
    }
}

// Runs that began three days, two hours and half an hour before now, in
// each zone's local time; the dates counted from now select them as the
// clock says they should. "today" depends on the hour, so its expectation
// is worked out around the run, and the run repeated should midnight pass
// during it.
TEST(Since, DatesCountedFromNow)
{
    for (const char* tz : {"UTC", "Europe/Berlin", "America/New_York", "America/Santiago"}) {
        SCOPED_TRACE(tz);
        zone z(tz);
        temp_dir dir;
        const int64_t now = time(nullptr);
        const int64_t starts[] = {now - 3 * 86400, now - 2 * 3600, now - 1800};
        // A local stamp in an hour that the clocks repeat reads as its first
        // occurrence, an hour off: not these cases' concern.
        bool near_a_change = false;
        for (int64_t s : starts)
            near_a_change |= offset_at(s - 7200) != offset_at(s + 7200);
        if (near_a_change) {
            std::cout << tz << ": the clocks change within two hours of a run; not tried now\n";
            continue;
        }
        std::string text;
        for (int i = 0; i < 3; ++i)
            text += one_run(local_stamp(starts[i]), local_stamp(starts[i] + 60), 100 + i);
        std::string log = dir.write("brisande.log", text);
        struct Case {
            std::vector<std::string> args;
            const char* runs;
        };
        const Case cases[] = {
            {{"--since", "-1d"}, "2"},
            {{"--since", "-24h"}, "2"},
            {{"--since", "-1w"}, "3"},
            {{"--since", "yesterday"}, "2"},
            {{"--since", "-1h"}, "1"},
            {{"--since", "-90m", "--until", "-10m"}, "1"},
            {{"--since", "-2d", "--until", "-1h"}, "1"},
            {{"--until", "now"}, "3"},
            {{"--since", "now"}, "-"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args[1]);
            std::vector<std::string> args = {"-f", "csv", "--by", "app"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back(log);
            auto r = run(args, tz);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(runs_of(r), c.runs);
        }
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 3);
            time_t before = time(nullptr);
            struct tm day;
            localtime_r(&before, &day);
            day.tm_hour = day.tm_min = day.tm_sec = 0;
            day.tm_isdst = -1;
            int64_t today = static_cast<int64_t>(mktime(&day));
            int expected = 0;
            for (int64_t s : starts)
                expected += s >= today;
            auto r = run({"-f", "csv", "--by", "app", "--since", "today", log}, tz);
            time_t after = time(nullptr);
            struct tm day_after;
            localtime_r(&after, &day_after);
            if (day_after.tm_mday != day.tm_mday)
                continue; // midnight passed while it ran
            EXPECT_EQ(runs_of(r), expected == 0 ? "-" : std::to_string(expected));
            break;
        }
    }
}

} // namespace
