// tallyreport tests: one small log for each rule of the reconstruction, read by
// the real binary; the groups are checked as CSV, the totals as JSON.
#include <gtest/gtest.h>

#include "run_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using testrun::run;
using testrun::temp_dir;

namespace {

// A log file for one case, written into the case's own temporary directory under its name; several
// of them make a set of rotated files.
struct LogFile {
    std::string name;
    // One log line a line. "HH:MM:SS rest" gets the day 2026.03.01 in front; a
    // line that starts with "!" is written as it stands, without a line feed
    // when it ends in "\\".
    std::vector<std::string> lines;
    // When set, the file is written as plain text first and then replaced by its gzip-compressed
    // form, so the tool has to read it compressed.
    bool gzip = false;
};

// Joins the lines into one text. A line passes the short-form check when characters 2 and 5 are
// colons and character 8 is a space, so "10:00:00 [1] startapp a" becomes "2026.03.01 10:00:00 [1]
// startapp a". A full stamp such as "2026.10.25 02:10:00 ..." fails the check because character 2
// is a digit, and is written as it stands. A line of 8 characters or fewer is also written as it
// stands.
std::string log_text(const std::vector<std::string>& lines)
{
    std::string text;
    for (auto& l : lines) {
        // "!" lines can hold torn lines, glued lines and text with no stamp at all; they get no
        // day prefix even when they start with a time.
        if (l[0] == '!') {
            std::string raw = l.substr(1);
            // A trailing backslash drops the final line feed, so "!... star\\" leaves the file
            // ending mid-line, like a write cut short.
            if (!raw.empty() && raw.back() == '\\')
                text += raw.substr(0, raw.size() - 1);
            else
                text += raw + "\n";
        } else if (l.size() > 8 && l[2] == ':' && l[5] == ':' && l[8] == ' ') {
            text += "2026.03.01 " + l + "\n";
        } else {
            text += l + "\n";
        }
    }
    return text;
}

// Splits CSV output into records at each CRLF, with the header as the first element. Text after
// the last CRLF is not returned, and it fails the check below.
std::vector<std::string> csv_lines(const std::string& out)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t crlf; (crlf = out.find("\r\n", start)) != std::string::npos; start = crlf + 2)
        lines.push_back(out.substr(start, crlf - start));
    // After the loop, start points just past the last CRLF. It equals the output size only when
    // nothing follows that CRLF. Empty output gives no lines and passes.
    EXPECT_EQ(start, out.size()) << "CSV does not end in CRLF";
    return lines;
}

// One rule's case: the log files, the extra options, the CSV rows expected in order, and the
// values expected in the JSON trailer.
struct Case {
    const char* name;
    std::vector<LogFile> files; // the report reads the last one, with --rotated when there are several
    std::vector<std::string> args;
    std::vector<std::string> rows; // CSV rows after the header
    // The trailer's overall peak of applications running at once. It is the same whatever --by
    // groups the rows by, so a per-user case still gives an application count here.
    int peak;
    // The stamp of that peak in the output's ISO form with offset. nullptr stands for JSON null,
    // used when no application ever ran.
    const char* peak_at;
    // The trailer's counts under "unparsed", "ambiguous" and "flagged", compared as written.
    int unparsed, ambiguous, flagged;
    // The time zone name handed to the run, which decides how stamps are read and which offset is
    // printed; the Berlin cases use it for the repeated and skipped hours.
    const char* tz = "UTC";
};

