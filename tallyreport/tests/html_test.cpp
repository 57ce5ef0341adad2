// tallyreport tests: the page of -f html, byte for byte where it matters:
// the policy that keeps the browser from running or fetching anything, the
// window, the peak, the totals from the same columns as the other formats,
// and every name escaped for where it stands. The page in a real browser is
// page_test.py's.
#include <gtest/gtest.h>

#include "run_tool.h"

#include <string>
#include <vector>

using testrun::run;
using testrun::temp_dir;

namespace {

// alice runs excel from 08:00 to 09:00 and bob from 08:10 until a crash at 09:00. So the totals
// read 1:00:00 and 0:50:00 with one crash, and from 08:10:00 two applications run at once while
// each user's own peak stays 1.
const std::string two_users =
    "2026.03.02 08:00:00 [1] startserver pid=1 user=alice\n"
    "2026.03.02 08:00:00 [1] startapp excel\n"
    "2026.03.02 08:10:00 [2] startserver pid=2 user=bob\n"
    "2026.03.02 08:10:00 [2] startapp excel\n"
    "2026.03.02 09:00:00 [1] stopapp excel\n"
    "2026.03.02 09:00:00 [1] stopserver\n"
    "2026.03.02 09:00:00 [2] stopapp excel (crash)\n"
    "2026.03.02 09:00:00 [2] stopserver (crash)\n";

// Returns the text from the first from through the first to after it, with both markers included,
// so the expected strings spell them out. A missing marker gives a "(no ...)" text naming that
// marker, which fails the comparison readably instead of throwing from substr.
std::string between(const std::string& text, const std::string& from, const std::string& to)
{
    size_t a = text.find(from);
    if (a == std::string::npos)
        return "(no " + from + ")";
    size_t b = text.find(to, a);
    // The length b + to.size() - a keeps the end marker: between("x<h1>A</h1>y", "<h1>", "</h1>")
    // gives "<h1>A</h1>".
    return b == std::string::npos ? "(no " + to + ")" : text.substr(a, b + to.size() - a);
}

TEST(Html, HeadAllowsNothingButItsOwnStyle)
{
    temp_dir dir;
    auto r = run({"-f", "html", dir.write("brisande.log", two_users)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Everything before the style element is pinned byte for byte: the policy lets only inline
    // style apply and refuses every other source, a base URL and form targets.
    EXPECT_EQ(r.out.substr(0, r.out.find("<style>")),
              "<!DOCTYPE html>\n"
              "<html lang=\"en\">\n"
              "<head>\n"
              "<meta charset=\"utf-8\">\n"
              "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
              "base-uri 'none'; form-action 'none'\">\n"
              "<meta name=\"referrer\" content=\"no-referrer\">\n"
              "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
              "<title>Applications run</title>\n");
    // The closing tags are exactly the last 16 bytes, so nothing follows the document.
    EXPECT_EQ(r.out.substr(r.out.size() - 16), "</body>\n</html>\n");
    // No script, nothing fetched, no handler.
    for (const char* word : {"<script", "src=", "href=", "url(", "@import", "onload", "<link", "<img"})
        EXPECT_EQ(r.out.find(word), std::string::npos) << word;
}

TEST(Html, WindowPeakAndTotals)
{
    temp_dir dir;
    std::string log = dir.write("brisande.log", two_users);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* tz;
        std::string window;
    };
    // Each bound is shown in the zone given to the run, with its offset in datetime and the zone's
    // abbreviations. For example, -u 2026-03-03T00:00:00Z in New York becomes 19:00:00 the day
    // before at -05:00, a bare date is local midnight, and a zone without daylight saving names
    // one abbreviation.
    const Case cases[] = {
        {"whole log", {}, "UTC", "<p>The whole log. Times are local (UTC).</p>"},
        {"since", {"-s", "2026-03-02"}, "Europe/Berlin",
         "<p>From <time datetime=\"2026-03-02T00:00:00+01:00\">2026.03.02 00:00:00</time>. "
         "Times are local (CET and CEST).</p>"},
        {"until", {"-u", "2026-03-03T00:00:00Z"}, "America/New_York",
         "<p>Up to <time datetime=\"2026-03-02T19:00:00-05:00\">2026.03.02 19:00:00</time>. "
         "Times are local (EST and EDT).</p>"},
        {"both", {"-s", "2026-03-02", "-u", "2026-03-03"}, "Asia/Kolkata",
         "<p>From <time datetime=\"2026-03-02T00:00:00+05:30\">2026.03.02 00:00:00</time> up to "
         "<time datetime=\"2026-03-03T00:00:00+05:30\">2026.03.03 00:00:00</time>. Times are local (IST).</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-f", "html"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(log);
        auto r = run(args, c.tz);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The span runs from the heading to the first closing paragraph, so the window sentence
        // must follow the h1 directly.
        EXPECT_EQ(between(r.out, "<h1>", "</p>\n"), "<h1>Applications run</h1>\n" + c.window + "\n");
    }

    // The peak sentence names each user running at the peak with their count, here one each at
    // 08:10:00.
    auto r = run({"-f", "html", log});
    EXPECT_NE(r.out.find("<p>Peak: 2 applications running at once, at 2026.03.02 08:10:00, by alice (1), bob (1).</p>\n"), std::string::npos)
        << r.out;
    // The default grouping is user and application. Each row matches its run: 1:00:00 and 0:50:00,
    // bob's crash counted, and each row's peak of 1 at its own start.
    EXPECT_EQ(between(r.out, "<h2>Totals</h2>", "</table>\n"),
              "<h2>Totals</h2>\n<table>\n"
              "<thead><tr><th scope=\"col\">USER</th><th scope=\"col\">APPLICATION</th>"
              "<th scope=\"col\" class=\"n\">RUNS</th><th scope=\"col\" class=\"n\">TIME</th>"
              "<th scope=\"col\" class=\"n\">MEDIAN</th><th scope=\"col\" class=\"n\">CRASHED</th>"
              "<th scope=\"col\" class=\"n\">KILLED</th><th scope=\"col\" class=\"n\">LOST</th>"
              "<th scope=\"col\" class=\"n\">OPEN</th><th scope=\"col\" class=\"n\">PEAK</th>"
              "<th scope=\"col\" class=\"n\">AT</th></tr></thead>\n"
              "<tbody>\n"
              "<tr><td>alice</td><td>excel</td><td class=\"n\">1</td><td class=\"n\">1:00:00</td>"
              "<td class=\"n\">1:00:00</td><td class=\"n\">0</td><td class=\"n\">0</td><td class=\"n\">0</td>"
              "<td class=\"n\">0</td><td class=\"n\">1</td><td class=\"n\">2026.03.02 08:00:00</td></tr>\n"
              "<tr><td>bob</td><td>excel</td><td class=\"n\">1</td><td class=\"n\">0:50:00</td>"
              "<td class=\"n\">0:50:00</td><td class=\"n\">1</td><td class=\"n\">0</td><td class=\"n\">0</td>"
              "<td class=\"n\">0</td><td class=\"n\">1</td><td class=\"n\">2026.03.02 08:10:00</td></tr>\n"
              "</tbody>\n</table>\n");
    EXPECT_NE(r.out.find("<p>Unparsed lines: 0, ambiguous lines: 0, flagged runs: 0.</p>\n"), std::string::npos);

    // An empty log still yields a whole page: the sentence for no run and a table body with no
    // rows.
    auto empty = run({"-f", "html", dir.write("empty.log", "")});
    EXPECT_NE(empty.out.find("<p>Peak: no application ran.</p>\n"), std::string::npos) << empty.out;
    EXPECT_NE(empty.out.find("<tbody>\n</tbody>\n"), std::string::npos);
}

// Each name as the page writes it: the five characters of HTML's syntax as
// references, controls, noncharacters and bytes that are not UTF-8 in the
// table's "#xHH", the rest as it is.
TEST(Html, NamesEscapedForWhereTheyStand)
{
    struct Case {
        std::string name, shown;
    };
    // Existing references are escaped again. A '#' followed by x becomes #x23, so a name can never
    // pass for one of the table's escapes, while a '#' before a digit stays. Valid multibyte
    // letters pass untouched.
    const Case cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"\"><svg onload=alert(2)>", "&quot;&gt;&lt;svg onload=alert(2)&gt;"},
        {"'single'", "&#39;single&#39;"},
        {"a & b &amp;", "a &amp; b &amp;amp;"},
        {"]]></style><!--", "]]&gt;&lt;/style&gt;&lt;!--"},
        {"bad\xff\xfe", "bad#xFF#xFE"},
        {"tab\tesc\x1b" "del\x7f", "tab#x09esc#x1Bdel#x7F"},
        {"c1\xc2\x85" "nc\xef\xb7\x90\xef\xbf\xbf\xf0\x9f\xbf\xbe", "c1#xC2#x85nc#xEF#xB7#x90#xEF#xBF#xBF#xF0#x9F#xBF#xBE"},
        {"#x41 and #015", "#x23x41 and #015"},
        {"Caf\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x98\x80", "Caf\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x98\x80"},
    };
    temp_dir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // The same file is rewritten for each case, with the name as u's only application, run for
        // one second.
        std::string log = dir.write("brisande.log", "2026.03.02 08:00:00 [1] startserver pid=1 user=u\n"
                                                    "2026.03.02 08:00:00 [1] startapp " + c.name + "\n"
                                                    "2026.03.02 08:00:01 [1] stopserver\n");
        auto r = run({"-f", "html", log});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The escaped name must be the cell right after the user's.
        EXPECT_NE(r.out.find("<tr><td>u</td><td>" + c.shown + "</td>"), std::string::npos) << r.out;
    }
}

} // namespace
