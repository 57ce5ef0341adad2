// tallyreport tests: the real binary's options, exit statuses, messages and
// the three output formats, byte for byte.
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
#include <thread>

#include <sys/stat.h>

using testrun::run;
using testrun::temp_dir;

namespace {

// Alice runs notepad twice. The first run lasts 90 s; the second lasts 7200 s and ends killed.
// That gives RUNS 2, TIME 7290 s (2:01:30), a median of (90+7200)/2 = 3645 s (1:00:45), KILLED 1
// and a peak of 1 at 10:00:00, as several tests below expect.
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
    EXPECT_EQ(r.exit_code, 0);
    // rfind with a start position of 0 can only match at offset 0, so comparing the result to 0 is
    // a starts-with test on the usage line.
    EXPECT_EQ(r.out.rfind("Usage: tallyreport [OPTION]... [FILE]...\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("/var/log/brisande.log"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

// Each bad command line must end with status 2, print nothing on standard output, and end standard
// error with the hint line.
TEST(Cli, UsageErrors)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message; // the first line of standard error
    };
    // The hint that closes standard error in every usage error.
    const std::string tail = "Try 'tallyreport --help' for more information.\n";
    // Every "not a date" message is followed by this list of accepted forms, before the hint.
    const std::string date_forms =
        "A DATE is YYYY-MM-DD, 'YYYY-MM-DD HH:MM[:SS]', YYYY-MM-DDTHH:MM[:SS] with an\n"
        "optional Z, +HH:MM or -HH:MM, 'YYYY.MM.DD HH:MM:SS', now, today, yesterday,\n"
        "or -N followed by m, h, d or w.\n";
    const Case cases[] = {
        {"unknown grouping", {"--by", "host"}, "tallyreport: --by takes user, app or user,app, not 'host'\n"},
        {"a key twice", {"--by", "user,user"}, "tallyreport: --by takes user, app or user,app, not 'user,user'\n"},
        {"an empty key", {"--by", "user,"}, "tallyreport: --by takes user, app or user,app, not 'user,'\n"},
        {"unknown format", {"-f", "xml"}, "tallyreport: --format takes table, csv, json or html, not 'xml'\n"},
        {"bad month", {"--since", "2026-13-01"}, "tallyreport: not a date: '2026-13-01'\n" + date_forms},
        {"a day the month lacks", {"--until", "2026-02-30"}, "tallyreport: not a date: '2026-02-30'\n" + date_forms},
        {"the log's own form needs a time", {"--until", "2026.03.01"},
         "tallyreport: not a date: '2026.03.01'\n" + date_forms},
        {"an hour alone", {"--since=2026-03-01 10"}, "tallyreport: not a date: '2026-03-01 10'\n" + date_forms},
        {"an unknown unit", {"-s", "-3y"}, "tallyreport: not a date: '-3y'\n" + date_forms},
        {"unknown option", {"--bogus"}, ""},
        {"missing argument", {"--by"}, ""},
    };
    // SCOPED_TRACE puts the case name in any failure message, since all cases share the same three
    // checks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        // With no message given, the first line is not pinned. Only the hint is checked, and
        // standard error must be longer than the hint alone.
        if (!c.message.empty())
            EXPECT_EQ(r.err, c.message + tail);
        else
            EXPECT_TRUE(r.err.size() > tail.size() && r.err.substr(r.err.size() - tail.size()) == tail) << r.err;
    }
}

