// tallyreport tests: --every on the real binary: rows by interval of the
// local calendar, cut at the window, with zeros in CSV and JSON; and, on a
// log and a store made at test time, the intervals add up to the report of
// the whole window.
#include <gtest/gtest.h>

#include "run_tool.h"

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

using testrun::run;
using testrun::temp_dir;

namespace {

// Splits out at each occurrence of end and keeps only the text before each one, so text after the
// last delimiter is dropped: "a\r\nb\r\n" gives {"a", "b"}, while "a\r\nb" gives only {"a"}.
std::vector<std::string> lines_of(const std::string& out, const char* end)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // The next search begins just past the delimiter found, so an empty line between two
    // delimiters comes back as an empty string.
    for (size_t at; (at = out.find(end, start)) != std::string::npos; start = at + strlen(end))
        lines.push_back(out.substr(start, at - start));
    return lines;
}

// bob's word on the 28th; alice's excel from the 28th at 22:00 to the 30th at
// 01:00, across the start of summer time in Berlin (the 29th has 23 hours).
const char across_the_change[] = "2026.03.28 10:00:00 [2] startserver pid=2 user=bob\n"
                                 "2026.03.28 10:00:00 [2] startapp word\n"
                                 "2026.03.28 11:00:00 [2] stopapp word\n"
                                 "2026.03.28 11:00:00 [2] stopserver\n"
                                 "2026.03.28 22:00:00 [1] startserver pid=1 user=alice\n"
                                 "2026.03.28 22:00:00 [1] startapp excel\n"
                                 "2026.03.30 01:00:00 [1] stopapp excel\n"
                                 "2026.03.30 01:00:00 [1] stopserver\n";

