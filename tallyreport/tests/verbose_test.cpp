// tallyreport tests: -v names each unparsed line, ambiguous line and lost
// run on standard error, as many as the report counts (at most 100 of each,
// then how many more), in the log's order, with its host, file and line;
// a repeated "startserver" is named as a likely resend; the report on
// standard output is the same with -v and without.
#include <gtest/gtest.h>

#include "run_tool.h"

#include <sys/stat.h>

#include <string>
#include <vector>

using testrun::run;
using testrun::temp_dir;

namespace {

// "HH:MM:SS rest" gets the day 2026.03.01 in front; other lines stand as they are.
std::string log_text(const std::vector<std::string>& lines)
{
    std::string text;
    // The size check comes first, so short lines such as "junk" are never indexed past their end.
    // The checks at l[2], l[5] and l[8] pick out a leading "HH:MM:SS " only. A line that already
    // starts with a day has a digit at l[2], so it stays as written.
    for (auto& l : lines)
        text += (l.size() > 8 && l[2] == ':' && l[5] == ':' && l[8] == ' ' ? "2026.03.01 " + l : l) + "\n";
    return text;
}

// Every occurrence of from replaced by to.
std::string replaced(std::string s, const std::string& from, const std::string& to)
{
    // The search resumes after the text just put in, so a to that contains from never loops
    // forever. Replacing "a" with "aa" in "ab" gives "aab" and stops.
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// The number after key in the report's JSON.
uint64_t json_count(const std::string& json, const std::string& key)
{
    // rfind takes the key's last occurrence. The offset key.size() + 4 skips the two quotes, the
    // colon and the space: for "unparsed" the pattern is 12 characters. A missing key gives
    // UINT64_MAX, so a count compared with it fails instead of passing as zero.
    size_t at = json.rfind("\"" + key + "\": ");
    return at == std::string::npos ? UINT64_MAX : std::stoull(json.substr(at + key.size() + 4));
}

// How many of a kind -v names, and how many more it says there are.
uint64_t named_count(const std::string& err, const std::string& kind, const std::string& kinds)
{
    uint64_t n = 0;
    // A named problem holds ": kind" once. Variants such as "unparsed line (no line feed at the
    // end)" and "lost run, displaced by" still match, because the kind is their prefix.
    for (size_t at = 0; (at = err.find(": " + kind, at)) != std::string::npos; ++at)
        ++n;
    // The summary line uses the plural kind, as in "50 more unparsed lines". A singular summary is
    // looked for only as a whole line ending in a line feed.
    size_t more = err.find(" more " + kinds);
    if (more == std::string::npos)
        more = err.find(" more " + kind + "\n");
    if (more != std::string::npos) {
        // The number sits between the summary line's "tallyreport: " (13 characters) and " more".
        // For "tallyreport: 50 more unparsed lines" that is "50", so n grows by 50.
        size_t start = err.rfind("tallyreport: ", more) + 13;
        n += std::stoull(err.substr(start, more - start));
    }
    return n;
}

// The report is the same with -v, in every format; -v names as many
// problems as the report counts.
void expect_same_report(const std::vector<std::string>& args, const std::string& tz = "UTC")
{
    // Each format runs once without -v and once with it. Standard output and the exit code must
    // match, so -v may only add to standard error.
    for (const char* format : {"table", "csv", "json"}) {
        std::vector<std::string> plain = {"-f", format}, verbose = {"-v", "-f", format};
        plain.insert(plain.end(), args.begin(), args.end());
        verbose.insert(verbose.end(), args.begin(), args.end());
        auto a = run(plain, tz), b = run(verbose, tz);
        EXPECT_EQ(a.exit_code, b.exit_code) << format;
        EXPECT_EQ(a.out, b.out) << format;
    }
    // --by user splits the JSON into rows. Each row carries its own "lost", so those values are
    // summed, while the unparsed and ambiguous totals are read once with json_count.
    std::vector<std::string> json = {"-v", "-f", "json", "--by", "user"};
    json.insert(json.end(), args.begin(), args.end());
    auto r = run(json, tz);
    EXPECT_EQ(named_count(r.err, "unparsed line", "unparsed lines"), json_count(r.out, "unparsed"));
    EXPECT_EQ(named_count(r.err, "ambiguous line", "ambiguous lines"), json_count(r.out, "ambiguous"));
    uint64_t lost = 0;
    for (size_t at = 0; (at = r.out.find("\"lost\": ", at)) != std::string::npos; ++at)
        lost += std::stoull(r.out.substr(at + 8));
    EXPECT_EQ(named_count(r.err, "lost run", "lost runs"), lost);
}

TEST(Verbose, EachProblemNamed)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> args;
        std::string err; // LOG stands for the log's path
    };
    const Case cases[] = {
        {"lines that are not tallyd's, and lines that fit no run",
         {"garbage", "10:00:00 [4] stopapp orphan", "10:00:01 [5] startserver pid=5 user=al",
          "10:00:02 [5] stopapp never started", "10:00:03 [5] stopserver", "10:00:04 [5] startapp after the end",
          "2026.02.30 10:00:00 [5] startapp no such day"},
         {},
         "tallyreport: LOG:1: unparsed line: garbage\n"
         "tallyreport: LOG:2: unparsed line: 2026.03.01 10:00:00 [4] stopapp orphan\n"
         "tallyreport: LOG:4: unparsed line: 2026.03.01 10:00:02 [5] stopapp never started\n"
         "tallyreport: LOG:6: unparsed line: 2026.03.01 10:00:04 [5] startapp after the end\n"
         "tallyreport: LOG:7: unparsed line: 2026.02.30 10:00:00 [5] startapp no such day\n"},
        {"a held close line that turns out to be a client's with no start",
         {"10:00:00 [6] startserver pid=6 user=al", "10:00:01 [6] startapp a", "10:00:02 [6] stopapp b (x)",
          "10:00:03 [6] stopapp a", "10:00:04 [6] stopserver"},
         {},
         "tallyreport: LOG:3: unparsed line: 2026.03.01 10:00:02 [6] stopapp b (x)\n"},
        {"pid 0, and a pid found ambiguous names its earlier lines",
         {"10:00:00 [0] startapp before the start", "10:00:01 [7] startserver pid=7 user=al",
          "10:00:02 [7] startapp a", "10:00:03 [7] startserver pid=7 user=bo", "10:00:04 [7] startapp b",
          "10:00:05 [7] stopapp a", "10:00:06 [7] stopserver", "10:00:07 [7] stopserver"},
         {},
         "tallyreport: LOG:1: ambiguous line: 2026.03.01 10:00:00 [0] startapp before the start\n"
         "tallyreport: LOG:2: ambiguous line: 2026.03.01 10:00:01 [7] startserver pid=7 user=al\n"
         "tallyreport: LOG:3: ambiguous line: 2026.03.01 10:00:02 [7] startapp a\n"
         "tallyreport: LOG:4: ambiguous line: 2026.03.01 10:00:03 [7] startserver pid=7 user=bo\n"
         "tallyreport: LOG:5: ambiguous line: 2026.03.01 10:00:04 [7] startapp b\n"
         "tallyreport: LOG:6: ambiguous line: 2026.03.01 10:00:05 [7] stopapp a\n"
         "tallyreport: LOG:7: ambiguous line: 2026.03.01 10:00:06 [7] stopserver\n"
         "tallyreport: LOG:8: ambiguous line: 2026.03.01 10:00:07 [7] stopserver\n"},
        {"a lost run, displaced by a new session",
         {"10:00:00 [8] startserver pid=8 user=al", "10:00:01 [8] startapp a", "10:30:00 [8] startserver pid=8 user=al",
          "10:30:05 [8] stopserver"},
         {},
         "tallyreport: LOG:1: lost run, displaced by the startserver at LOG:3: "
         "2026.03.01 10:00:00 [8] startserver pid=8 user=al\n"},
        // RELP sends a whole block again after a reconnection: the repeated
        // start line is not the line just before the one that displaces it.
        {"a block sent again: the repeated start line is a likely resend",
         {"10:00:00 [9] startserver pid=9 user=al", "10:00:01 [9] startapp a", "10:00:02 [9] startapp b",
          "10:00:00 [9] startserver pid=9 user=al", "10:00:01 [9] startapp a", "10:00:02 [9] startapp b",
          "10:10:00 [9] stopapp b", "10:10:00 [9] stopapp a", "10:10:01 [9] stopserver"},
         {},
         "tallyreport: LOG:1: lost run, likely a resend: the startserver at LOG:4 repeats its stamp, pid and user: "
         "2026.03.01 10:00:00 [9] startserver pid=9 user=al\n"},
        {"the same pid and stamp for another user is no resend",
         {"10:00:00 [10] startserver pid=10 user=al", "10:00:00 [10] startserver pid=10 user=bo",
          "10:00:05 [10] stopserver"},
         {},
         "tallyreport: LOG:1: lost run, displaced by the startserver at LOG:2: "
         "2026.03.01 10:00:00 [10] startserver pid=10 user=al\n"},
        {"the kinds in turn, each in the log's order",
         {"10:00:00 [11] startserver pid=11 user=al", "junk one", "10:00:02 [0] stopserver",
          "10:00:03 [11] startserver pid=11 user=bo", "junk two", "10:00:05 [11] stopserver"},
         {},
         "tallyreport: LOG:2: unparsed line: junk one\n"
         "tallyreport: LOG:5: unparsed line: junk two\n"
         "tallyreport: LOG:3: ambiguous line: 2026.03.01 10:00:02 [0] stopserver\n"
         "tallyreport: LOG:1: lost run, displaced by the startserver at LOG:4: "
         "2026.03.01 10:00:00 [11] startserver pid=11 user=al\n"},
        {"outside the window, as the report counts: lines by their stamps, lost runs by their start",
         {"09:00:00 [12] startserver pid=12 user=al", "09:00:01 [13] stopapp early", "10:00:00 [12] startserver pid=12 user=bo",
          "10:00:01 [13] stopapp inside", "no stamp", "11:00:00 [13] stopapp late", "11:00:01 [12] stopserver"},
         {"--since", "2026-03-01 10:00", "--until", "2026-03-01 11:00"},
         "tallyreport: LOG:4: unparsed line: 2026.03.01 10:00:01 [13] stopapp inside\n"
         "tallyreport: LOG:5: unparsed line: no stamp\n"},
        {"names escaped as the table escapes them",
         {"10:00:00 [14] stopapp \x1b[2Jclear\tand\xff\xfe", std::string("nul\0byte", 8)},
         {},
         "tallyreport: LOG:1: unparsed line: 2026.03.01 10:00:00 [14] stopapp #x1B[2Jclear#x09and#xFF#xFE\n"
         "tallyreport: LOG:2: unparsed line: nul#x00byte\n"},
    };
    // Each case gets a fresh directory, so it reads only its own log. The case's own arguments
    // come after -v and before the log's path.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string log = dir.write("brisande.log", log_text(c.lines));
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-v");
        args.push_back(log);
        auto r = run(args);
        // Problems in the log are reported, not fatal: the run must still exit with 0, and its
        // standard error is shown if it doesn't.
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The temporary path differs from run to run, so it is turned into LOG before comparing
        // with the case's text.
        EXPECT_EQ(replaced(r.err, log, "LOG"), c.err);
        std::vector<std::string> same = c.args;
        same.push_back(log);
        // The arguments go without -v, because expect_same_report adds -v itself for the runs that
        // need it.
        expect_same_report(same);
    }
}