// A second session adds bob's 30 s run, which ends with a crash. It is one run, so TIME and MEDIAN
// are both 0:00:30 and CRASHED is 1.
TEST(Cli, Table)
{
    temp_dir dir;
    // dir.write yields the written file's path, which is passed to the program as FILE.
    std::string log = dir.write("brisande.log", two_runs +
                                                    "2026.03.01 13:00:00 [2] startserver pid=2 user=bob\n"
                                                    "2026.03.01 13:00:00 [2] startapp Microsoft Word\n"
                                                    "2026.03.01 13:00:30 [2] stopapp Microsoft Word (crash)\n"
                                                    "2026.03.01 13:00:30 [2] stopserver (crash)\n");
    auto r = run({log});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "USER   APPLICATION     RUNS     TIME   MEDIAN  CRASHED  KILLED  LOST  OPEN  PEAK                   AT\n"
                     "alice  notepad            2  2:01:30  1:00:45        0       1     0     0     1  2026.03.01 10:00:00\n"
                     "bob    Microsoft Word     1  0:00:30  0:00:30        1       0     0     0     1  2026.03.01 13:00:00\n"
                     "\n"
                     "peak: 1 application running at once, at 2026.03.01 10:00:00, by alice (1)\n"
                     "unparsed lines: 0, ambiguous lines: 0, flagged runs: 0\n");
    // Naming the keys as app,user gives the very same table, with USER still first and the rows in
    // the same order.
    EXPECT_EQ(run({"--by", "app,user", log}).out, r.out);
    // Grouped by application alone, "Microsoft Word" sorts before "notepad" because 'M' (0x4D) is
    // below 'n' (0x6E). The sort is bytewise, not case-folded.
    auto by_app = run({"--by", "app", log});
    // Only the part before the first blank line is compared, so the peak and count lines are left
    // out.
    EXPECT_EQ(by_app.out.substr(0, by_app.out.find("\n\n")),
              "APPLICATION     RUNS     TIME   MEDIAN  CRASHED  KILLED  LOST  OPEN  PEAK                   AT\n"
              "Microsoft Word     1  0:00:30  0:00:30        1       0     0     0     1  2026.03.01 13:00:00\n"
              "notepad            2  2:01:30  1:00:45        0       1     0     0     1  2026.03.01 10:00:00");
}

// Names as the log holds them: tallyd's escapes stay text, UTF-8 stays, bytes
// that are not UTF-8 become "#xHH"; control bytes an older daemon wrote raw
// are JSON escapes in JSON and "#xHH" in the table.
TEST(Cli, NamesInEachFormat)
{
    temp_dir dir;
    // The user name holds a UTF-8 ö, which every format must keep as it is.
    std::string text = "2026.03.01 10:00:00 [1] startserver pid=1 user=j\xc3\xb6rg\n";
    // Each name has its own startapp at 10:00:01, and the stopserver at 10:00:02 ends them all. So
    // each group has one run of 1 s, and all five are open at once.
    for (const char* name : {"Notes#015x", "Caf\xc3\xa9", "bad\xff\xc3", "say \"hi\", \\ok", "\x1b[2Jclear"})
        text += std::string("2026.03.01 10:00:01 [1] startapp ") + name + "\n";
    text += "2026.03.01 10:00:02 [1] stopserver\n";
    std::string log = dir.write("brisande.log", text);

    auto json = run({"--format", "json", log});
    EXPECT_EQ(json.exit_code, 0);
    // The fields each group shares after its names. Every run is 1 s long, so the median is 1 too,
    // and each group peaks at 1 when it starts.
    const std::string counts = ", \"runs\": 1, \"seconds\": 1, \"median_seconds\": 1, \"crashed\": 0, \"killed\": 0, "
                               "\"lost\": 0, \"open\": 0, \"peak\": 1, \"peak_at\": \"2026-03-01T10:00:01+00:00\"}";
    // The runs at each peak carry the names escaped alike.
    EXPECT_NE(json.out.find("\"holders\": [{\"user\": \"j\xc3\xb6rg\", \"app\": \"\\u001b[2Jclear\", \"pid\": 1, "),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"peak_holders\": [{\"user\": \"j\xc3\xb6rg\", \"app\": \"say \\\"hi\\\", \\\\ok\", "),
              std::string::npos)
        << json.out;
    // The expected text has no holder lists, so this compares what without_holders leaves. Groups
    // come in byte order: 0x1B, 'C', 'N', 'b', 's'. The peak is all 5 applications at 10:00:01.
    EXPECT_EQ(testrun::without_holders(json.out), "{\"groups\": [\n"
                        "{\"user\": \"j\xc3\xb6rg\", \"app\": \"\\u001b[2Jclear\"" + counts + ",\n"
                        "{\"user\": \"j\xc3\xb6rg\", \"app\": \"Caf\xc3\xa9\"" + counts + ",\n"
                        "{\"user\": \"j\xc3\xb6rg\", \"app\": \"Notes#015x\"" + counts + ",\n"
                        "{\"user\": \"j\xc3\xb6rg\", \"app\": \"bad#xFF#xC3\"" + counts + ",\n"
                        "{\"user\": \"j\xc3\xb6rg\", \"app\": \"say \\\"hi\\\", \\\\ok\"" + counts + "\n"
                        "],\n"
                        "\"peak\": {\"apps\": 5, \"at\": \"2026-03-01T10:00:01+00:00\"}, \"unparsed\": 0, \"ambiguous\": 0, "
                        "\"flagged\": 0}\n");

    // In CSV the ESC byte is kept raw, and the bytes that are not UTF-8 become "#xHH". The name
    // holding a comma and quotes is quoted, with each quote doubled and the backslash kept.
    auto csv = run({"--format", "csv", "--by", "app", log});
    const std::string peak = ",1,2026-03-01T10:00:01+00:00\r\n";
    EXPECT_EQ(csv.out, "app,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at\r\n"
                       "\x1b[2Jclear,1,1,1,0,0,0,0" + peak +
                       "Caf\xc3\xa9,1,1,1,0,0,0,0" + peak +
                       "Notes#015x,1,1,1,0,0,0,0" + peak +
                       "bad#xFF#xC3,1,1,1,0,0,0,0" + peak +
                       "\"say \"\"hi\"\", \\ok\",1,1,1,0,0,0,0" + peak);

    // The table shows ESC as "#x1B". The second check makes sure no raw ESC byte is left anywhere
    // in the output.
    auto table = run({"--by", "app", log});
    EXPECT_NE(table.out.find("\n#x1B[2Jclear "), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
}