TEST(Every, Intervals)
{
    // rows are the expected CSV lines, without the header, in the order interval, partial, app,
    // runs, seconds, peak, peak_at.
    struct Case {
        const char* name;
        const char* tz;
        std::string log;
        std::vector<std::string> args;
        std::vector<std::string> rows; // CSV, after the header
    };
    // In the first case excel runs from 22:00 on the 28th to 01:00 on the 30th. That gives 7200 s
    // on the 28th, 82800 s on the 29th (its 23 hours) and 3600 s on the 30th. runs is 1 only in
    // the interval where the run started. The week from Monday the 23rd adds up to 7200 + 82800 =
    // 90000, and the month adds another 3600 for 93600.
    const Case cases[] = {
        {"days, one of 23 hours; zeros where an application did not run", "Europe/Berlin", across_the_change,
         {"-e", "day"},
         {"2026-03-28T00:00:00+01:00,0,excel,1,7200,1,2026-03-28T22:00:00+01:00",
          "2026-03-28T00:00:00+01:00,0,word,1,3600,1,2026-03-28T10:00:00+01:00",
          "2026-03-29T00:00:00+01:00,0,excel,0,82800,1,2026-03-29T00:00:00+01:00", "2026-03-29T00:00:00+01:00,0,word,0,0,0,",
          "2026-03-30T00:00:00+02:00,0,excel,0,3600,1,2026-03-30T00:00:00+02:00", "2026-03-30T00:00:00+02:00,0,word,0,0,0,"}},
        {"the first and last intervals cut at the window", "Europe/Berlin", across_the_change,
         {"--every=day", "-s", "2026-03-28 12:00:00", "-u", "2026-03-30 00:30:00"},
         {"2026-03-28T12:00:00+01:00,1,excel,1,7200,1,2026-03-28T22:00:00+01:00",
          "2026-03-29T00:00:00+01:00,0,excel,0,82800,1,2026-03-29T00:00:00+01:00",
          "2026-03-30T00:00:00+02:00,1,excel,0,1800,1,2026-03-30T00:00:00+02:00"}},
        {"a window wider than the log: its days are there, with zeros", "UTC", across_the_change,
         {"-e", "day", "-s", "2026-03-27", "-u", "2026-03-29"},
         {"2026-03-27T00:00:00+00:00,0,excel,0,0,0,", "2026-03-27T00:00:00+00:00,0,word,0,0,0,",
          "2026-03-28T00:00:00+00:00,0,excel,1,7200,1,2026-03-28T22:00:00+00:00",
          "2026-03-28T00:00:00+00:00,0,word,1,3600,1,2026-03-28T10:00:00+00:00"}},
        {"weeks from Monday", "Europe/Berlin", across_the_change,
         {"-e", "week"},
         {"2026-03-23T00:00:00+01:00,0,excel,1,90000,1,2026-03-28T22:00:00+01:00",
          "2026-03-23T00:00:00+01:00,0,word,1,3600,1,2026-03-28T10:00:00+01:00",
          "2026-03-30T00:00:00+02:00,0,excel,0,3600,1,2026-03-30T00:00:00+02:00", "2026-03-30T00:00:00+02:00,0,word,0,0,0,"}},
        {"months", "Europe/Berlin", across_the_change,
         {"-e", "month"},
         {"2026-03-01T00:00:00+01:00,0,excel,1,93600,1,2026-03-28T22:00:00+01:00",
          "2026-03-01T00:00:00+01:00,0,word,1,3600,1,2026-03-28T10:00:00+01:00"}},
        {"the hour that the end of summer time repeats is two intervals, told apart by their offsets",
         "Europe/Berlin",
         "2026.10.25 02:10:00 [1] startserver pid=1 user=alice\n"
         "2026.10.25 02:10:00 [1] startapp a\n"
         "2026.10.25 02:05:00 [1] stopapp a\n"
         "2026.10.25 02:05:00 [1] stopserver\n",
         {"-e", "hour"},
         {"2026-10-25T02:00:00+02:00,0,a,1,3000,1,2026-10-25T02:10:00+02:00",
          "2026-10-25T02:00:00+01:00,0,a,0,300,1,2026-10-25T02:00:00+01:00"}},
        {"a day whose midnight the zone skips starts at the first instant there is", "America/Sao_Paulo",
         "2018.11.03 23:00:00 [1] startserver pid=1 user=alice\n"
         "2018.11.03 23:00:00 [1] startapp a\n"
         "2018.11.04 02:00:00 [1] stopapp a\n"
         "2018.11.04 02:00:00 [1] stopserver\n",
         {"-e", "day"},
         {"2018-11-03T00:00:00-03:00,0,a,1,3600,1,2018-11-03T23:00:00-03:00",
          "2018-11-04T01:00:00-02:00,0,a,0,3600,1,2018-11-04T01:00:00-02:00"}},
        {"a peak in an interval is the most runs at once in it; what ran when it opened counts from its start",
         "UTC",
         "2026.03.02 22:00:00 [1] startserver pid=1 user=alice\n"
         "2026.03.02 22:00:00 [1] startapp a\n"
         "2026.03.02 23:00:00 [2] startserver pid=2 user=bob\n"
         "2026.03.02 23:00:00 [2] startapp a\n"
         "2026.03.03 01:00:00 [2] stopapp a\n"
         "2026.03.03 01:00:00 [2] stopserver\n"
         "2026.03.03 02:00:00 [1] stopapp a\n"
         "2026.03.03 02:00:00 [1] stopserver\n",
         {"-e", "day"},
         {"2026-03-02T00:00:00+00:00,0,a,2,10800,2,2026-03-02T23:00:00+00:00",
          "2026-03-03T00:00:00+00:00,0,a,0,10800,2,2026-03-03T00:00:00+00:00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so no log is left over from the case before.
        temp_dir dir;
        std::string log = dir.write("brisande.log", c.log);
        // The case's arguments go after the fixed ones and the log path goes last.
        std::vector<std::string> args = {"-f", "csv", "-b", "app"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(log);
        // The second argument of run is the zone the binary runs in, which sets every local
        // interval boundary and offset in the rows.
        auto r = run(args, c.tz);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> want = c.rows;
        // The header is put in front of the expected rows, so the column names and their order are
        // checked too.
        want.insert(want.begin(), "interval,partial,app,runs,seconds,peak,peak_at");
        // CSV rows end in "\r\n". lines_of ignores anything after the last one.
        EXPECT_EQ(lines_of(r.out, "\r\n"), want);
    }
}

// The table shows the intervals in which a group ran, and marks those cut
// at the window; JSON has every interval, and says which are cut.
TEST(Every, TableAndJson)
{
    temp_dir dir;
    std::string log = dir.write("brisande.log", across_the_change);
    // --since at 12:00 on the 28th cuts the first day, so its row starts at 12:00 and carries the
    // '*'. word ran from 10:00 to 11:00, before the window, so it has no row in the table.
    auto table = run({"-e", "day", "-b", "app", "-s", "2026-03-28 12:00:00", log}, "Europe/Berlin");
    ASSERT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.out, "INTERVAL              APPLICATION  RUNS      TIME  PEAK                   AT\n"
                         "2026.03.28 12:00:00*  excel           1   2:00:00     1  2026.03.28 22:00:00\n"
                         "2026.03.29 00:00:00   excel           0  23:00:00     1  2026.03.29 00:00:00\n"
                         "2026.03.30 00:00:00   excel           0   1:00:00     1  2026.03.30 00:00:00\n"
                         "\n"
                         "* an interval cut at --since or --until\n"
                         "peak: 1 application running at once, at 2026.03.28 22:00:00, by alice (1)\n"
                         "unparsed lines: 0, ambiguous lines: 0, flagged runs: 0\n");
    // --until at 12:00 on the 29th (+02:00) cuts that day, so it is partial. Its excel seconds are
    // 39600: from 23:00 UTC on the 28th to 10:00 UTC on the 29th is 11 hours.
    auto json = run({"-e", "day", "-b", "app", "-f", "json", "-u", "2026-03-29 12:00:00", log}, "Europe/Berlin");
    ASSERT_EQ(json.exit_code, 0) << json.err;
    // Only the part before "\n],\n", the close of the groups array, is compared, and nothing after
    // it.
    EXPECT_EQ(json.out.substr(0, json.out.find("\n],\n")),
              "{\"groups\": [\n"
              "{\"interval\": \"2026-03-28T00:00:00+01:00\", \"partial\": false, \"app\": \"excel\", \"runs\": 1, "
              "\"seconds\": 7200, \"peak\": 1, \"peak_at\": \"2026-03-28T22:00:00+01:00\", \"peak_holders\": "
              "[{\"user\": \"alice\", \"app\": \"excel\", \"pid\": 1, \"start\": \"2026-03-28T22:00:00+01:00\"}]},\n"
              "{\"interval\": \"2026-03-28T00:00:00+01:00\", \"partial\": false, \"app\": \"word\", \"runs\": 1, "
              "\"seconds\": 3600, \"peak\": 1, \"peak_at\": \"2026-03-28T10:00:00+01:00\", \"peak_holders\": "
              "[{\"user\": \"bob\", \"app\": \"word\", \"pid\": 2, \"start\": \"2026-03-28T10:00:00+01:00\"}]},\n"
              // The run that began the day before holds the next day's peak.
              "{\"interval\": \"2026-03-29T00:00:00+01:00\", \"partial\": true, \"app\": \"excel\", \"runs\": 0, "
              "\"seconds\": 39600, \"peak\": 1, \"peak_at\": \"2026-03-29T00:00:00+01:00\", \"peak_holders\": "
              "[{\"user\": \"alice\", \"app\": \"excel\", \"pid\": 1, \"start\": \"2026-03-28T22:00:00+01:00\"}]},\n"
              "{\"interval\": \"2026-03-29T00:00:00+01:00\", \"partial\": true, \"app\": \"word\", \"runs\": 0, "
              "\"seconds\": 0, \"peak\": 0, \"peak_at\": null, \"peak_holders\": []}");
}

TEST(Every, UsageErrors)
{
    // Unit names are matched exactly: a plural, an empty value and a capital letter are each
    // refused with exit status 2.
    for (const char* unit : {"minute", "days", "", "Day"}) {
        SCOPED_TRACE(unit);
        auto r = run({"--every", unit});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, std::string("tallyreport: --every takes hour, day, week or month, not '") + unit +
                             "'\nTry 'tallyreport --help' for more information.\n");
    }
}

// ---- the intervals add up to the window --------------------------------------------

// A log of many sessions over a week around the start of summer time, from
// a fixed sequence: runs across midnight and across the change, sessions
// that crash, applications started twice.
std::string busy_log(unsigned seed, int sessions, int first_pid)
{
    // A linear congruential generator. Each call advances the captured seed and returns the higher
    // bits modulo n, so the same seed always gives the same log. n must not be 0. The callers
    // below keep it at least 1, because end exceeds start by at least one minute and to's range
    // adds one.
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    const char* users[] = {"alice", "bob", "carol"};
    const char* apps[] = {"word", "excel", "calc", "mail"};
    struct event {
        int64_t at;
        // order is the event's index in generation order.
        int order;
        std::string text;
    };
    std::vector<event> events;
    int order = 0;
    // Turns a count of minutes since 2026-03-26 00:00 into a log stamp. For example, 61 gives
    // "2026.03.26 01:01:07". The seconds field is minutes * 7 % 60, so the stamps are not all on
    // whole minutes.
    auto stamp = [](int64_t minutes) {
        // Minutes from 2026-03-26 00:00 (local time, written as the log writes it).
        char buf[32];
        // Only one month rollover is needed: start is below 7 * 1440 and end at most 600 minutes
        // later, so the day is at most 33, which becomes April 2.
        int64_t day = 26 + minutes / 1440;
        int month = 3;
        if (day > 31) {
            day -= 31;
            month = 4;
        }
        snprintf(buf, sizeof buf, "2026.%02d.%02lld %02lld:%02lld:%02lld", month, static_cast<long long>(day),
                 static_cast<long long>(minutes / 60 % 24), static_cast<long long>(minutes % 60),
                 static_cast<long long>((minutes * 7) % 60));
        return std::string(buf);
    };
    for (int s = 0; s < sessions; ++s) {
        int pid = first_pid + s;
        // A session starts somewhere in the seven days and lasts 1 to 600 minutes.
        int64_t start = next(7 * 1440), end = start + 1 + next(600);
        std::string p = std::to_string(pid);
        // The skipped hour, 02:00 to 03:00 on the 29th, is no stamp of the log.
        auto skipped = [](int64_t m) { return m / 60 == 3 * 24 + 2; };
        if (skipped(start) || skipped(end))
            continue;
        events.push_back({start, order++, stamp(start) + " [" + p + "] startserver pid=" + p + " user=" +
                                              users[next(3)]});
        int apps_open = 0;
        // Each session tries three application runs. Each starts in [start, end) and stops in
        // [from, end], so a run may start and stop in the same minute.
        for (int a = 0; a < 3; ++a) {
            int64_t from = start + next(static_cast<unsigned>(end - start));
            int64_t to = from + next(static_cast<unsigned>(end - from + 1));
            if (skipped(from) || skipped(to))
                continue;
            const char* app = apps[next(4)];
            events.push_back({from, order++, stamp(from) + " [" + p + "] startapp " + app});
            // One run in four gets no stopapp line and is left for the stopserver line to close.
            if (next(4) == 0) {
                ++apps_open; // left for the close
                continue;
            }
            events.push_back({to, order++, stamp(to) + " [" + p + "] stopapp " + app});
        }
        // One session in three ends with a crash stopserver line.
        bool crash = next(3) == 0;
        (void)apps_open;
        events.push_back({end, order++, stamp(end) + " [" + p + "] stopserver" + (crash ? " (crash)" : "")});
    }
    // Sorting by minute alone keeps equal minutes in generation order. Because the sort is stable,
    // a startserver stays ahead of its startapp at the same minute, and a stopapp stays ahead of
    // its stopserver.
    std::stable_sort(events.begin(), events.end(), [](const event& a, const event& b) { return a.at < b.at; });
    std::string text;
    for (auto& e : events)
        text += e.text + "\n";
    return text;
}

// The defaulted == compares runs, seconds and peak together.
struct figures {
    long runs = 0, seconds = 0, peak = 0;
    bool operator==(const figures&) const = default;
};

// Per group (the names before RUNS), from CSV; with intervals, summed over
// them, peaks as their most.
std::map<std::string, figures> totals(const std::string& csv, bool every)
{
    std::map<std::string, figures> out;
    std::vector<std::string> lines = lines_of(csv, "\r\n");
    std::vector<std::string> head;
    std::stringstream h(lines.at(0));
    for (std::string f; std::getline(h, f, ',');)
        head.push_back(f);
    // Columns are looked up by header name, so the same code reads reports with and without the
    // interval columns.
    auto column = [&](const char* name) { return std::find(head.begin(), head.end(), name) - head.begin(); };
    size_t runs = column("runs"), seconds = column("seconds"), peak = column("peak");
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f;
        std::stringstream in(lines[i]);
        for (std::string x; std::getline(in, x, ',');)
            f.push_back(x);
        std::string key;
        // The key is every column before runs, skipping interval and partial when every is set.
        // For a header "interval,partial,user,app,runs,..." a row gives the key "alice/word/".
        for (size_t k = every ? 2 : 0; k < runs; ++k)
            key += f[k] + "/";
        // operator[] starts a group at zero the first time its key appears.
        figures& g = out[key];
        g.runs += std::stol(f[runs]);
        g.seconds += std::stol(f[seconds]);
        // Runs and seconds add up across intervals. The window's peak is the largest of the
        // interval peaks, so it is taken as a maximum, not a sum.
        g.peak = std::max(g.peak, std::stol(f[peak]));
    }
    return out;
}