// Each case is run twice on the same files: as CSV, where the rows and header must match exactly,
// and as JSON, where only the trailer from the overall peak on is compared.
TEST(Rules, Table)
{
    // Summer time ends at 03:00 on that day in Berlin: 02:00 to 03:00 comes
    // twice. early, mid and late start in the first, winter in the second.
    const std::vector<std::string> dst_bounds_log = {
        "2026.10.25 02:10:00 [1] startserver pid=1 user=alice", "2026.10.25 02:10:00 [1] startapp early",
        "2026.10.25 02:30:00 [1] startapp mid",  "2026.10.25 02:50:00 [1] startapp late",
        "2026.10.25 02:10:00 [1] startapp winter", "2026.10.25 02:40:00 [1] stopapp winter",
        "2026.10.25 02:40:00 [1] stopapp late",  "2026.10.25 02:40:00 [1] stopapp mid",
        "2026.10.25 02:40:00 [1] stopapp early", "2026.10.25 02:40:00 [1] stopserver"};
    // alice's two sessions overlap from 09:05; bob's starts as alice's
    // first notepad stops.
    const std::vector<std::string> peaks_log = {
        "09:00:00 [1] startserver pid=1 user=alice", "09:00:00 [1] startapp notepad",
        "09:05:00 [2] startserver pid=2 user=alice", "09:05:00 [2] startapp notepad", "09:10:00 [1] stopapp notepad",
        "09:10:00 [3] startserver pid=3 user=bob",   "09:10:00 [3] startapp notepad", "09:20:00 [2] stopapp notepad",
        "09:20:00 [2] stopserver",                   "09:30:00 [1] stopserver",       "09:30:00 [3] stopapp notepad",
        "09:30:00 [3] stopserver"};
    // The expected header is picked from the --by value. With no --by, the grouping is user and
    // application, so this header is used.
    const std::string by_user_app = "user,app,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at";
    const std::string by_user = "user,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at";
    const std::string by_app = "app,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at";
    // Worked example for the first case: Calc (x) runs from 10:00:01 to 10:00:03 (2 s) and from
    // 10:00:04 to 10:00:10 (6 s). That gives runs 2, seconds 8, median 4 (between 2 and 6), and
    // crashed 1 from the second close line.
    const Case cases[] = {
        {"an application name ending in \"(x)\" stays whole",
         {{"brisande.log",
           {"10:00:00 [100] startserver pid=100 user=alice", "10:00:01 [100] startapp Calc (x)",
            "10:00:03 [100] stopapp Calc (x)", "10:00:04 [100] startapp Calc (x)",
            "10:00:10 [100] stopapp Calc (x) (crash)", "10:00:10 [100] stopserver (crash)"}}},
         {},
         {"alice,Calc (x),2,8,4,1,0,0,0,1,2026-03-01T10:00:01+00:00"},
         1, "2026-03-01T10:00:01+00:00", 0, 0, 0},
        {"a name that looks like a close line, stopped by its client just before a crash",
         {{"brisande.log",
           {"10:00:00 [101] startserver pid=101 user=bob", "10:00:01 [101] startapp Solitaire",
            "10:00:02 [101] startapp Solitaire (crash)", "10:00:05 [101] stopapp Solitaire (crash)",
            "10:00:09 [101] stopapp Solitaire (crash)", "10:00:09 [101] stopserver (crash)",
            "10:01:00 [102] startserver pid=102 user=bob", "10:01:00 [102] startapp Solitaire (crash)",
            "10:01:07 [102] stopapp Solitaire (crash)", "10:01:07 [102] stopserver (crash)"}}},
         {},
         {"bob,Solitaire,1,8,8,1,0,0,0,1,2026-03-01T10:00:01+00:00", "bob,Solitaire (crash),2,10,5,0,0,0,0,1,2026-03-01T10:00:02+00:00"},
         2, "2026-03-01T10:00:02+00:00", 0, 0, 0},
        {"the same name twice: each stopapp ends the newest",
         {{"brisande.log",
           {"10:00:00 [110] startserver pid=110 user=alice", "10:00:00 [110] startapp x", "10:00:10 [110] startapp x",
            "10:00:20 [110] stopapp x", "10:00:40 [110] stopapp x", "10:00:40 [110] stopserver"}}},
         {},
         {"alice,x,2,50,25,0,0,0,0,2,2026-03-01T10:00:10+00:00"},
         2, "2026-03-01T10:00:10+00:00", 0, 0, 0},
        {"a crash, a kill and a bare stopserver at daemon exit",
         {{"brisande.log",
           {"10:00:00 [200] startserver pid=200 user=alice", "10:00:01 [200] startapp a",
            "10:00:02 [201] startserver pid=201 user=bob", "10:00:03 [201] startapp b",
            "10:00:04 [202] startserver pid=202 user=carol", "10:00:05 [202] startapp c",
            "10:00:11 [200] stopapp a (crash)", "10:00:11 [200] stopserver (crash)",
            "10:00:13 [201] stopapp b (killed)", "10:00:13 [201] stopserver (killed)",
            "10:00:15 [202] stopapp c", "10:00:15 [202] stopserver"}}},
         {},
         {"alice,a,1,10,10,1,0,0,0,1,2026-03-01T10:00:01+00:00", "bob,b,1,10,10,0,1,0,0,1,2026-03-01T10:00:03+00:00", "carol,c,1,10,10,0,0,0,0,1,2026-03-01T10:00:05+00:00"},
         3, "2026-03-01T10:00:05+00:00", 0, 0, 0},
        {"the same, per user: server runs",
         {{"brisande.log",
           {"10:00:00 [200] startserver pid=200 user=alice", "10:00:01 [200] startapp a",
            "10:00:02 [201] startserver pid=201 user=bob", "10:00:04 [202] startserver pid=202 user=carol",
            "10:00:11 [200] stopapp a (crash)", "10:00:11 [200] stopserver (crash)",
            "10:00:13 [201] stopserver (killed)", "10:00:15 [202] stopserver"}}},
         {"--by", "user"},
         {"alice,1,11,11,1,0,0,0,1,2026-03-01T10:00:00+00:00", "bob,1,11,11,0,1,0,0,1,2026-03-01T10:00:02+00:00", "carol,1,11,11,0,0,0,0,1,2026-03-01T10:00:04+00:00"},
         1, "2026-03-01T10:00:01+00:00", 0, 0, 0},
        {"other reasons (a failed read, a bound) count as crashed",
         {{"brisande.log",
           {"10:00:00 [210] startserver pid=210 user=alice", "10:00:01 [210] startapp a",
            "10:00:03 [210] stopapp a (Message too long)", "10:00:03 [210] stopserver (Message too long)"}}},
         {},
         {"alice,a,1,2,2,1,0,0,0,1,2026-03-01T10:00:01+00:00"},
         1, "2026-03-01T10:00:01+00:00", 0, 0, 0},
        {"each row's peak: sessions at once per user",
         {{"brisande.log", peaks_log}},
         {"--by", "user"},
         {"alice,2,2700,1350,0,0,0,0,2,2026-03-01T09:05:00+00:00", "bob,1,1200,1200,0,0,0,0,1,2026-03-01T09:10:00+00:00"},
         2, "2026-03-01T09:05:00+00:00", 0, 0, 0},
        {"each row's peak: applications at once, the first second it was reached",
         {{"brisande.log", peaks_log}},
         {"--by", "app"},
         {"notepad,3,2700,900,0,0,0,0,2,2026-03-01T09:05:00+00:00"},
         2, "2026-03-01T09:05:00+00:00", 0, 0, 0},
        {"a pid reused after its run ended is a new run",
         {{"brisande.log",
           {"10:00:00 [300] startserver pid=300 user=alice", "10:00:01 [300] startapp a", "10:00:02 [300] stopapp a",
            "10:00:03 [300] stopserver", "10:00:04 [300] startserver pid=300 user=bob", "10:00:05 [300] startapp b",
            "10:00:09 [300] stopapp b", "10:00:09 [300] stopserver"}}},
         {},
         {"alice,a,1,1,1,0,0,0,0,1,2026-03-01T10:00:01+00:00", "bob,b,1,4,4,0,0,0,0,1,2026-03-01T10:00:05+00:00"},
         1, "2026-03-01T10:00:01+00:00", 0, 0, 0},
        {"a run still open when its pid starts again was lost",
         {{"brisande.log",
           {"10:00:00 [301] startserver pid=301 user=alice", "10:00:01 [301] startapp a",
            "10:00:02 [301] startapp b", "10:00:03 [301] stopapp b",
            "11:00:00 [301] startserver pid=301 user=bob", "11:00:05 [301] startapp b",
            "11:00:09 [301] stopapp b", "11:00:09 [301] stopserver"}}},
         {},
         {"alice,a,1,0,,0,0,1,0,1,2026-03-01T10:00:01+00:00", "alice,b,1,1,1,0,0,0,0,1,2026-03-01T10:00:02+00:00", "bob,b,1,4,4,0,0,0,0,1,2026-03-01T11:00:05+00:00"},
         2, "2026-03-01T10:00:02+00:00", 0, 0, 0},
        {"lost, per user",
         {{"brisande.log",
           {"10:00:00 [301] startserver pid=301 user=alice", "11:00:00 [301] startserver pid=301 user=bob",
            "11:00:09 [301] stopserver"}}},
         {"--by", "user"},
         {"alice,1,0,,0,0,1,0,1,2026-03-01T10:00:00+00:00", "bob,1,9,9,0,0,0,0,1,2026-03-01T11:00:00+00:00"},
         0, nullptr, 0, 0, 0},
        {"a lost run's applications stop counting towards the peak where it is shown lost",
         {{"brisande.log",
           {"10:00:00 [3] startserver pid=3 user=alice", "10:00:01 [3] startapp word",
            "10:00:02 [3] startserver pid=3 user=alice", "10:00:03 [3] startapp excel",
            "10:00:04 [4] startserver pid=4 user=bob", "10:00:05 [4] startapp paint", "10:00:06 [3] stopapp excel",
            "10:00:06 [3] stopserver", "10:00:08 [4] stopapp paint", "10:00:08 [4] stopserver"}}},
         {},
         {"alice,excel,1,3,3,0,0,0,0,1,2026-03-01T10:00:03+00:00", "alice,word,1,0,,0,0,1,0,1,2026-03-01T10:00:01+00:00", "bob,paint,1,3,3,0,0,0,0,1,2026-03-01T10:00:05+00:00"},
         2, "2026-03-01T10:00:05+00:00", 0, 0, 0},
        {"a torn line, a line glued to it, and a last line cut short",
         {{"brisande.log",
           {"10:00:00 [400] startserver pid=400 user=alice", "10:00:01 [400] startapp a",
            "!2026.03.01 10:00:02 [400] startap2026.03.01 10:00:03 [400] startapp b",
            "!2026.03.01 10:00:04 [40", "10:00:05 [400] startserver pid=4", "10:00:06 [400] stopapp a",
            "10:00:06 [400] stopserver", "!2026.03.01 10:00:07 [400] star\\"}}},
         {},
         {"alice,a,1,5,5,0,0,0,0,1,2026-03-01T10:00:01+00:00"},
         1, "2026-03-01T10:00:01+00:00", 4, 0, 0},
        {"a line too long to be tallyd's, and a NUL byte, are skipped",
         {{"brisande.log",
           {"10:00:00 [410] startserver pid=410 user=alice", "10:00:01 [410] startapp " + std::string(1 << 20, 'x'),
            "10:00:02 [410] startapp a" + std::string(1, '\0') + "b", "10:00:03 [410] startapp a",
            "10:00:04 [410] stopapp a", "10:00:04 [410] stopserver"}}},
         {},
         {"alice,a,1,1,1,0,0,0,0,1,2026-03-01T10:00:03+00:00"},
         1, "2026-03-01T10:00:03+00:00", 2, 0, 0},
        {"a date or time that cannot exist is a line that does not parse; second 60 is a leap second",
         {{"brisande.log",
           {"10:00:00 [420] startserver pid=420 user=alice", "10:00:00 [420] startapp a",
            "2026.02.31 10:00:05 [420] startapp b", "2026.02.29 10:00:05 [420] startapp c",
            "2026.04.31 10:00:05 [420] startapp d", "2026.03.01 10:60:00 [420] startapp e",
            "2026.03.01 10:00:61 [420] startapp f", "2026.03.01 10:00:60 [420] startapp g",
            "10:01:00 [420] stopapp g", "10:01:00 [420] stopapp a", "10:01:00 [420] stopserver"}}},
         {},
         {"alice,a,1,60,60,0,0,0,0,1,2026-03-01T10:00:00+00:00", "alice,g,1,0,0,0,0,0,0,1,2026-03-01T10:01:00+00:00"},
         2, "2026-03-01T10:01:00+00:00", 5, 0, 0},
        {"a clock stepped back during a run is flagged with 0 seconds",
         {{"brisande.log",
           {"10:00:00 [500] startserver pid=500 user=alice", "10:00:05 [500] startapp a",
            "09:59:00 [500] stopapp a", "09:59:30 [500] startapp a", "09:59:40 [500] stopapp a",
            "09:59:40 [500] stopserver"}}},
         {},
         {"alice,a,2,10,5,0,0,0,0,1,2026-03-01T10:00:05+00:00"},
         1, "2026-03-01T10:00:05+00:00", 0, 0, 1},
        {"a run spanning rotated files, gzip included",
         {{"brisande.log.3.gz", {"09:00:00 [600] startserver pid=600 user=alice", "09:00:00 [600] startapp a"}, true},
          {"brisande.log.2.gz", {"09:30:00 [600] startapp b"}, true},
          {"brisande.log.1", {"10:00:00 [600] stopapp a"}},
          {"brisande.log.unrelated", {"10:30:00 [600] stopapp b"}},
          {"brisande.log", {"11:00:00 [600] stopapp b (killed)", "11:00:00 [600] stopserver (killed)"}}},
         {"--rotated"},
         {"alice,a,1,3600,3600,0,0,0,0,1,2026-03-01T09:00:00+00:00", "alice,b,1,5400,5400,0,1,0,0,1,2026-03-01T09:30:00+00:00"},
         2, "2026-03-01T09:30:00+00:00", 0, 0, 0},
        {"pid 0 and one pid in two sessions at once are ambiguous",
         {{"brisande.log",
           {"10:00:00 [0] startapp early", "10:00:00 [0] startserver pid=0 user=(null)",
            "10:00:01 [700] startserver pid=700 user=alice", "10:00:02 [700] startapp a",
            "10:00:03 [700] startserver pid=700 user=bob", "10:00:04 [700] startapp b",
            "10:00:05 [700] stopapp a", "10:00:06 [700] stopserver", "10:00:07 [700] stopapp b (crash)",
            "10:00:07 [700] stopserver (crash)", "10:00:08 [700] startserver pid=700 user=carol",
            "10:00:09 [700] stopserver"}}},
         {"--by", "user"},
         {"carol,1,1,1,0,0,0,0,1,2026-03-01T10:00:08+00:00"},
         1, "2026-03-01T10:00:02+00:00", 0, 10, 0},
        {"a second session of the pid shown by its close lines",
         {{"brisande.log",
           {"10:00:01 [701] startserver pid=701 user=alice", "10:00:02 [701] startapp a",
            "10:00:03 [701] startserver pid=701 user=bob", "10:00:04 [701] startapp b",
            "10:00:05 [701] stopapp a (crash)", "10:00:05 [701] stopserver (crash)", "10:00:06 [701] stopapp b",
            "10:00:07 [701] stopserver"}}},
         {},
         {},
         1, "2026-03-01T10:00:02+00:00", 0, 8, 0},
        {"close lines with no start: the file begins mid-run",
         {{"brisande.log",
           {"10:00:00 [800] stopapp a (crash)", "10:00:00 [800] stopserver (crash)", "10:00:01 [801] startapp b",
            "10:00:02 [802] startserver pid=802 user=alice", "10:00:03 [802] stopapp zzz",
            "10:00:04 [802] stopserver"}}},
         {},
         {},
         0, nullptr, 4, 0, 0},
        {"runs still open at the end last up to the last time stamp",
         {{"brisande.log",
           {"10:00:00 [900] startserver pid=900 user=alice", "10:00:10 [900] startapp a",
            "10:00:20 [901] startserver pid=901 user=bob", "10:01:10 [901] stopserver"}}},
         {},
         {"alice,a,1,60,60,0,0,0,1,1,2026-03-01T10:00:10+00:00"},
         1, "2026-03-01T10:00:10+00:00", 0, 0, 0},
        {"--since and --until count runs that start inside",
         {{"brisande.log",
           {"09:00:00 [950] startserver pid=950 user=alice", "09:00:00 [950] startapp early",
            "10:00:00 [950] startapp inside", "10:30:00 [950] stopapp early", "10:59:59 [950] startapp inside",
            "11:00:00 [950] startapp late", "11:00:00 [950] stopapp late", "11:00:01 [950] stopapp inside",
            "11:00:02 [950] stopapp inside", "11:00:02 [950] stopserver", "!garbage without a stamp"}}},
         {"--since", "2026-03-01 10:00:00", "--until", "2026-03-01 11:00:00"},
         {"alice,early,0,1800,,0,0,0,0,1,2026-03-01T10:00:00+00:00", "alice,inside,2,3601,1802,0,0,0,0,2,2026-03-01T10:59:59+00:00"},
         2, "2026-03-01T10:00:00+00:00", 1, 0, 0},
        {"a window that opens while runs are going: they count from its start",
         {{"brisande.log",
           {"08:00:00 [1] startserver pid=1 user=alice", "08:00:00 [1] startapp excel",
            "08:10:00 [2] startserver pid=2 user=bob", "08:10:00 [2] startapp excel", "09:00:00 [1] stopapp excel",
            "09:00:00 [1] stopserver", "09:00:00 [2] stopapp excel", "09:00:00 [2] stopserver"}}},
         {"--by", "app", "--since", "2026-03-01 08:30:00"},
         {"excel,0,3600,,0,0,0,0,2,2026-03-01T08:30:00+00:00"},
         2, "2026-03-01T08:30:00+00:00", 0, 0, 0},
        {"the same per user: sessions, and no line inside the window",
         {{"brisande.log",
           {"08:00:00 [1] startserver pid=1 user=alice", "08:00:00 [1] startapp excel",
            "08:10:00 [2] startserver pid=2 user=bob", "08:10:00 [2] startapp excel", "09:00:00 [1] stopapp excel",
            "09:00:00 [1] stopserver", "09:00:00 [2] stopapp excel", "09:00:00 [2] stopserver"}}},
         {"--by", "user", "--since", "2026-03-01 08:30:00", "--until", "2026-03-01 08:45:00"},
         {"alice,0,900,,0,0,0,0,1,2026-03-01T08:30:00+00:00", "bob,0,900,,0,0,0,0,1,2026-03-01T08:30:00+00:00"},
         2, "2026-03-01T08:30:00+00:00", 0, 0, 0},
        {"a run open at --until counts up to it; one that ended at --since does not count",
         {{"brisande.log",
           {"08:00:00 [1] startserver pid=1 user=alice", "08:00:00 [1] startapp before",
            "08:30:00 [1] stopapp before", "08:40:00 [1] startapp across", "08:50:00 [1] startapp inside",
            "08:55:00 [1] stopapp inside", "09:30:00 [1] stopapp across", "09:30:00 [1] stopserver"}}},
         {"--since", "2026-03-01 08:30:00", "--until", "2026-03-01 09:00:00"},
         {"alice,across,1,1200,3000,0,0,0,0,1,2026-03-01T08:40:00+00:00", "alice,inside,1,300,300,0,0,0,0,1,2026-03-01T08:50:00+00:00"},
         2, "2026-03-01T08:50:00+00:00", 0, 0, 0},
        {"a run still open at the end of the log lasts up to the last stamp, cut at --until",
         {{"brisande.log",
           {"08:00:00 [1] startserver pid=1 user=alice", "08:00:00 [1] startapp a",
            "10:00:00 [2] startserver pid=2 user=bob", "10:00:00 [2] stopserver"}}},
         {"--since", "2026-03-01 09:00:00", "--until", "2026-03-01 09:30:00"},
         {"alice,a,0,1800,,0,0,0,0,1,2026-03-01T09:00:00+00:00"},
         1, "2026-03-01T09:00:00+00:00", 0, 0, 0},
        {"daylight saving ends: the repeated hour is read in order",
         {{"brisande.log",
           {"2026.10.25 02:30:00 [960] startserver pid=960 user=alice", "2026.10.25 02:30:00 [960] startapp a",
            "2026.10.25 02:59:59 [960] startapp b", "2026.10.25 02:10:00 [960] stopapp a",
            "2026.10.25 02:10:00 [960] stopapp b", "2026.10.25 02:10:00 [960] stopserver"}}},
         {},
         {"alice,a,1,2400,2400,0,0,0,0,1,2026-10-25T02:30:00+02:00", "alice,b,1,601,601,0,0,0,0,1,2026-10-25T02:59:59+02:00"},
         2, "2026-10-25T02:59:59+02:00", 0, 0, 0, "Europe/Berlin"},
        {"a bound in the repeated hour means its first occurrence: --since",
         {{"brisande.log", dst_bounds_log}},
         {"--since", "2026-10-25 02:20:00"},
         {"alice,early,0,4800,,0,0,0,0,1,2026-10-25T02:20:00+02:00", "alice,late,1,3000,3000,0,0,0,0,1,2026-10-25T02:50:00+02:00", "alice,mid,1,4200,4200,0,0,0,0,1,2026-10-25T02:30:00+02:00",
          "alice,winter,1,1800,1800,0,0,0,0,1,2026-10-25T02:10:00+01:00"},
         4, "2026-10-25T02:10:00+01:00", 0, 0, 0, "Europe/Berlin"},
        {"a bound in the repeated hour means its first occurrence: --until",
         {{"brisande.log", dst_bounds_log}},
         {"--until", "2026-10-25 02:20:00"},
         {"alice,early,1,600,5400,0,0,0,0,1,2026-10-25T02:10:00+02:00"},
         1, "2026-10-25T02:10:00+02:00", 0, 0, 0, "Europe/Berlin"},
        {"daylight saving begins: an hour is skipped",
         {{"brisande.log",
           {"2026.03.29 01:59:00 [961] startserver pid=961 user=alice", "2026.03.29 01:59:00 [961] startapp a",
            "2026.03.29 03:01:00 [961] stopapp a", "2026.03.29 03:01:00 [961] stopserver"}}},
         {},
         {"alice,a,1,120,120,0,0,0,0,1,2026-03-29T01:59:00+01:00"},
         1, "2026-03-29T01:59:00+01:00", 0, 0, 0, "Europe/Berlin"},
    };
    // Each case gets its own SCOPED_TRACE, so a failure names the rule being checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case keeps one case's files out of the next case's rotated set.
        temp_dir dir;
        // Ends up as the path of the last file in the case's list. That file is the only path
        // given on the command line.
        std::string last;
        for (auto& f : c.files) {
            // Plain text is written under the final name first. For gzip files it is overwritten
            // right below.
            last = dir.write(f.name, log_text(f.lines));
            if (f.gzip) {
                // A second plain copy under ".tmp" feeds gzip. The -n flag leaves the name and
                // time stamp out of the gzip header, and the copy is removed afterwards so only
                // the compressed file stays beside the others.
                std::string plain = dir.write(f.name + ".tmp", log_text(f.lines));
                // The shell command must succeed, or the case stops before running the tool on a
                // half-written set.
                ASSERT_EQ(system(("/bin/gzip -n -c '" + plain + "' > '" + last + "' && rm '" + plain + "'").c_str()), 0);
            }
        }
        // Options come first and the log path last. The format option is then put in front of both
        // copies, so the case's own options keep their order.
        std::vector<std::string> args = c.args;
        args.push_back(last);
        std::vector<std::string> csv_args = args, json_args = args;
        csv_args.insert(csv_args.begin(), {"--format", "csv"});
        json_args.insert(json_args.begin(), {"--format", "json"});

        // Runs with the case's time zone. A nonzero exit stops the case, and stderr is printed to
        // explain it.
        auto csv = run(csv_args, c.tz);
        ASSERT_EQ(csv.exit_code, 0) << csv.err;
        // No case is expected to print warnings; skipped, ambiguous and flagged lines show up only
        // as counts in the trailer.
        EXPECT_EQ(csv.err, "");
        std::vector<std::string> want = c.rows;
        // The header depends on the word after --by in the case's options, not in the full
        // argument list, which also holds --format and the path.
        auto by = std::find(c.args.begin(), c.args.end(), "--by");
        std::string keys = by == c.args.end() ? "user,app" : *(by + 1);
        // Only "user" and "app" have their own header; any other grouping, including the default
        // "user,app", gets the combined one.
        want.insert(want.begin(), keys == "user" ? by_user : keys == "app" ? by_app : by_user_app);
        // Compares the whole record list, header included, so row order, empty median fields and
        // the CRLF endings all count.
        EXPECT_EQ(csv_lines(csv.out), want);

        auto json = run(json_args, c.tz);
        ASSERT_EQ(json.exit_code, 0) << json.err;
        // Worked example for the per-user peaks case: {"apps": 2, "at":
        // "2026-03-01T09:05:00+00:00"}, "unparsed": 0, "ambiguous": 0, "flagged": 0} followed by a
        // line feed. The closing brace and line feed mean the trailer must end the output.
        std::string trailer = "\"peak\": {\"apps\": " + std::to_string(c.peak) + ", \"at\": " +
                              (c.peak_at ? "\"" + std::string(c.peak_at) + "\"" : "null") +
                              "}, \"unparsed\": " + std::to_string(c.unparsed) +
                              ", \"ambiguous\": " + std::to_string(c.ambiguous) +
                              ", \"flagged\": " + std::to_string(c.flagged) + "}\n";
        // Row peaks are printed as "peak": followed by a number, so the first "peak" followed by
        // an opening brace is the overall one in the trailer.
        size_t at = json.out.find("\"peak\": {");
        ASSERT_NE(at, std::string::npos) << json.out;
        // The expected trailer lists no holders, so the output from the peak on passes through
        // testrun::without_holders before the exact comparison.
        EXPECT_EQ(testrun::without_holders(json.out.substr(at)), trailer);
    }
}