// Strict UTF-8 check. It rejects stray continuation bytes, the overlong leads C0 and C1, leads
// above F4, truncated sequences, overlong three- and four-byte forms, surrogates and code points
// above U+10FFFF.
bool valid_utf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // Sequence length from the lead byte: 00–7F gives 1, C2–DF gives 2, E0–EF gives 3, F0–F4
        // gives 4. Anything else gives 0 and fails. For example, 0x80 as a lead gives 0.
        size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        // A lead whose sequence would run past the end of the string is invalid, e.g. "x\xc3" at
        // its last byte.
        if (n == 0 || i + n > s.size())
            return false;
        // Each following byte must be a continuation byte, 10xxxxxx.
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
                return false;
        // These second-byte bounds reject overlong E0 and F0 forms (e.g. E0 80 80), the UTF-16
        // surrogates ED A0–BF, and F4 90 and above, which would exceed U+10FFFF.
        if ((c == 0xe0 && static_cast<unsigned char>(s[i + 1]) < 0xa0) ||
            (c == 0xed && static_cast<unsigned char>(s[i + 1]) >= 0xa0) ||
            (c == 0xf0 && static_cast<unsigned char>(s[i + 1]) < 0x90) ||
            (c == 0xf4 && static_cast<unsigned char>(s[i + 1]) >= 0x90))
            return false;
        i += n;
    }
    return true;
}

// What could act on a terminal: C0 other than the line feed, DEL, and C1 as
// a byte or, in UTF-8, as a code point.
bool terminal_safe(const std::string& s, bool utf8)
{
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // The line feed is the only control byte allowed. Without UTF-8, any byte from 0x80 up
        // counts, because a single-byte terminal may treat 0x80–0x9F as C1.
        if ((c < 0x20 && c != '\n') || c == 0x7f || (!utf8 && c >= 0x80))
            return false;
        // In UTF-8, U+0080–U+009F is encoded as C2 80 to C2 9F. Here the check is C2 followed by a
        // byte below A0.
        if (utf8 && c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0)
            return false;
    }
    // Under UTF-8 the whole output must also decode, so a stray lead byte cannot combine with the
    // bytes after it.
    return !utf8 || valid_utf8(s);
}

// Two uppercase hex digits, e.g. 27 gives "1B". Three bytes hold both digits and the terminator
// for any b below 256.
std::string hex2(unsigned b)
{
    char buf[3];
    snprintf(buf, sizeof buf, "%02X", b);
    return buf;
}