TEST(Every, IntervalsAddUpToTheWindow)
{
    temp_dir dir;
    // Seed 7 and 120 sessions, with process numbers from 100.
    std::string log = dir.write("brisande.log", busy_log(7, 120, 100));
    mkdir((dir / "store").c_str(), 0755);
    for (int h = 0; h < 3; ++h) {
        // Hosts whose sessions share process numbers.
        mkdir((dir / ("store/h" + std::to_string(h))).c_str(), 0755);
        // Each host has its own seed, but all number their processes from 100, so the same pid
        // appears on several hosts.
        dir.write("store/h" + std::to_string(h) + "/brisande.log", busy_log(11 + h, 60, 100));
    }
    struct Window {
        std::vector<std::string> args;
    };
    // The second window opens at 13:17, in the middle of an hour and a day, so the first and last
    // intervals are cut.
    const Window windows[] = {
        {{}},
        {{"-s", "2026-03-27 13:17:00", "-u", "2026-03-31 04:00:00"}},
    };
    // 2 zones × 4 units × 3 groupings × 2 windows × 2 sources make 96 combinations, each run once
    // without --every and once with it.
    for (const char* tz : {"UTC", "Europe/Berlin"})
        for (const char* unit : {"hour", "day", "week", "month"})
            for (const char* by : {"app", "user", "user,app"})
                for (const Window& w : windows)
                    for (bool store : {false, true}) {
                        SCOPED_TRACE(std::string(tz) + " " + unit + " " + by + (w.args.empty() ? "" : " window") +
                                     (store ? " store" : ""));
                        std::vector<std::string> args = {"-f", "csv", "-b", by};
                        args.insert(args.end(), w.args.begin(), w.args.end());
                        if (store) {
                            args.push_back("--hosts");
                            args.push_back(dir / "store");
                        } else {
                            args.push_back(log);
                        }
                        auto whole = run(args, tz);
                        args.insert(args.begin(), {"--every", unit});
                        auto parts = run(args, tz);
                        ASSERT_EQ(whole.exit_code, 0) << whole.err;
                        ASSERT_EQ(parts.exit_code, 0) << parts.err;
                        auto want = totals(whole.out, false);
                        // At least three groups, so that agreement between the two reports is not
                        // trivial.
                        ASSERT_GT(want.size(), 2u);
                        EXPECT_EQ(totals(parts.out, true), want);
                    }
}

} // namespace
