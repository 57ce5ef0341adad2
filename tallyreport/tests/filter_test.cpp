// tallyreport tests: --only-user, --only-app and --only-host on the real
// binary: only the runs they let in are counted, in the rows, the peaks, the
// intervals, a store and the page; and how the options are spelt.
#include <gtest/gtest.h>

#include "run_tool.h"
#include "three_hosts.h"

#include <sys/stat.h>

#include <string>
#include <vector>

using testrun::run;
using testrun::temp_dir;
using three_hosts::host_a;
using three_hosts::host_b;
using three_hosts::host_c;

namespace {

// Returns the CSV lines after the header, each without its "\r\n". A CSV with no "\r\n" at all
// gives no rows, and text after the last "\r\n" is dropped.
std::vector<std::string> rows_of(const std::string& csv)
{
    std::vector<std::string> rows;
    size_t start = csv.find("\r\n"); // after the header
    // at is the next "\r\n" after the one at start. The row is the text between them, and start
    // then moves to at.
    for (size_t at; start != std::string::npos && (at = csv.find("\r\n", start + 2)) != std::string::npos; start = at)
        rows.push_back(csv.substr(start + 2, at - start - 2));
    return rows;
}

// Returns the first line beginning "peak: " that follows a newline, without its own newline, or ""
// when there is none.
std::string peak_line(const std::string& table)
{
    size_t at = table.find("\npeak: ");
    return at == std::string::npos ? "" : table.substr(at + 1, table.find('\n', at + 1) - at - 1);
}

// alice's word and excel, then bob's excel and word: four at once from 10:00:07.
const char two_users[] = "2026.03.01 10:00:00 [100] startserver pid=100 user=alice\n"
                         "2026.03.01 10:00:01 [100] startapp word\n"
                         "2026.03.01 10:00:02 [100] startapp excel\n"
                         "2026.03.01 10:00:05 [200] startserver pid=200 user=bob\n"
                         "2026.03.01 10:00:06 [200] startapp excel\n"
                         "2026.03.01 10:00:07 [200] startapp word\n"
                         "2026.03.01 10:00:09 [100] stopapp word\n"
                         "2026.03.01 10:00:10 [100] stopapp excel (crash)\n"
                         "2026.03.01 10:00:10 [100] stopserver (crash)\n"
                         "2026.03.01 10:00:20 [200] stopapp word\n"
                         "2026.03.01 10:00:21 [200] stopapp excel\n"
                         "2026.03.01 10:00:21 [200] stopserver\n";

// carol's "stopapp excel (crash)" waits for her stopserver to tell whether it
// is a close line, while dave's word runs: dave's word is the one
// application running then, whether carol or her excel is left out.
const char held_stop[] = "2026.03.01 10:01:00 [300] startserver pid=300 user=carol\n"
                         "2026.03.01 10:01:01 [300] startapp excel\n"
                         "2026.03.01 10:01:05 [300] stopapp excel (crash)\n"
                         "2026.03.01 10:01:06 [400] startserver pid=400 user=dave\n"
                         "2026.03.01 10:01:07 [400] startapp word\n"
                         "2026.03.01 10:01:08 [400] stopapp word\n"
                         "2026.03.01 10:01:08 [400] stopserver\n"
                         "2026.03.01 10:01:09 [300] stopserver (crash)\n";

TEST(Filter, OneLog)
{
    struct Case {
        const char* name;
        const char* log;
        std::vector<std::string> args;
        std::vector<std::string> rows; // CSV, after the header
        std::string peak;              // the table's peak line
    };
    // In the first case, alice's word runs from 10:00:01 to 10:00:09 (8 s) and her excel from
    // 10:00:02 to its crash line at 10:00:10 (8 s). With bob filtered out, the peak is her two
    // applications at 10:00:02. In the window case both of bob's runs began before 10:00:08, so
    // runs is empty or 0 and seconds count from 10:00:08: 13 s for excel and 12 s for word.
    // "Alice" finds nothing, because names are matched case for case.
    const Case cases[] = {
        {"one user", two_users, {"--only-user", "alice"},
         {"alice,excel,1,8,8,1,0,0,0,1,2026-03-01T10:00:02+00:00",
          "alice,word,1,8,8,0,0,0,0,1,2026-03-01T10:00:01+00:00"},
         "peak: 2 applications running at once, at 2026.03.01 10:00:02"},
        {"one application, per application", two_users, {"--only-app", "excel", "-b", "app"},
         {"excel,2,23,11,1,0,0,0,2,2026-03-01T10:00:06+00:00"},
         "peak: 2 applications running at once, at 2026.03.01 10:00:06"},
        {"repeated, and of two kinds: both must match", two_users,
         {"--only-app", "excel", "--only-app", "word", "--only-user", "bob"},
         {"bob,excel,1,15,15,0,0,0,0,1,2026-03-01T10:00:06+00:00",
          "bob,word,1,13,13,0,0,0,0,1,2026-03-01T10:00:07+00:00"},
         "peak: 2 applications running at once, at 2026.03.01 10:00:07"},
        {"sessions of one user", two_users, {"-b", "user", "--only-user", "bob"},
         {"bob,1,16,16,0,0,0,0,1,2026-03-01T10:00:05+00:00"},
         "peak: 2 applications running at once, at 2026.03.01 10:00:07"},
        {"by day", two_users, {"--every", "day", "-b", "app", "--only-app", "word"},
         {"2026-03-01T00:00:00+00:00,0,word,2,21,2,2026-03-01T10:00:07+00:00"},
         "peak: 2 applications running at once, at 2026.03.01 10:00:07"},
        {"a window that opens while the runs let in are going", two_users,
         {"-s", "2026-03-01 10:00:08", "-b", "app", "--only-user", "bob"},
         {"excel,0,13,,0,0,0,0,1,2026-03-01T10:00:08+00:00", "word,0,12,,0,0,0,0,1,2026-03-01T10:00:08+00:00"},
         "peak: 2 applications running at once, at 2026.03.01 10:00:08"},
        {"a name that matches nothing", two_users, {"--only-user", "Alice"}, {}, "peak: no application ran"},
        {"a held stop line of a user left out", held_stop, {"--only-user", "dave"},
         {"dave,word,1,1,1,0,0,0,0,1,2026-03-01T10:01:07+00:00"},
         "peak: 1 application running at once, at 2026.03.01 10:01:07"},
        {"a held stop line of an application left out", held_stop, {"--only-app", "word"},
         {"dave,word,1,1,1,0,0,0,0,1,2026-03-01T10:01:07+00:00"},
         "peak: 1 application running at once, at 2026.03.01 10:01:07"},
    };
    // One directory serves all cases. Each case rewrites brisande.log at the same path before
    // running.
    temp_dir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log = dir.write("brisande.log", c.log);
        std::vector<std::string> args = c.args;
        args.push_back(log);
        auto table = run(args);
        // The same arguments are run twice, once as a table (for the peak line) and once as CSV
        // (for the rows).
        args.insert(args.begin(), {"-f", "csv"});
        auto csv = run(args);
        ASSERT_EQ(csv.exit_code, 0) << csv.err;
        ASSERT_EQ(table.exit_code, 0) << table.err;
        EXPECT_EQ(rows_of(csv.out), c.rows);
        EXPECT_EQ(peak_line(testrun::without_holders(table.out)), c.peak);
    }
}