// Every byte, alone in a name between "bHH:" and "x": the table shows C0,
// DEL and every byte that is not UTF-8 as "#xHH", under a UTF-8 locale and
// under the C locale.
TEST(Cli, TableEscapesEveryByte)
{
    temp_dir dir;
    std::string text = "2026.03.01 10:00:00 [1] startserver pid=1 user=alice\n";
    // One line for each byte value, e.g. byte 0x41 gives the name "b41:Ax". The "x" after the byte
    // shows the byte was not the last thing the table printed.
    for (unsigned b = 0; b < 256; ++b)
        text += "2026.03.01 10:00:01 [1] startapp b" + hex2(b) + ":" + std::string(1, static_cast<char>(b)) + "x\n";
    std::string log = dir.write("brisande.log", text);
    // Both locales must give the same names. A lone byte from 0x80 up is never valid UTF-8, so the
    // UTF-8 locale escapes it too.
    for (const char* locale : {"C.UTF-8", "C"}) {
        SCOPED_TRACE(locale);
        testrun::options o;
        o.locale = locale;
        auto r = run({"--by", "app", log}, o);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The second argument is true only for C.UTF-8, so the C locale is held to the single-byte
        // rule.
        EXPECT_TRUE(terminal_safe(r.out, std::string(locale) != "C")) << r.out;
        for (unsigned b = 0; b < 256; ++b) {
            SCOPED_TRACE(b);
            std::string name = "b" + hex2(b) + ":";
            if (b == 0) { // a NUL byte is never tallyd's: the line does not parse
                EXPECT_EQ(r.out.find("\n" + name), std::string::npos);
                continue;
            }
            // The empty statement leaves the name as "b0A:". The newline ends the startapp line
            // there, and the line "x" that follows fails to parse.
            if (b == '\n') // the line ends there, and "x" is a line of its own
                ;
            else if (b < 0x20 || b >= 0x7f || b == '#')
                name += "#x" + hex2(b) + "x";
            else
                name += std::string(1, static_cast<char>(b)) + "x";
            // The trailing space is the column padding, so "b41:Ax" cannot match a longer name
            // that merely begins with it.
            EXPECT_NE(r.out.find("\n" + name + " "), std::string::npos) << name;
        }
        // Two lines fail to parse: the one with the NUL byte, and the "x" left over from the line
        // feed.
        EXPECT_NE(r.out.find("\nunparsed lines: 2,"), std::string::npos);
    }
}

// Every C1 code point, as UTF-8, and a few characters that the terminal
// shows, or that it cannot.
TEST(Cli, TableEscapesEveryC1CodePoint)
{
    struct Case {
        std::string name, utf8_table, c_table, json;
    };
    std::vector<Case> cases;
    // U+0080 to U+009F are each written as C2 followed by the code point's own byte. For example,
    // U+009B is C2 9B.
    for (unsigned cp = 0x80; cp <= 0x9f; ++cp) {
        std::string bytes = {'\xc2', static_cast<char>(cp)};
        char json[8];
        snprintf(json, sizeof json, "\\u%04x", cp);
        // In the table both bytes of a C1 character are escaped under either locale, e.g.
        // "c9B#xC2#x9B".
        cases.push_back({"c" + hex2(cp) + bytes, "c" + hex2(cp) + "#xC2#x" + hex2(cp),
                         "c" + hex2(cp) + "#xC2#x" + hex2(cp), "c" + hex2(cp) + json});
    }
    // é (C3 A9) is printable, so the UTF-8 table keeps it. Under the C locale each of its bytes is
    // escaped.
    cases.push_back({"p\xc3\xa9", "p\xc3\xa9", "p#xC3#xA9", "p\xc3\xa9"});
    cases.push_back({"w\xe4\xb8\x80", "w\xe4\xb8\x80", "w#xE4#xB8#x80", "w\xe4\xb8\x80"});
    // U+2028 is escaped in the table under both locales, yet JSON and CSV keep it as is.
    cases.push_back({"ls\xe2\x80\xa8", "ls#xE2#x80#xA8", "ls#xE2#x80#xA8", "ls\xe2\x80\xa8"}); // U+2028
    temp_dir dir;
    std::string text = "2026.03.01 10:00:00 [1] startserver pid=1 user=alice\n";
    for (auto& c : cases)
        text += "2026.03.01 10:00:01 [1] startapp " + c.name + "\n";
    std::string log = dir.write("brisande.log", text);
    testrun::options c_locale;
    c_locale.locale = "C";
    // This run uses default options and is held to the UTF-8 expectations.
    auto utf8 = run({"--by", "app", log});
    auto plain = run({"--by", "app", log}, c_locale);
    auto json = run({"--by", "app", "--format", "json", log});
    auto csv = run({"--by", "app", "--format", "csv", log});
    EXPECT_TRUE(terminal_safe(utf8.out, true)) << utf8.out;
    EXPECT_TRUE(terminal_safe(plain.out, false)) << plain.out;
    EXPECT_TRUE(valid_utf8(json.out) && valid_utf8(csv.out));
    for (auto& c : cases) {
        SCOPED_TRACE(c.utf8_table);
        EXPECT_NE(utf8.out.find("\n" + c.utf8_table + " "), std::string::npos);
        EXPECT_NE(plain.out.find("\n" + c.c_table + " "), std::string::npos);
        // With --by app, each JSON group object starts with its "app" field.
        EXPECT_NE(json.out.find("{\"app\": \"" + c.json + "\", "), std::string::npos);
        // CSV keeps every name here byte for byte. None holds a comma, quote or line break, so
        // none is quoted.
        EXPECT_NE(csv.out.find("\r\n" + c.name + ","), std::string::npos);
    }
}