// A line cut off at the end of the input, and one too long to keep.
TEST(Verbose, LinesNotWhole)
{
    temp_dir dir;
    std::string text = log_text({"10:00:00 [1] startserver pid=1 user=al"}) + std::string(2 << 20, 'x') + "\n" +
                       log_text({"10:00:01 [1] stopserver"}) + "2026.03.01 10:00:02 [2] startserver pid=2 user=to";
    std::string log = dir.write("brisande.log", text);
    auto r = run({"-v", log});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(replaced(r.err, log, "LOG"),
              "tallyreport: LOG:2: unparsed line (1 MiB or more; its first 100 bytes): " + std::string(100, 'x') +
                  "\n"
                  "tallyreport: LOG:4: unparsed line (no line feed at the end): "
                  "2026.03.01 10:00:02 [2] startserver pid=2 user=to\n");
    expect_same_report({log});
}

// At most 100 of each kind, the first in the log's order, then how many
// more; lines of a pid found ambiguous late take their place in that order.
TEST(Verbose, AtMostAHundredOfEachKind)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 150; ++i)
        lines.push_back("junk " + std::to_string(i));
    lines.push_back("10:00:00 [20] startserver pid=20 user=al");
    for (int i = 0; i < 120; ++i)
        lines.push_back("10:00:01 [20] startapp a" + std::to_string(i));
    lines.push_back("10:00:02 [20] startserver pid=20 user=bo");
    lines.push_back("10:00:03 [20] stopapp a0"); // a session alive that was taken for lost: ambiguous
    for (int i = 0; i < 130; ++i) {
        std::string pid = std::to_string(100 + i);
        lines.push_back("10:01:00 [" + pid + "] startserver pid=" + pid + " user=u");
        // The second line is the same in stamp, pid and user, so the first start's run is lost as
        // a likely resend. That gives 130 lost runs, one for each pair.
        lines.push_back("10:01:00 [" + pid + "] startserver pid=" + pid + " user=u");
    }
    temp_dir dir;
    std::string log = dir.write("brisande.log", log_text(lines));
    auto r = run({"-v", log});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> err;
    // Standard error is split at line feeds, and each piece has the log's path turned into LOG.
    // Text after the last line feed would be dropped, so the tool must end every line with one.
    for (size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
        err.push_back(replaced(r.err.substr(at, nl - at), log, "LOG"));
    // 303 lines are three kinds of 100 named problems each, plus one "more" line for each kind.
    ASSERT_EQ(err.size(), 303u) << r.err;
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(err[static_cast<size_t>(i)],
                  "tallyreport: LOG:" + std::to_string(i + 1) + ": unparsed line: junk " + std::to_string(i));
    EXPECT_EQ(err[100], "tallyreport: 50 more unparsed lines");
    EXPECT_EQ(err[101], "tallyreport: LOG:151: ambiguous line: 2026.03.01 10:00:00 [20] startserver pid=20 user=al");
    EXPECT_EQ(err[200], "tallyreport: LOG:250: ambiguous line: 2026.03.01 10:00:01 [20] startapp a98");
    EXPECT_EQ(err[201], "tallyreport: 23 more ambiguous lines"); // 122 lines of al's, 1 + 1 of bo's
    EXPECT_EQ(err[202], "tallyreport: LOG:274: lost run, likely a resend: the startserver at LOG:275 repeats its "
                        "stamp, pid and user: 2026.03.01 10:01:00 [100] startserver pid=100 user=u");
    EXPECT_EQ(err[302], "tallyreport: 30 more lost runs");
    expect_same_report({log});
}

