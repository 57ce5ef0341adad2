// tallyreport tests: the real binary's options, exit statuses, messages and
// the three output formats, byte for byte.
#include <gtest/gtest.h>

#include "run_tool.h"

using testrun::run;
using testrun::temp_dir;

namespace {

const std::string two_runs =
    "2026.03.01 10:00:00 [1] startserver pid=1 user=alice\n"
    "2026.03.01 10:00:00 [1] startapp notepad\n"
    "2026.03.01 10:01:30 [1] stopapp notepad\n"
    "2026.03.01 10:02:00 [1] startapp notepad\n"
    "2026.03.01 12:02:00 [1] stopapp notepad (killed)\n"
    "2026.03.01 12:02:00 [1] stopserver (killed)\n";

TEST(Cli, Help)
{
    auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: tallyreport [OPTION]... [FILE]...\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("/var/log/brisande.log"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST(Cli, UsageErrors)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message; // the first line of standard error
    };
    const std::string tail = "Try 'tallyreport --help' for more information.\n";
    const Case cases[] = {
        {"unknown grouping", {"--by", "host"}, "tallyreport: --by takes user, app or user,app, not 'host'\n"},
        {"unknown format", {"-f", "xml"}, "tallyreport: --format takes table, csv or json, not 'xml'\n"},
        {"bad month", {"--since", "2026-13-01"},
         "tallyreport: not a date (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS'): '2026-13-01'\n"},
        {"a day the month lacks", {"--until", "2026-02-30"},
         "tallyreport: not a date (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS'): '2026-02-30'\n"},
        {"the log's own form", {"--until", "2026.03.01"},
         "tallyreport: not a date (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS'): '2026.03.01'\n"},
        {"time without seconds", {"--since=2026-03-01 10:00"},
         "tallyreport: not a date (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS'): '2026-03-01 10:00'\n"},
        {"unknown option", {"--bogus"}, ""},
        {"missing argument", {"--by"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        if (!c.message.empty())
            EXPECT_EQ(r.err, c.message + tail);
        else
            EXPECT_TRUE(r.err.size() > tail.size() && r.err.substr(r.err.size() - tail.size()) == tail) << r.err;
    }
}

TEST(Cli, Table)
{
    temp_dir dir;
    std::string log = dir.write("brisande.log", two_runs +
                                                    "2026.03.01 13:00:00 [2] startserver pid=2 user=bob\n"
                                                    "2026.03.01 13:00:00 [2] startapp Microsoft Word\n"
                                                    "2026.03.01 13:00:30 [2] stopapp Microsoft Word (crash)\n"
                                                    "2026.03.01 13:00:30 [2] stopserver (crash)\n");
    auto r = run({log});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "USER   APPLICATION     RUNS     TIME   MEDIAN  CRASHED  KILLED  LOST  OPEN\n"
                     "alice  notepad            2  2:01:30  1:00:45        0       1     0     0\n"
                     "bob    Microsoft Word     1  0:00:30  0:00:30        1       0     0     0\n"
                     "\n"
                     "peak: 1 application running at once, at 2026.03.01 10:00:00\n"
                     "unparsed lines: 0, ambiguous lines: 0, flagged runs: 0\n");
    auto by_app = run({"--by", "app", log});
    EXPECT_EQ(by_app.out.substr(0, by_app.out.find("\n\n")),
              "APPLICATION     RUNS     TIME   MEDIAN  CRASHED  KILLED  LOST  OPEN\n"
              "Microsoft Word     1  0:00:30  0:00:30        1       0     0     0\n"
              "notepad            2  2:01:30  1:00:45        0       1     0     0");
}

// Names as the log holds them: escapes stay text, UTF-8 stays, other bytes
// become \u00XX in JSON; control bytes an older daemon wrote raw are escaped
// for the terminal.
TEST(Cli, NamesInEachFormat)
{
    temp_dir dir;
    std::string text = "2026.03.01 10:00:00 [1] startserver pid=1 user=j\xc3\xb6rg\n";
    for (const char* name : {"Notes#015x", "Caf\xc3\xa9", "bad\xff\xc3", "say \"hi\", \\ok", "\x1b[2Jclear"})
        text += std::string("2026.03.01 10:00:01 [1] startapp ") + name + "\n";
    text += "2026.03.01 10:00:02 [1] stopserver\n";
    std::string log = dir.write("brisande.log", text);

    auto json = run({"--format", "json", log});
    EXPECT_EQ(json.status, 0);
    const std::string counts = ", \"runs\": 1, \"seconds\": 1, \"median_seconds\": 1, \"crashed\": 0, \"killed\": 0, "
                               "\"lost\": 0, \"open\": 0}";
    EXPECT_EQ(json.out, "{\"groups\": [\n"
                        "{\"user\": \"j\xc3\xb6rg\", \"app\": \"\\u001b[2Jclear\"" + counts + ",\n"
                        "{\"user\": \"j\xc3\xb6rg\", \"app\": \"Caf\xc3\xa9\"" + counts + ",\n"
                        "{\"user\": \"j\xc3\xb6rg\", \"app\": \"Notes#015x\"" + counts + ",\n"
                        "{\"user\": \"j\xc3\xb6rg\", \"app\": \"bad\\u00ff\\u00c3\"" + counts + ",\n"
                        "{\"user\": \"j\xc3\xb6rg\", \"app\": \"say \\\"hi\\\", \\\\ok\"" + counts + "\n"
                        "],\n"
                        "\"peak\": {\"apps\": 5, \"at\": \"2026.03.01 10:00:01\"}, \"unparsed\": 0, \"ambiguous\": 0, "
                        "\"flagged\": 0}\n");

    auto csv = run({"--format", "csv", "--by", "app", log});
    EXPECT_EQ(csv.out, "app,runs,seconds,median_seconds,crashed,killed,lost,open\r\n"
                       "\x1b[2Jclear,1,1,1,0,0,0,0\r\n"
                       "Caf\xc3\xa9,1,1,1,0,0,0,0\r\n"
                       "Notes#015x,1,1,1,0,0,0,0\r\n"
                       "bad\xff\xc3,1,1,1,0,0,0,0\r\n"
                       "\"say \"\"hi\"\", \\ok\",1,1,1,0,0,0,0\r\n");

    auto table = run({"--by", "app", log});
    EXPECT_NE(table.out.find("\n#033[2Jclear "), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
}

TEST(Cli, UnreadableInputsAreReportedAfterTheRest)
{
    temp_dir dir;
    std::string log = dir.write("brisande.log", two_runs);
    std::string missing = dir / "missing.log";
    std::string plain = dir.write("cut.txt", two_runs);
    std::string cut = dir / "cut.gz";
    // A gzip stream cut short: the lines before the cut still count.
    ASSERT_EQ(system(("/bin/gzip -n -c '" + plain + "' | head -c 60 > '" + cut + "'").c_str()), 0);
    auto r = run({"--format", "csv", missing, log, dir.path.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "user,app,runs,seconds,median_seconds,crashed,killed,lost,open\r\n"
                     "alice,notepad,2,7290,3645,0,1,0,0\r\n");
    EXPECT_EQ(r.err, "tallyreport: " + missing + ": No such file or directory\n" + "tallyreport: " +
                         dir.path.string() + ": Is a directory\n");

    auto gz = run({"--format", "csv", cut});
    EXPECT_EQ(gz.status, 1);
    EXPECT_NE(gz.err.find("tallyreport: " + cut + ": gzip data is damaged or cut short\n"), std::string::npos)
        << gz.err;
}

TEST(Cli, StandardInput)
{
    temp_dir dir;
    std::string log = dir.write("brisande.log", two_runs);
    auto direct = run({"--format", "json", log});
    auto piped = run({"--format", "json", "-", "--rotated"}, "UTC");
    // "-" reads standard input, which run() gives as /dev/null: nothing.
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, "{\"groups\": [],\n\"peak\": {\"apps\": 0, \"at\": null}, \"unparsed\": 0, \"ambiguous\": 0, "
                         "\"flagged\": 0}\n");
    EXPECT_EQ(direct.status, 0);
}

} // namespace