// The escape's own lead is escaped, so that names that differ in the log
// never print alike in JSON or CSV, and both stay UTF-8.
TEST(Cli, NoTwoNamesPrintAlike)
{
    struct Case {
        std::string name, json, csv;
    };
    // A Latin-1 é (E9) becomes "caf#xE9". The literal text "caf#xE9" has its '#' escaped to
    // "caf#x23xE9", so the two stay apart, and each further level adds another "#x23". A '#' not
    // followed by "x" is left as is.
    const Case cases[] = {
        {"caf\xe9", "caf#xE9", "caf#xE9"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"caf#xE9", "caf#x23xE9", "caf#x23xE9"},
        {"caf#x23xE9", "caf#x23x23xE9", "caf#x23x23xE9"},
        {"a#", "a#", "a#"},
        {"a#015", "a#015", "a#015"},
        {"a\r", "a\\r", "\"a\r\""},
        {"x\xc3", "x#xC3", "x#xC3"},
        {"x\xc3\x28", "x#xC3(", "x#xC3("},
    };
    temp_dir dir;
    std::string text = "2026.03.01 10:00:00 [1] startserver pid=1 user=alice\n";
    for (auto& c : cases)
        text += "2026.03.01 10:00:01 [1] startapp " + c.name + "\n";
    std::string log = dir.write("brisande.log", text);
    auto json = run({"--by", "app", "--format", "json", log});
    auto csv = run({"--by", "app", "--format", "csv", log});
    EXPECT_TRUE(valid_utf8(json.out)) << json.out;
    EXPECT_TRUE(valid_utf8(csv.out)) << csv.out;
    for (auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_NE(json.out.find("{\"app\": \"" + c.json + "\", "), std::string::npos);
        // ",1," is the runs column, so each name has a row of its own.
        EXPECT_NE(csv.out.find("\r\n" + c.csv + ",1,"), std::string::npos);
    }
}

// A cell that a spreadsheet would run as a formula gets a single quote in
// front, in CSV only; so does one that begins with a single quote.
TEST(Cli, CsvCellsAreNeverFormulas)
{
    struct Case {
        std::string name, csv;
    };
    const Case cases[] = {
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"'quoted", "''quoted"},
        {"a=1", "a=1"},
    };
    temp_dir dir;
    // "user==cmd" makes the user name "=cmd", so the user column is tested as well as the
    // application column.
    std::string text = "2026.03.01 10:00:00 [1] startserver pid=1 user==cmd\n";
    for (auto& c : cases)
        text += "2026.03.01 10:00:01 [1] startapp " + c.name + "\n";
    std::string log = dir.write("brisande.log", text);
    auto csv = run({"--format", "csv", log});
    auto json = run({"--format", "json", log});
    auto table = run({"--wide", log});
    for (auto& c : cases) {
        SCOPED_TRACE(c.csv);
        // With the default grouping, each row starts with the user cell, which also gets the
        // quote, "'=cmd". A cell with quotes or a CR is quoted after the prefix is added.
        EXPECT_NE(csv.out.find("\r\n'=cmd," + c.csv + ",1,"), std::string::npos) << csv.out;
    }
    // JSON keeps the name unchanged, with no quote in front.
    EXPECT_NE(json.out.find("{\"user\": \"=cmd\", \"app\": \"=HYPERLINK(\\\"http://x\\\",\\\"y\\\")\", "),
              std::string::npos);
    // The table, shown whole with --wide, keeps both names unprefixed too.
    EXPECT_NE(table.out.find("\n=cmd  =HYPERLINK(\"http://x\",\"y\")  "), std::string::npos) << table.out;
}