// dir is declared before root and so is built first, which root's initializer needs. The mkdir
// results are not checked, so calling log twice for the same host just rewrites its file.
struct store {
    temp_dir dir;
    std::string root = dir / "store";
    store() { mkdir(root.c_str(), 0755); }
    void log(const std::string& host, const std::string& text)
    {
        mkdir((root + "/" + host).c_str(), 0755);
        dir.write("store/" + host + "/brisande.log", text);
    }
};

TEST(Filter, Store)
{
    store s;
    s.log("a", host_a);
    s.log("b", host_b);
    s.log("c", host_c);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> rows;
        std::string peak;
        std::string err;
        int status;
    };
    // In the last case the unknown host is reported on stderr with exit status 1, while host b's
    // report is still written.
    const Case cases[] = {
        {"two hosts", {"--only-host", "a", "--only-host", "c", "-b", "host"},
         {"a,1,5,5,0,0,0,0,1,2026-03-01T10:00:00+00:00", "c,1,6,6,0,0,0,0,1,2026-03-01T10:00:01+00:00"},
         "peak: 2 applications running at once, at 2026.03.01 10:00:01", "", 0},
        {"a user across hosts", {"--only-user", "alice", "-b", "app"},
         {"word,2,10,5,0,0,0,0,2,2026-03-01T10:00:01+00:00"},
         "peak: 2 applications running at once, at 2026.03.01 10:00:01", "", 0},
        {"a host and an application, by hour", {"--only-host", "b", "--only-app", "excel", "-b", "host,app", "-e", "hour"},
         {"2026-03-01T10:00:00+00:00,0,b,excel,1,5,1,2026-03-01T10:00:05+00:00"},
         "peak: 1 application running at once, at 2026.03.01 10:00:05", "", 0},
        {"a host the store lacks is said; the rest is reported", {"--only-host", "zz", "--only-host", "b", "-b", "host"},
         {"b,1,10,10,1,0,0,0,1,2026-03-01T10:00:00+00:00"},
         "peak: 2 applications running at once, at 2026.03.01 10:00:05",
         "tallyreport: " + s.root + "/zz: no such host in the store\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // Every case reads the store, and the format option is added in front for the CSV run.
        args.insert(args.begin(), {"--hosts", s.root});
        auto table = run(args);
        args.insert(args.begin(), {"-f", "csv"});
        auto csv = run(args);
        // Status and stderr are checked on the CSV run only.
        EXPECT_EQ(csv.exit_code, c.status);
        EXPECT_EQ(csv.err, c.err);
        EXPECT_EQ(rows_of(csv.out), c.rows);
        EXPECT_EQ(peak_line(testrun::without_holders(table.out)), c.peak);
    }
}

