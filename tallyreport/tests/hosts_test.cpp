// tallyreport tests: --hosts on a central store made at test time, read by the
// real binary: hosts rebuilt apart, host as a grouping key, the fleet-wide
// and per-application peaks, rotated and gzip copies, and what the store may
// hold besides.
#include <gtest/gtest.h>

#include "run_tool.h"
#include "three_hosts.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

using testrun::run;
using testrun::temp_dir;
using three_hosts::host_a;
using three_hosts::host_b;
using three_hosts::host_c;

namespace {

struct store {
    temp_dir dir;
    std::string root = dir / "store";
    store() { mkdir(root.c_str(), 0755); }
    std::string host(const std::string& name)
    {
        std::string d = root + "/" + name;
        mkdir(d.c_str(), 0755);
        return d;
    }
    void log(const std::string& host_name, const std::string& file, const std::string& text)
    {
        dir.write("store/" + host(host_name).substr(root.size() + 1) + "/" + file, text);
    }
    // The file compressed by the system's gzip, as logrotate does.
    void gzip(const std::string& host_name, const std::string& file, const std::string& text)
    {
        std::string plain = host(host_name) + "/" + file;
        dir.write("store/" + host_name + "/" + file, text);
        ASSERT_EQ(system(("gzip -n '" + plain + "'").c_str()), 0);
    }
};

TEST(Hosts, GroupsAndPeaks)
{
    store s;
    s.log("a", "brisande.log", host_a);
    s.log("b", "brisande.log", host_b);
    s.log("c", "brisande.log", host_c);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {"server runs per host", {"--by", "host", "-f", "csv"},
         "host,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at\r\n"
         "a,1,5,5,0,0,0,0,1,2026-03-01T10:00:00+00:00\r\n"
         "b,1,10,10,1,0,0,0,1,2026-03-01T10:00:00+00:00\r\n"
         "c,1,6,6,0,0,0,0,1,2026-03-01T10:00:01+00:00\r\n"},
        {"per host, user and application", {"-b", "app,host,user", "-f", "csv"},
         "host,user,app,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at\r\n"
         "a,alice,word,1,4,4,0,0,0,0,1,2026-03-01T10:00:01+00:00\r\n"
         "b,bob,excel,1,5,5,1,0,0,0,1,2026-03-01T10:00:05+00:00\r\n"
         "b,bob,word,1,4,4,0,0,0,0,1,2026-03-01T10:00:05+00:00\r\n"
         "c,alice,word,1,6,6,0,0,0,0,1,2026-03-01T10:00:01+00:00\r\n"},
        // Sessions at once: alice's on a and c overlap from 10:00:01.
        {"per user, across hosts", {"--by=user", "-f", "csv"},
         "user,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at\r\n"
         "alice,2,11,5,0,0,0,0,2,2026-03-01T10:00:01+00:00\r\n"
         "bob,1,10,10,1,0,0,0,1,2026-03-01T10:00:00+00:00\r\n"},
        // The licence question: each application's own peak across hosts.
        // At 10:00:05 host a stops word and host b starts it: a hand-over,
        // not two copies at once.
        {"per application, with its peak", {"--by", "app", "-f", "csv"},
         "app,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at\r\n"
         "excel,1,5,5,1,0,0,0,1,2026-03-01T10:00:05+00:00\r\n"
         "word,3,14,4,0,0,0,0,2,2026-03-01T10:00:01+00:00\r\n"},
        // At 10:00:05 a has stopped word while b starts two: 1 (c) + 2.
        {"the fleet's peak", {"--by", "host,app", "-f", "json"},
         "{\"groups\": [\n"
         "{\"host\": \"a\", \"app\": \"word\", \"runs\": 1, \"seconds\": 4, \"median_seconds\": 4, \"crashed\": 0, "
         "\"killed\": 0, \"lost\": 0, \"open\": 0, \"peak\": 1, "
         "\"peak_at\": \"2026-03-01T10:00:01+00:00\"},\n"
         "{\"host\": \"b\", \"app\": \"excel\", \"runs\": 1, \"seconds\": 5, \"median_seconds\": 5, \"crashed\": 1, "
         "\"killed\": 0, \"lost\": 0, \"open\": 0, \"peak\": 1, "
         "\"peak_at\": \"2026-03-01T10:00:05+00:00\"},\n"
         "{\"host\": \"b\", \"app\": \"word\", \"runs\": 1, \"seconds\": 4, \"median_seconds\": 4, \"crashed\": 0, "
         "\"killed\": 0, \"lost\": 0, \"open\": 0, \"peak\": 1, "
         "\"peak_at\": \"2026-03-01T10:00:05+00:00\"},\n"
         "{\"host\": \"c\", \"app\": \"word\", \"runs\": 1, \"seconds\": 6, \"median_seconds\": 6, \"crashed\": 0, "
         "\"killed\": 0, \"lost\": 0, \"open\": 0, \"peak\": 1, "
         "\"peak_at\": \"2026-03-01T10:00:01+00:00\"}\n"
         "],\n"
         "\"peak\": {\"apps\": 3, \"at\": \"2026-03-01T10:00:05+00:00\"}, \"unparsed\": 0, \"ambiguous\": 0, \"flagged\": 0}\n"},
        {"the table", {"--by", "app"},
         "APPLICATION  RUNS     TIME   MEDIAN  CRASHED  KILLED  LOST  OPEN  PEAK                   AT\n"
         "excel           1  0:00:05  0:00:05        1       0     0     0     1  2026.03.01 10:00:05\n"
         "word            3  0:00:14  0:00:04        0       0     0     0     2  2026.03.01 10:00:01\n"
         "\n"
         "peak: 3 applications running at once, at 2026.03.01 10:00:05, on b (2), c (1), by bob (2), alice (1)\n"
         "unparsed lines: 0, ambiguous lines: 0, flagged runs: 0\n"},
        // The window opens while b runs word and excel and c runs word: three
        // at once from 10:00:06 on. No session starts inside it; b's and c's
        // run into it, for the seconds they are inside.
        {"a window", {"--by", "host", "-s", "2026-03-01 10:00:06", "-f", "json"},
         "{\"groups\": [\n"
         "{\"host\": \"b\", \"runs\": 0, \"seconds\": 4, \"median_seconds\": null, \"crashed\": 0, \"killed\": 0, "
         "\"lost\": 0, \"open\": 0, \"peak\": 1, \"peak_at\": \"2026-03-01T10:00:06+00:00\"},\n"
         "{\"host\": \"c\", \"runs\": 0, \"seconds\": 1, \"median_seconds\": null, \"crashed\": 0, \"killed\": 0, "
         "\"lost\": 0, \"open\": 0, \"peak\": 1, \"peak_at\": \"2026-03-01T10:00:06+00:00\"}\n"
         "],\n"
         "\"peak\": {\"apps\": 3, \"at\": \"2026-03-01T10:00:06+00:00\"}, \"unparsed\": 0, \"ambiguous\": 0, \"flagged\": 0}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--hosts", s.root};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Who held the peaks is checked in Hosts.Holders.
        EXPECT_EQ(r.out.find("\"holders\"") == std::string::npos ? r.out : testrun::without_holders(r.out), c.out);
    }
}