// Names are cut to 32 columns as the terminal shows them, marked with an
// ellipsis ("..." under a locale that is not UTF-8); --wide shows them whole.
TEST(Cli, TableCutsLongNames)
{
    const std::string long_name(4096, 'L');
    // Each of the 40 CJK characters is three bytes wide and takes two columns, 80 columns in all.
    // The twenty FF bytes are not UTF-8.
    std::string wide_chars, bad_bytes(20, '\xff');
    for (int i = 0; i < 40; ++i)
        wide_chars += "\xe4\xb8\x80"; // two columns each
    temp_dir dir;
    std::string text = "2026.03.01 10:00:00 [1] startserver pid=1 user=alice\n";
    for (auto& name : {long_name, wide_chars, bad_bytes, std::string("short")})
        text += "2026.03.01 10:00:01 [1] startapp " + name + "\n";
    text += "2026.03.01 10:00:02 [1] stopserver\n";
    std::string log = dir.write("brisande.log", text);
    // A row whose name takes that many columns; names are 32 columns wide here.
    auto row = [](const std::string& name, size_t columns) {
        // The row is padded to 32 columns, so columns must never exceed 32.
        return name + std::string(32 - columns, ' ') +
               "     1  0:00:01  0:00:01        0       0     0     0     1  2026.03.01 10:00:01\n";
    };
    // "APPLICATION" is 11 columns, and 21 spaces pad it to the 32-column name width.
    const std::string head = "APPLICATION" + std::string(21, ' ') +
                             "  RUNS     TIME   MEDIAN  CRASHED  KILLED  LOST  OPEN  PEAK                   AT\n";
    // U+2026, the one-column ellipsis used under UTF-8.
    const std::string mark = "\xe2\x80\xa6";
    std::string ff7, wide15;
    for (int i = 0; i < 7; ++i)
        ff7 += "#xFF";
    for (int i = 0; i < 15; ++i)
        wide15 += "\xe4\xb8\x80";

    // Widths are those of the cut names.
    auto utf8 = run({"--by", "app", log});
    // Under UTF-8: 31 L plus the mark is 32 columns. 15 CJK characters plus the mark is 31, since
    // a 16th would make 33. Seven "#xFF" plus the mark is 29, since an eighth would make 33. Rows
    // sort bytewise: 'L', 's', E4, FF.
    EXPECT_EQ(utf8.out.substr(0, utf8.out.find("\n\n") + 1),
              head + row(std::string(31, 'L') + mark, 32) + row("short", 5) + row(wide15 + mark, 31) +
                  row(ff7 + mark, 29));

    testrun::options c_locale;
    c_locale.locale = "C";
    auto plain = run({"--by", "app", log}, c_locale);
    // Under C the mark is "..." (3 columns): 29 L give 32. Each CJK byte becomes a 4-column
    // "#xHH", so seven escapes (28) plus "..." give 31, cutting the third character midway. Seven
    // "#xFF" plus "..." also give 31.
    EXPECT_EQ(plain.out.substr(0, plain.out.find("\n\n") + 1),
              head + row(std::string(29, 'L') + "...", 32) + row("short", 5) +
                  row("#xE4#xB8#x80#xE4#xB8#x80#xE4...", 31) + row(ff7 + "...", 31));

    auto wide = run({"--by", "app", "--wide", log});
    EXPECT_NE(wide.out.find("\n" + long_name + "  "), std::string::npos);
    // With --wide the column is as wide as the longest name, 4096. The 80-column CJK name gets
    // 4016 spaces before the two-space gap.
    EXPECT_NE(wide.out.find("\n" + wide_chars + std::string(4096 - 80, ' ') + "  "), std::string::npos);
    // CSV and JSON never cut names.
    for (const char* format : {"csv", "json"}) {
        auto whole = run({"--by", "app", "--format", format, log});
        EXPECT_NE(whole.out.find(long_name), std::string::npos) << format;
        EXPECT_NE(whole.out.find(wide_chars), std::string::npos) << format;
    }
}

