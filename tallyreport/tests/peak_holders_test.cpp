// tallyreport tests: who held the peaks, on the real binary: the table's
// peak line counts them by host and user, JSON names each run at the
// overall peak and at each row's (and each interval's) peak; for one log
// and for a store of hosts, where they are found by reading the hosts again.
#include <gtest/gtest.h>

#include "run_tool.h"

#include <sys/stat.h>

#include <string>
#include <vector>

using testrun::run;
using testrun::temp_dir;

namespace {

// alice's excel from 08:00 and word from 08:20, bob's excel from 08:10 to
// 08:30: three at once at 08:20; then carol's excel alone.
const char office[] = "2026.03.02 08:00:00 [100] startserver pid=100 user=alice\n"
                      "2026.03.02 08:00:00 [100] startapp excel\n"
                      "2026.03.02 08:10:00 [200] startserver pid=200 user=bob\n"
                      "2026.03.02 08:10:00 [200] startapp excel\n"
                      "2026.03.02 08:20:00 [100] startapp word\n"
                      "2026.03.02 08:30:00 [200] stopapp excel\n"
                      "2026.03.02 08:30:00 [200] stopserver\n"
                      "2026.03.02 09:00:00 [100] stopapp excel\n"
                      "2026.03.02 09:00:00 [100] stopapp word\n"
                      "2026.03.02 09:00:00 [100] stopserver\n"
                      "2026.03.02 10:00:00 [300] startserver pid=300 user=carol\n"
                      "2026.03.02 10:00:00 [300] startapp excel\n";

std::string after(const std::string& out, const std::string& key)
{
    size_t at = out.find(key);
    return at == std::string::npos ? std::string() : out.substr(at);
}

std::string peak_line(const std::string& out)
{
    size_t at = out.find("\npeak: ");
    return at == std::string::npos ? std::string() : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

TEST(PeakHolders, OneLog)
{
    temp_dir dir;
    // A close line held back while another session starts: the count drops
    // at the held line, so its run is no longer among those at the peak.
    std::string held = dir.write("held.log", "2026.03.02 08:00:00 [1] startserver pid=1 user=dora\n"
                                             "2026.03.02 08:00:00 [1] startapp a\n"
                                             "2026.03.02 08:00:01 [2] startserver pid=2 user=emil\n"
                                             "2026.03.02 08:00:01 [2] startapp b\n"
                                             "2026.03.02 08:00:02 [1] stopapp a (crash)\n"
                                             "2026.03.02 08:00:03 [3] startserver pid=3 user=finn\n"
                                             "2026.03.02 08:00:03 [3] startapp c\n"
                                             "2026.03.02 08:00:04 [3] startapp d\n"
                                             "2026.03.02 08:00:05 [1] stopserver (crash)\n");
    std::string log = dir.write("office.log", office);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string peak;     // the table's peak line
        std::string holders;  // JSON: from "holders" on, to the end of the peak's object
    };
    const Case cases[] = {
        {"three at once", {log},
         "peak: 3 applications running at once, at 2026.03.02 08:20:00, by alice (2), bob (1)",
         "\"holders\": [{\"user\": \"alice\", \"app\": \"excel\", \"pid\": 100, \"start\": \"2026-03-02T08:00:00+00:00\"}, "
         "{\"user\": \"bob\", \"app\": \"excel\", \"pid\": 200, \"start\": \"2026-03-02T08:10:00+00:00\"}, "
         "{\"user\": \"alice\", \"app\": \"word\", \"pid\": 100, \"start\": \"2026-03-02T08:20:00+00:00\"}]}"},
        // The window opens while all three run: the peak is its start.
        {"a window opened while they ran", {"-s", "2026-03-02 08:25", log},
         "peak: 3 applications running at once, at 2026.03.02 08:25:00, by alice (2), bob (1)",
         "\"holders\": [{\"user\": \"alice\", \"app\": \"excel\", \"pid\": 100, \"start\": \"2026-03-02T08:00:00+00:00\"}, "
         "{\"user\": \"bob\", \"app\": \"excel\", \"pid\": 200, \"start\": \"2026-03-02T08:10:00+00:00\"}, "
         "{\"user\": \"alice\", \"app\": \"word\", \"pid\": 100, \"start\": \"2026-03-02T08:20:00+00:00\"}]}"},
        // Still open at the end of the log.
        {"a run still open", {"-s", "2026-03-02 09:30", log},
         "peak: 1 application running at once, at 2026.03.02 10:00:00, by carol (1)",
         "\"holders\": [{\"user\": \"carol\", \"app\": \"excel\", \"pid\": 300, \"start\": \"2026-03-02T10:00:00+00:00\"}]}"},
        {"a held close line", {held},
         "peak: 3 applications running at once, at 2026.03.02 08:00:04, by finn (2), emil (1)",
         "\"holders\": [{\"user\": \"emil\", \"app\": \"b\", \"pid\": 2, \"start\": \"2026-03-02T08:00:01+00:00\"}, "
         "{\"user\": \"finn\", \"app\": \"c\", \"pid\": 3, \"start\": \"2026-03-02T08:00:03+00:00\"}, "
         "{\"user\": \"finn\", \"app\": \"d\", \"pid\": 3, \"start\": \"2026-03-02T08:00:04+00:00\"}]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = run(c.args);
        ASSERT_EQ(table.exit_code, 0) << table.err;
        EXPECT_EQ(peak_line(table.out), c.peak);
        std::vector<std::string> json_args = c.args;
        json_args.insert(json_args.begin(), {"-f", "json"});
        auto json = run(json_args);
        ASSERT_EQ(json.exit_code, 0) << json.err;
        std::string tail = after(json.out, "\"holders\": ");
        EXPECT_EQ(tail.substr(0, tail.find(", \"unparsed\"")), c.holders);
    }
}

// Each row's peak, by application and by user (sessions).
TEST(PeakHolders, EachRow)
{
    temp_dir dir;
    std::string log = dir.write("office.log", office);
    auto by_app = run({"-f", "json", "-b", "app", log});
    ASSERT_EQ(by_app.exit_code, 0) << by_app.err;
    EXPECT_NE(by_app.out.find("{\"app\": \"excel\", \"runs\": 3, \"seconds\": 4800, \"median_seconds\": 1200, "
                              "\"crashed\": 0, \"killed\": 0, \"lost\": 0, \"open\": 1, \"peak\": 2, \"peak_at\": "
                              "\"2026-03-02T08:10:00+00:00\", \"peak_holders\": [{\"user\": \"alice\", \"app\": \"excel\", "
                              "\"pid\": 100, \"start\": \"2026-03-02T08:00:00+00:00\"}, {\"user\": \"bob\", \"app\": "
                              "\"excel\", \"pid\": 200, \"start\": \"2026-03-02T08:10:00+00:00\"}]}"),
              std::string::npos)
        << by_app.out;
    auto by_user = run({"-f", "json", "-b", "user", log});
    ASSERT_EQ(by_user.exit_code, 0) << by_user.err;
    EXPECT_NE(by_user.out.find("\"peak\": 1, \"peak_at\": \"2026-03-02T10:00:00+00:00\", \"peak_holders\": [{\"user\": "
                               "\"carol\", \"app\": null, \"pid\": 300, \"start\": \"2026-03-02T10:00:00+00:00\"}]}"),
              std::string::npos)
        << by_user.out;
}

// The peak line keeps short: the ten with the most runs, then a mark.
TEST(PeakHolders, ShortLine)
{
    temp_dir dir;
    std::string text;
    for (int u = 0; u < 12; ++u) {
        std::string pid = std::to_string(10 + u);
        text += "2026.03.02 08:00:" + std::string(u < 10 ? "0" : "") + std::to_string(u) + " [" + pid +
                "] startserver pid=" + pid + " user=u" + std::string(u < 10 ? "0" : "") + std::to_string(u) + "\n";
        for (int a = 0; a <= (u == 11 ? 1 : 0); ++a)
            text += "2026.03.02 08:00:30 [" + pid + "] startapp app" + std::to_string(a) + "\n";
    }
    std::string log = dir.write("many.log", text);
    auto utf8 = run({log});
    EXPECT_EQ(peak_line(utf8.out), "peak: 13 applications running at once, at 2026.03.02 08:00:30, by u11 (2), "
                                   "u00 (1), u01 (1), u02 (1), u03 (1), u04 (1), u05 (1), u06 (1), u07 (1), u08 (1), "
                                   "\xe2\x80\xa6");
    testrun::options c;
    c.locale = "C";
    std::string plain = peak_line(run({log}, c).out);
    EXPECT_EQ(plain.substr(plain.size() - 5), ", ...");
}

// A store: the hosts' runs at the fleet's peak, and at each host's group's
// peak in each interval.
TEST(PeakHolders, Store)
{
    temp_dir dir;
    std::string root = dir / "store";
    mkdir(root.c_str(), 0755);
    for (const char* h : {"pc-07", "pc-12"})
        mkdir((root + "/" + h).c_str(), 0755);
    dir.write("store/pc-07/brisande.log", office);
    dir.write("store/pc-12/brisande.log", "2026.03.02 08:19:00 [100] startserver pid=100 user=carol\n"
                                          "2026.03.02 08:20:00 [100] startapp excel\n"
                                          "2026.03.02 08:30:00 [100] stopapp excel\n"
                                          "2026.03.02 08:30:00 [100] stopserver\n");
    auto table = run({"--hosts", root, "-b", "app"});
    ASSERT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(peak_line(table.out),
              "peak: 4 applications running at once, at 2026.03.02 08:20:00, on pc-07 (3), pc-12 (1), by alice (2), "
              "bob (1), carol (1)");
    auto json = run({"--hosts", root, "-b", "host,app", "-f", "json", "-e", "hour"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_NE(json.out.find("{\"interval\": \"2026-03-02T08:00:00+00:00\", \"partial\": false, \"host\": \"pc-12\", \"app\": "
                            "\"excel\", \"runs\": 1, \"seconds\": 600, \"peak\": 1, \"peak_at\": \"2026-03-02T08:20:00+00:00\", "
                            "\"peak_holders\": [{\"host\": \"pc-12\", \"user\": \"carol\", \"app\": \"excel\", \"pid\": "
                            "100, \"start\": \"2026-03-02T08:20:00+00:00\"}]}"),
              std::string::npos)
        << json.out;
    // A run still open at the host's end holds its hour's peak.
    EXPECT_NE(json.out.find("{\"interval\": \"2026-03-02T10:00:00+00:00\", \"partial\": false, \"host\": \"pc-07\", \"app\": "
                            "\"excel\", \"runs\": 1, \"seconds\": 0, \"peak\": 1, \"peak_at\": \"2026-03-02T10:00:00+00:00\", "
                            "\"peak_holders\": [{\"host\": \"pc-07\", \"user\": \"carol\", \"app\": \"excel\", \"pid\": "
                            "300, \"start\": \"2026-03-02T10:00:00+00:00\"}]}"),
              std::string::npos)
        << json.out;
}

} // namespace