// A store of one host reports what the same log reports alone.
TEST(Hosts, OneHostIsOneLog)
{
    const std::string log = std::string(host_b) +
                            "2026.03.01 10:01:00 [7] startserver pid=7 user=carol\n"
                            "2026.03.01 10:01:00 [7] startapp notepad\n"
                            "2026.03.01 10:01:00 [7] startapp notepad\n"
                            "2026.03.01 10:01:02 [7] startserver pid=7 user=carol\n"
                            "2026.03.01 10:01:03 [7] startapp sol (x)\n"
                            "2026.03.01 10:01:04 [0] startapp early\n"
                            "2026.03.01 10:01:05 [7] stopapp sol (x) (killed)\n"
                            "2026.03.01 10:01:05 [7] stopserver (killed)\n"
                            "2026.03.01 10:02:00 [8] startserver pid=8 user=dave\n"
                            "2026.03.01 10:02:30 [8] startapp calc\n"
                            "garbage\n"
                            "2026.03.01 10:03:00 [8] stopapp calc";
    store s;
    s.log("only", "brisande.log", log);
    std::string file = s.dir.write("one.log", log);
    for (std::string tz : {"UTC", "Europe/Berlin"})
        for (std::string by : {"user", "user,app"}) {
            SCOPED_TRACE(tz + " " + by);
            auto alone = run({"-f", "json", "-b", by, file}, tz);
            auto store = run({"-f", "json", "-b", by, "--hosts", s.root}, tz);
            EXPECT_EQ(alone.exit_code, 0);
            EXPECT_EQ(store.exit_code, 0);
            // The store names the host of each run that held a peak.
            EXPECT_EQ(testrun::without_holders(store.out), testrun::without_holders(alone.out));
        }
}