// When memory runs out the program says where it got to and ends with a
// status of its own, without a report.
TEST(Cli, OutOfMemoryEndsWithAMessage)
{
    temp_dir dir;
    std::string log = dir / "brisande.log.gz";
    // 80 MB of distinct names, in a small gzip file.
    FILE* gz = popen(("/bin/gzip -1 -n -c > '" + log + "'").c_str(), "w");
    ASSERT_NE(gz, nullptr);
    fputs("2026.03.01 10:00:00 [1] startserver pid=1 user=alice\n", gz);
    const std::string filler(2000, 'x');
    // 40000 names of 2006 characters, each distinct through its six-digit prefix, about 80 MB once
    // read.
    for (int i = 0; i < 40000; ++i)
        fprintf(gz, "2026.03.01 10:00:01 [1] startapp %06d%s\n", i, filler.c_str());
    ASSERT_EQ(pclose(gz), 0);
    testrun::options o;
    // The memory is capped at 32 MiB, or 48 MiB when testrun::emulated() is true.
    o.memory_mib = testrun::emulated() ? 48 : 32;
    o.limit = std::chrono::milliseconds(60000);
    auto r = run({log}, o);
    // Running out of memory has a status of its own, 3, and no partial report goes to standard
    // output.
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.out, "");
    // "at line N of FILE (G groups so far)": each application started so
    // far is a group, one a line after the first.
    const std::string head = "tallyreport: out of memory at line ";
    const std::string middle = " of " + log + " (";
    const std::string tail = " groups so far); no report\n";
    ASSERT_GT(r.err.size(), head.size() + middle.size() + tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    size_t at = r.err.find(middle);
    ASSERT_NE(at, std::string::npos) << r.err;
    // The line number sits between the fixed head and " of FILE (".
    std::string line = r.err.substr(head.size(), at - head.size());
    std::string groups = r.err.substr(at + middle.size(), r.err.size() - tail.size() - at - middle.size());
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << r.err;
    EXPECT_EQ(groups.find_first_not_of("0123456789"), std::string::npos) << r.err;
    EXPECT_GT(std::stoul(line), 1000u);
    // There is at most one group for each line read, since the first line, the startserver, starts
    // none.
    EXPECT_LE(std::stoul(groups), std::stoul(line));
}

// Among the rotated copies only regular files are read; a FIFO there must not
// hold the report up, and is reported like an unreadable file.
TEST(Cli, RotatedCopiesMustBeRegularFiles)
{
    temp_dir dir;
    // The current log only stops the run, at 10:00:09. Its start is in brisande.log.1, at
    // 10:00:01, so the run lasts 8 s. This holds only if the rotated copy is read before the
    // current log.
    std::string log = dir.write("brisande.log", "2026.03.01 10:00:09 [1] stopapp a\n2026.03.01 10:00:09 [1] stopserver\n");
    dir.write("brisande.log.1", "2026.03.01 10:00:00 [1] startserver pid=1 user=alice\n"
                                "2026.03.01 10:00:01 [1] startapp a\n");
    // Opening a FIFO for reading would block until a writer comes. The 10 s limit bounds the run
    // if the program tried to.
    ASSERT_EQ(mkfifo((dir / "brisande.log.6").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "brisande.log.5").c_str(), 0700), 0);
    testrun::options o;
    o.limit = std::chrono::milliseconds(10000);
    auto r = run({"--rotated", "--format", "csv", log}, o);
    // Status 1, and still a full report: the skipped copies do not stop the rest.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "user,app,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at\r\n"
                     "alice,a,1,8,8,0,0,0,0,1,2026-03-01T10:00:01+00:00\r\n");
    // The two copies are reported .6 first, then .5.
    EXPECT_EQ(r.err, "tallyreport: " + (dir / "brisande.log.6") + ": not a regular file\n" + "tallyreport: " +
                         (dir / "brisande.log.5") + ": not a regular file\n");
}

