// tallyreport tests: --runs on the real binary: one row per application run
// (per session with --by user), in order of start, with how it ended, in
// the table, CSV and JSON; a window keeps the runs that overlap it; a store
// names each run's host.
#include <gtest/gtest.h>

#include "run_tool.h"

#include <sys/stat.h>

#include <string>
#include <vector>

using testrun::run;
using testrun::temp_dir;

namespace {

// Every way a run ends: stopped, killed, crashed, lost (its pid started
// again), and still open at the end.
const char endings[] = "2026.03.02 08:00:00 [1] startserver pid=1 user=alice\n"
                       "2026.03.02 08:00:05 [1] startapp excel\n"
                       "2026.03.02 08:10:00 [2] startserver pid=2 user=bob\n"
                       "2026.03.02 08:10:00 [2] startapp word\n"
                       "2026.03.02 08:20:00 [1] stopapp excel\n"
                       "2026.03.02 08:30:00 [2] stopapp word (killed)\n"
                       "2026.03.02 08:30:00 [2] stopserver (killed)\n"
                       "2026.03.02 08:40:00 [1] startapp =calc\n"
                       "2026.03.02 08:50:00 [1] stopapp =calc (crash)\n"
                       "2026.03.02 08:50:00 [1] stopserver (crash)\n"
                       "2026.03.02 09:00:00 [3] startserver pid=3 user=carol\n"
                       "2026.03.02 09:00:00 [3] startapp paint\n"
                       "2026.03.02 09:05:00 [3] startserver pid=3 user=carol\n"
                       "2026.03.02 09:06:00 [3] startapp \x1b[2Jnotes\n"
                       "2026.03.02 10:00:00 [4] startserver pid=4 user=dave\n";

TEST(Runs, EachFormat)
{
    // Each run gets a fresh temporary directory, and the log is written under it under the name
    // the other tests use.
    temp_dir dir;
    std::string log = dir.write("brisande.log", endings);
    // With no zone given, run uses UTC, so every CSV and JSON stamp below carries +00:00.
    auto table = run({"--runs", log});
    // ASSERT rather than EXPECT, so a failed run stops here and shows its stderr instead of a long
    // mismatch of outputs.
    ASSERT_EQ(table.exit_code, 0) << table.err;
    // Rows come in order of start, so bob's word at 08:10 precedes alice's calc. LENGTH is end
    // minus start, e.g. 08:00:05 to 08:20:00 gives 1195 seconds, 0:19:55. carol's paint is lost
    // when pid 3 starts again, so it has no end. Her notes run is still open and ends at the log's
    // last stamp, 10:00:00, giving 3240 seconds. The escape byte prints as #x1B. dave's session
    // has no application, so it has no row.
    EXPECT_EQ(table.out,
              "USER   APPLICATION   PID                START                  END   LENGTH  ENDED\n"
              "alice  excel           1  2026.03.02 08:00:05  2026.03.02 08:20:00  0:19:55  stopped\n"
              "bob    word            2  2026.03.02 08:10:00  2026.03.02 08:30:00  0:20:00  killed\n"
              "alice  =calc           1  2026.03.02 08:40:00  2026.03.02 08:50:00  0:10:00  crashed\n"
              "carol  paint           3  2026.03.02 09:00:00                    -        -  lost\n"
              "carol  #x1B[2Jnotes    3  2026.03.02 09:06:00  2026.03.02 10:00:00  0:54:00  open\n"
              "\n"
              "unparsed lines: 0, ambiguous lines: 0, flagged runs: 0\n");
    // CSV rows end in CRLF. A leading '=' gets an apostrophe, while the escape byte passes through
    // raw and a lost run leaves end and seconds empty.
    auto csv = run({"--runs", "-f", "csv", log});
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    EXPECT_EQ(csv.out, "user,app,pid,start,end,seconds,ended\r\n"
                       "alice,excel,1,2026-03-02T08:00:05+00:00,2026-03-02T08:20:00+00:00,1195,stopped\r\n"
                       "bob,word,2,2026-03-02T08:10:00+00:00,2026-03-02T08:30:00+00:00,1200,killed\r\n"
                       "alice,'=calc,1,2026-03-02T08:40:00+00:00,2026-03-02T08:50:00+00:00,600,crashed\r\n"
                       "carol,paint,3,2026-03-02T09:00:00+00:00,,,lost\r\n"
                       "carol,\x1b[2Jnotes,3,2026-03-02T09:06:00+00:00,2026-03-02T10:00:00+00:00,3240,open\r\n");
    auto json = run({"--runs", "-f", "json", log});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out,
              "{\"runs\": [\n"
              "{\"user\": \"alice\", \"app\": \"excel\", \"pid\": 1, \"start\": \"2026-03-02T08:00:05+00:00\", \"end\": "
              "\"2026-03-02T08:20:00+00:00\", \"seconds\": 1195, \"ended\": \"stopped\"},\n"
              "{\"user\": \"bob\", \"app\": \"word\", \"pid\": 2, \"start\": \"2026-03-02T08:10:00+00:00\", \"end\": "
              "\"2026-03-02T08:30:00+00:00\", \"seconds\": 1200, \"ended\": \"killed\"},\n"
              "{\"user\": \"alice\", \"app\": \"=calc\", \"pid\": 1, \"start\": \"2026-03-02T08:40:00+00:00\", \"end\": "
              "\"2026-03-02T08:50:00+00:00\", \"seconds\": 600, \"ended\": \"crashed\"},\n"
              "{\"user\": \"carol\", \"app\": \"paint\", \"pid\": 3, \"start\": \"2026-03-02T09:00:00+00:00\", \"end\": null, "
              "\"seconds\": null, \"ended\": \"lost\"},\n"
              "{\"user\": \"carol\", \"app\": \"\\u001b[2Jnotes\", \"pid\": 3, \"start\": \"2026-03-02T09:06:00+00:00\", "
              "\"end\": \"2026-03-02T10:00:00+00:00\", \"seconds\": 3240, \"ended\": \"open\"}\n"
              "],\n"
              "\"unparsed\": 0, \"ambiguous\": 0, \"flagged\": 0}\n");
}