// -r: rotated copies oldest first, gzip ones (two members in one file, as
// "cat a.gz b.gz" makes) unpacked; a host whose current log is missing (the
// receiver writes it anew with the host's next line) is no error.
TEST(Hosts, RotatedCopies)
{
    const std::string first = "2026.03.01 09:00:00 [5] startserver pid=5 user=erin\n"
                              "2026.03.01 09:00:01 [5] startapp word\n";
    const std::string second = "2026.03.01 09:30:00 [5] startapp excel\n";
    const std::string third = "2026.03.01 09:40:00 [5] stopapp excel\n";
    const std::string fourth = "2026.03.01 10:00:00 [5] stopapp word\n"
                               "2026.03.01 10:00:00 [5] stopserver\n";
    store s;
    s.gzip("e", "brisande.log.3", first);
    s.gzip("e", "part", second);
    s.gzip("e", "brisande.log.2", third);
    ASSERT_EQ(system(("cd '" + s.root + "/e' && cat part.gz brisande.log.2.gz >two.gz && rm part.gz && "
                      "mv two.gz brisande.log.2.gz").c_str()),
              0);
    s.log("e", "brisande.log.1", fourth);
    s.log("a", "brisande.log", host_a);
    std::string whole = s.dir.write("whole.log", first + second + third + fourth + host_a);
    auto r = run({"--hosts", s.root, "-r", "-f", "json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testrun::without_holders(r.out), testrun::without_holders(run({"-f", "json", whole}).out));
    // Without -r the host has nothing to read, and that is no error.
    r = run({"--hosts", s.root, "-b", "host", "-f", "csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "host,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at\r\n"
                     "a,1,5,5,0,0,0,0,1,2026-03-01T10:00:00+00:00\r\n");
}

// What else a store may hold: files and dot-folders beside the hosts are not
// hosts; a damaged gzip copy and a FIFO are reported (status 1) after the
// rest is read, and the FIFO is never waited for.
TEST(Hosts, WhatTheStoreMayHold)
{
    store s;
    s.log("a", "brisande.log", host_a);
    s.log(".hidden", "brisande.log", host_b);
    s.dir.write("store/README", "not a host\n");
    s.gzip("d", "brisande.log.2", std::string(host_c) + std::string(20000, '#'));
    ASSERT_EQ(truncate((s.root + "/d/brisande.log.2.gz").c_str(), 60), 0);
    s.host("f");
    ASSERT_EQ(mkfifo((s.root + "/f/brisande.log").c_str(), 0644), 0);
    auto r = run({"--hosts", s.root, "-r", "-b", "host", "-f", "csv"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tallyreport: " + s.root + "/d/brisande.log.2.gz: gzip data is damaged or cut short\n" +
                         "tallyreport: " + s.root + "/f/brisande.log: not a regular file\n");
    EXPECT_EQ(r.out.substr(0, r.out.find("\r\n", r.out.find("\r\n") + 2) + 2),
              "host,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at\r\n"
                     "a,1,5,5,0,0,0,0,1,2026-03-01T10:00:00+00:00\r\n");
}

// Memory running out while the hosts are read on their threads ends as for
// one log: a message saying where, status 3, no report.
TEST(Hosts, OutOfMemoryEndsWithAMessage)
{
    store s;
    s.log("a", "brisande.log", host_a);
    std::string log = s.host("big") + "/brisande.log";
    // 80 MB of distinct names, in a small gzip file.
    FILE* gz = popen(("/bin/gzip -1 -n -c > '" + log + "'").c_str(), "w");
    ASSERT_NE(gz, nullptr);
    fputs("2026.03.01 10:00:00 [1] startserver pid=1 user=alice\n", gz);
    const std::string filler(2000, 'x');
    for (int i = 0; i < 40000; ++i)
        fprintf(gz, "2026.03.01 10:00:01 [1] startapp %06d%s\n", i, filler.c_str());
    ASSERT_EQ(pclose(gz), 0);
    testrun::options o;
    o.memory_mib = testrun::emulated() ? 64 : 48;
    o.limit = std::chrono::milliseconds(60000);
    auto r = run({"--hosts", s.root}, o);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string head = "tallyreport: out of memory ";
    ASSERT_GT(r.err.size(), head.size()) << r.err;
    EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(Hosts, UsageErrors)
{
    temp_dir d;
    const std::string tail = "Try 'tallyreport --help' for more information.\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"host without a store", {"--by", "user,host"}, 2,
         "tallyreport: --by takes user, app or user,app, not 'user,host'\n" + tail},
        {"a key twice", {"--hosts", d.path, "--by", "host,host"}, 2,
         "tallyreport: --by takes a comma-separated list of user, app and host, not 'host,host'\n" + tail},
        {"a store and a file", {"--hosts", d.path, "x.log"}, 2,
         "tallyreport: --hosts reads the store's folder; it takes no FILE ('x.log')\n" + tail},
        {"no such store", {"--hosts", d / "none"}, 1, "tallyreport: " + d / "none" + ": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

} // namespace