// A FILE named on the command line may be a pipe, as with <(zcat ...), or a
// FIFO.
TEST(Cli, FileArgumentMayBeAPipe)
{
    const std::string text = two_runs;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // pipe2 set close-on-exec on both ends. Clearing it on the reading end alone lets the program
    // inherit that end while the writing end is closed in it.
    ASSERT_EQ(fcntl(fds[0], F_SETFD, 0), 0); // the program inherits the reading end
    // The whole text is written before the program starts. It is a few hundred bytes, well within
    // a pipe's buffer, so the write does not block.
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Closing the writing end here gives the program end of file after the text.
    close(fds[1]);
    auto piped = run({"--format", "csv", "--rotated", "/dev/fd/" + std::to_string(fds[0])});
    close(fds[0]);
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.out, "user,app,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at\r\n"
                         "alice,notepad,2,7290,3645,0,1,0,0,1,2026-03-01T10:00:00+00:00\r\n");

    temp_dir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        // Bounded: the program opens the FIFO soon, or the test fails.
        auto deadline = std::chrono::steady_clock::now() + testrun::bound(std::chrono::milliseconds(10000));
        int fd;
        // A nonblocking open of a FIFO for writing fails until a reader has it open, so this polls
        // every 5 ms until the program opens it or the deadline passes.
        while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (fd >= 0) {
            // Clearing O_NONBLOCK lets the write wait for room instead of failing part way.
            fcntl(fd, F_SETFL, 0);
            if (write(fd, text.data(), text.size()) < 0)
                perror("write");
            close(fd);
        }
    });
    testrun::options o;
    o.limit = std::chrono::milliseconds(10000);
    auto named = run({"--format", "csv", fifo}, o);
    // The writer is joined only after run returns, since the program is the FIFO's reader.
    writer.join();
    EXPECT_EQ(named.exit_code, 0) << named.err;
    EXPECT_EQ(named.out, piped.out);
}

// "tallyreport | head" ends the program by SIGPIPE, as any filter.
TEST(Cli, ReaderThatStopsEndsItBySigpipe)
{
    temp_dir dir;
    std::string text = "2026.03.01 10:00:00 [1] startserver pid=1 user=alice\n";
    // With 20000 groups the report is far larger than a pipe buffer, so the program is still
    // writing when the reader stops.
    for (int i = 0; i < 20000; ++i)
        text += "2026.03.01 10:00:01 [1] startapp app" + std::to_string(i) + "\n";
    std::string log = dir.write("brisande.log", text);
    // The command starts with whatever test_support::emulator() gives, then the binary and the
    // log.
    std::vector<std::string> command = test_support::emulator();
    command.insert(command.end(), {TALLYREPORT_BINARY, log});
    std::vector<char*> argv;
    for (auto& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        // dup2 gives the copy on descriptor 1 no close-on-exec flag, so standard output survives
        // execv while the pipe's own descriptors close.
        dup2(out[1], 1);
        setenv("TZ", "UTC", 1);
        execv(argv[0], argv.data());
        // Status 127 marks a failed execv in the child.
        _exit(127);
    }
    // The parent closes its writing end, so the reading end is left as the pipe's only reader.
    close(out[1]);
    char buf[100];
    EXPECT_GT(read(out[0], buf, sizeof buf), 0);
    // After one read of up to 100 bytes the reading end is closed. Any write the program makes
    // after that raises SIGPIPE.
    close(out[0]);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + testrun::bound(std::chrono::milliseconds(20000));
    pid_t done;
    // The wait polls every 5 ms up to a bounded deadline. A program that does not end is killed,
    // and is then reaped so the status check fails plainly.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    // Death by SIGPIPE itself is required, not an exit status reporting a write error.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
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
    // A missing file, a readable log and a directory are named together. Only the log is counted,
    // and each of the others gets one line on standard error, in the order given.
    auto r = run({"--format", "csv", missing, log, dir.path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "user,app,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at\r\n"
                     "alice,notepad,2,7290,3645,0,1,0,0,1,2026-03-01T10:00:00+00:00\r\n");
    EXPECT_EQ(r.err, "tallyreport: " + missing + ": No such file or directory\n" + "tallyreport: " +
                         dir.path + ": Is a directory\n");

    auto gz = run({"--format", "csv", cut});
    EXPECT_EQ(gz.exit_code, 1);
    // find is used because the cut stream may bring other lines to standard error besides this
    // message.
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
    EXPECT_EQ(piped.exit_code, 0);
    // With no input the report is still complete JSON: no groups, a peak of 0 whose time is null,
    // and an empty holder list.
    EXPECT_EQ(piped.out, "{\"groups\": [],\n\"peak\": {\"apps\": 0, \"at\": null, \"holders\": []}, \"unparsed\": 0, \"ambiguous\": 0, "
                         "\"flagged\": 0}\n");
    // The direct run on the same log must also succeed.
    EXPECT_EQ(direct.exit_code, 0);
}

} // namespace