// With --hosts: each problem with its host, the hosts in order whichever
// thread read them, each host's files oldest first.
TEST(Verbose, HostsAndRotatedCopies)
{
    temp_dir dir;
    std::string root = dir / "store";
    // The hosts are made out of order, and one name holds an escape byte. The expected output
    // names them sorted, with that byte written as #x1B, as the table escapes it.
    const char* hosts[] = {"pc-03", "pc-01", "pc-02\x1b"};
    for (const char* h : hosts) {
        // The rotated ".1" copy is the older one, so its junk line is expected before the current
        // file's lines for the same host.
        dir.write(std::string("store/") + h + "/brisande.log.1",
                  log_text({"junk in the older copy", "10:00:00 [5] startserver pid=5 user=al"}));
        dir.write(std::string("store/") + h + "/brisande.log",
                  log_text({"10:00:01 [0] startapp x", "10:00:02 [5] stopserver"}));
    }
    auto r = run({"-v", "-r", "--hosts", root});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Each kind comes out in turn over all hosts: first every host's unparsed line, then every
    // host's ambiguous one.
    std::string want;
    for (const char* h : {"pc-01", "pc-02#x1B", "pc-03"})
        want += std::string("tallyreport: ") + h + ": ROOT/" + h + "/brisande.log.1:1: unparsed line: junk in the older copy\n";
    for (const char* h : {"pc-01", "pc-02#x1B", "pc-03"})
        want += std::string("tallyreport: ") + h + ": ROOT/" + h +
                "/brisande.log:1: ambiguous line: 2026.03.01 10:00:01 [0] startapp x\n";
    EXPECT_EQ(replaced(r.err, root, "ROOT"), want);
    expect_same_report({"-r", "--hosts", root});
}

} // namespace