// The times of consecutive windows add up to the time of their union, per
// group, with runs across both bounds, a run still open at the end and one
// that ended in a crash; and so do the runs that start in each.
TEST(Rules, ConsecutiveWindowsAddUp)
{
    // A log whose events fall on the window bounds chosen below. alice's session ends in a crash
    // at 10:05, bob's calc runs from 09:40 to 11:00, and carol's session is still open at the last
    // stamp, 11:15.
    temp_dir dir;
    std::string log = dir.write("brisande.log", log_text({
        "08:00:00 [1] startserver pid=1 user=alice", "08:00:00 [1] startapp word", "08:20:00 [1] startapp excel",
        "08:59:59 [2] startserver pid=2 user=bob", "09:00:00 [2] startapp word", "09:10:00 [1] stopapp excel",
        "09:40:00 [2] startapp calc", "10:05:00 [1] stopapp word (crash)", "10:05:00 [1] stopserver (crash)",
        "10:30:00 [3] startserver pid=3 user=carol", "10:30:00 [3] startapp word", "11:00:00 [2] stopapp calc",
        "11:15:00 [3] startapp excel"}));
    // CSV rows as group -> {runs, seconds}.
    auto totals = [&](const std::vector<std::string>& window) {
        // Grouped by user, so each row is one user's sessions, with runs and seconds in the second
        // and third columns.
        std::vector<std::string> args = {"--format", "csv", "--by", "user"};
        args.insert(args.end(), window.begin(), window.end());
        args.push_back(log);
        // A failed run is recorded but the lambda goes on, so the output is still parsed and
        // compared.
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Users with no row in a window are absent from the map, which keeps the sums below
        // limited to rows the tool printed.
        std::map<std::string, std::pair<long, long>> out;
        std::vector<std::string> lines = csv_lines(r.out);
        // Starts at 1 to skip the header.
        for (size_t i = 1; i < lines.size(); ++i) {
            std::string l = lines[i];
            // a, b and c are the first three comma positions. The user name is before a, runs are
            // between a and b, and seconds are between b and c; the later fields, which may be
            // empty, are never read.
            size_t a = l.find(','), b = l.find(',', a + 1), c = l.find(',', b + 1);
            out[l.substr(0, a)] = {std::stol(l.substr(a + 1, b - a - 1)), std::stol(l.substr(b + 1, c - b - 1))};
        }
        return out;
    };
    // The bounds sit on event stamps: bob's server start at 08:59:59, his word start at 09:00:00
    // and alice's crash at 10:05:00. Runs that start or end exactly on a bound therefore test both
    // sides of it.
    const char* bounds[] = {"2026-03-01 08:00:00", "2026-03-01 08:59:59", "2026-03-01 09:00:00",
                            "2026-03-01 10:05:00", "2026-03-01 10:40:00", "2026-03-01 12:00:00"};
    // Picks every two adjacent windows [i, j) and [j, j+1), with j+1 no further than the last
    // bound. With six bounds that gives 4 + 3 + 2 + 1 = 10 pairs, each needing three runs of the
    // tool.
    for (size_t i = 0; i + 2 < std::size(bounds); ++i) {
        for (size_t j = i + 1; j + 1 < std::size(bounds); ++j) {
            SCOPED_TRACE(std::string(bounds[i]) + " / " + bounds[j] + " / " + bounds[j + 1]);
            auto first = totals({"--since", bounds[i], "--until", bounds[j]});
            auto second = totals({"--since", bounds[j], "--until", bounds[j + 1]});
            auto both = totals({"--since", bounds[i], "--until", bounds[j + 1]});
            // operator[] creates a zero pair for a user found only in the second window, so the
            // addition starts from 0 for that user.
            std::map<std::string, std::pair<long, long>> sum = first;
            for (auto& [user, v] : second) {
                sum[user].first += v.first;
                sum[user].second += v.second;
            }
            // The map comparison also needs the same set of users. A user who has a row in one
            // window but none in the union fails the check, as does the reverse.
            EXPECT_EQ(sum, both);
        }
    }
    // Unbounded on either side: the whole log.
    auto all = totals({});
    // Splits the unbounded report at 10:00, while alice's session is still running, so her seconds
    // must divide across the split with none lost.
    auto before = totals({"--until", "2026-03-01 10:00:00"}), after = totals({"--since", "2026-03-01 10:00:00"});
    for (auto& [user, v] : after) {
        before[user].first += v.first;
        before[user].second += v.second;
    }
    EXPECT_EQ(before, all);
    // alice's one session lasts from 08:00:00 to the crash at 10:05:00, which is 2 h 5 min or 7500
    // seconds, counted as one run.
    EXPECT_EQ(all.at("alice"), std::make_pair(1L, 7500L));
}

} // namespace