// --host stays the abbreviation of --hosts it always was; --only, which
// would fit each filter, is refused; a filter that cannot apply is a usage
// error, not an empty report.
TEST(Filter, Spelling)
{
    store s;
    s.log("a", host_a);
    s.log("b", host_b);
    // Both spellings must give the same CSV: the three rows from hosts a and b.
    auto hosts = run({"--hosts", s.root, "-f", "csv"});
    auto host = run({"--host", s.root, "-f", "csv"});
    ASSERT_EQ(hosts.exit_code, 0) << hosts.err;
    EXPECT_EQ(host.exit_code, 0) << host.err;
    EXPECT_EQ(host.out, hosts.out);
    EXPECT_EQ(rows_of(host.out).size(), 3u);

    temp_dir dir;
    std::string log = dir.write("brisande.log", two_users);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
    // Each of these must end with exit status 2, print nothing to stdout, and write the given text
    // somewhere in stderr.
    const Case cases[] = {
        {"--only fits three options", {"--only", "alice", log}, "'--only' is ambiguous"},
        {"--only-host without a store", {"--only-host", "a", log}, "--only-host picks hosts of a store; it needs --hosts\n"},
        {"sessions are no application's", {"-b", "user", "--only-app", "word", log},
         "--only-app counts application runs; --by user counts sessions (try --by user,app)\n"},
        {"a filter needs its name", {log, "--only-user"}, "requires an argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// The page leaves out, to the last name, what the filter leaves out.
TEST(Filter, Page)
{
    temp_dir dir;
    std::string log = dir.write("brisande.log", two_users);
    // With only word let in, "excel" must not appear anywhere in the HTML page.
    auto page = run({"-f", "html", "--only-app", "word", log});
    ASSERT_EQ(page.exit_code, 0) << page.err;
    EXPECT_NE(page.out.find("word"), std::string::npos);
    EXPECT_EQ(page.out.find("excel"), std::string::npos);
    // The unfiltered page does contain "excel", so its absence in the filtered page comes from the
    // filter.
    auto all = run({"-f", "html", log});
    EXPECT_NE(all.out.find("excel"), std::string::npos);
}

} // namespace