// Sessions per user, and a window: the runs that overlap it, whenever they
// began (one that ends as the window opens does not).
TEST(Runs, SessionsAndWindows)
{
    // Both cases read the same endings log as EachFormat.
    temp_dir dir;
    std::string log = dir.write("brisande.log", endings);
    // name labels failures, args go after the fixed --runs -f csv and the log, and out is the
    // whole expected CSV.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    };
    // With --by user, a session spans startserver to its end. alice's runs from 08:00:00 to
    // 08:50:00, 3000 seconds, and ends crashed. carol's second startserver at 09:05 marks her
    // first session lost. dave's startserver at 10:00 is also the log's end, so his open session
    // lasts 0 seconds. In the window 08:20 to 09:00, alice's excel ends exactly at 08:20 and
    // carol's paint starts exactly at 09:00, so neither is kept. bob's word began before the
    // window and is kept with its full 1200 seconds.
    const Case cases[] = {
        {"sessions", {"--by", "user"},
         "user,pid,start,end,seconds,ended\r\n"
         "alice,1,2026-03-02T08:00:00+00:00,2026-03-02T08:50:00+00:00,3000,crashed\r\n"
         "bob,2,2026-03-02T08:10:00+00:00,2026-03-02T08:30:00+00:00,1200,killed\r\n"
         "carol,3,2026-03-02T09:00:00+00:00,,,lost\r\n"
         "carol,3,2026-03-02T09:05:00+00:00,2026-03-02T10:00:00+00:00,3300,open\r\n"
         "dave,4,2026-03-02T10:00:00+00:00,2026-03-02T10:00:00+00:00,0,open\r\n"},
        {"a window", {"-s", "2026-03-02 08:20", "-u", "2026-03-02 09:00"},
         "user,app,pid,start,end,seconds,ended\r\n"
         "bob,word,2,2026-03-02T08:10:00+00:00,2026-03-02T08:30:00+00:00,1200,killed\r\n"
         "alice,'=calc,1,2026-03-02T08:40:00+00:00,2026-03-02T08:50:00+00:00,600,crashed\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--runs", "-f", "csv", log};
        // Appending after the log path means the case's options follow the file operand.
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    // --runs with an interval (-e day) or with html output is expected to fail with exit code 2.
    auto every = run({"--runs", "-e", "day", log});
    EXPECT_EQ(every.exit_code, 2);
    auto page = run({"--runs", "-f", "html", log});
    EXPECT_EQ(page.exit_code, 2);
}

// A store: each run with its host, the hosts' runs in one order.
TEST(Runs, Store)
{
    // The store is a root holding one directory per host, each with its own brisande.log.
    temp_dir dir;
    std::string root = dir / "store";
    mkdir(root.c_str(), 0755);
    for (const char* h : {"pc-07", "pc-12"})
        mkdir((root + "/" + h).c_str(), 0755);
    // Both hosts use pid 100. Read as a store, each host's runs stay apart instead of one pid's
    // runs replacing the other's.
    dir.write("store/pc-07/brisande.log", "2026.03.02 08:00:00 [100] startserver pid=100 user=alice\n"
                                          "2026.03.02 08:00:10 [100] startapp excel\n"
                                          "2026.03.02 08:30:00 [100] stopapp excel\n"
                                          "2026.03.02 08:30:00 [100] stopserver\n");
    // pc-12 never stops its applications, so both runs are open until that log's last stamp,
    // 08:00:20. excel lasts 10 seconds and word lasts 0.
    dir.write("store/pc-12/brisande.log", "2026.03.02 08:00:00 [100] startserver pid=100 user=bob\n"
                                          "2026.03.02 08:00:10 [100] startapp excel\n"
                                          "2026.03.02 08:00:20 [100] startapp word\n");
    // --hosts takes the store root in place of a log path.
    auto r = run({"--hosts", root, "--runs"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // HOST becomes the first column. The two runs starting at 08:00:10 are expected in host order,
    // pc-07 before pc-12.
    EXPECT_EQ(r.out, "HOST   USER   APPLICATION  PID                START                  END   LENGTH  ENDED\n"
                     "pc-07  alice  excel        100  2026.03.02 08:00:10  2026.03.02 08:30:00  0:29:50  stopped\n"
                     "pc-12  bob    excel        100  2026.03.02 08:00:10  2026.03.02 08:00:20  0:00:10  open\n"
                     "pc-12  bob    word         100  2026.03.02 08:00:20  2026.03.02 08:00:20  0:00:00  open\n"
                     "\n"
                     "unparsed lines: 0, ambiguous lines: 0, flagged runs: 0\n");
}

} // namespace
