// tallyreport tests: the line parser, line by line, in process.
#include <gtest/gtest.h>

#include "tallyreport.h"

namespace {

TEST(Parse, Lines)
{
    struct Case {
        const char* line;
        bool ok;
        line_kind kind = LINE_STARTAPP;
        int32_t pid = 0;
        const char* text = "";
        bool has_reason = false;
    };
    const Case cases[] = {
        {"2026.03.01 10:00:00 [4711] startserver pid=4711 user=alice", true, LINE_STARTSERVER, 4711, "alice", false},
        {"2026.03.01 10:00:00 [4711] startserver pid=4711 user=(null)", true, LINE_STARTSERVER, 4711, "(null)", false},
        {"2026.03.01 10:00:00 [-5] startserver pid=-5 user=x", true, LINE_STARTSERVER, -5, "x", false},
        {"2026.03.01 10:00:00 [4711] startserver pid=4712 user=alice", false},
        {"2026.03.01 10:00:00 [4711] startserver pid=4711 user=", false},
        {"2026.03.01 10:00:00 [4711] startserver pid=4711 user=al ice", false},
        {"2026.03.01 10:00:00 [4711] startserver pid=4711", false},
        {"2026.03.01 10:00:00 [4711] startapp Microsoft Word", true, LINE_STARTAPP, 4711, "Microsoft Word", false},
        {"2026.03.01 10:00:00 [4711] startapp ", true, LINE_STARTAPP, 4711, "", false},
        {"2026.03.01 10:00:00 [4711] startapp x#015y", true, LINE_STARTAPP, 4711, "x#015y", false},
        {"2026.03.01 10:00:00 [4711] startapp", false},
        {"2026.03.01 10:00:00 [4711] stopapp Calc (x)", true, LINE_STOPAPP, 4711, "Calc (x)", false},
        {"2026.03.01 10:00:00 [4711] stopapp (null) (crash)", true, LINE_STOPAPP, 4711, "(null) (crash)", false},
        {"2026.03.01 10:00:00 [4711] stopserver", true, LINE_STOPSERVER, 4711, "", false},
        {"2026.03.01 10:00:00 [4711] stopserver (Connection reset by peer)", true, LINE_STOPSERVER, 4711,
         "Connection reset by peer", true},
        {"2026.03.01 10:00:00 [4711] stopserver ()", false},
        {"2026.03.01 10:00:00 [4711] stopserver (crash", false},
        {"2026.03.01 10:00:00 [4711] stopserverx", false},
        {"2026.03.01 10:00:00 [0] startapp x", true, LINE_STARTAPP, 0, "x", false},
        {"2026.03.01 10:00:00 [04711] startapp x", false},
        {"2026.03.01 10:00:00 [+4711] startapp x", false},
        {"2026.03.01 10:00:00 [-0] startapp x", false},
        {"2026.03.01 10:00:00 [2147483648] startapp x", false},
        {"2026.03.01 10:00:00 [-2147483648] startapp x", true, LINE_STARTAPP, INT32_MIN, "x", false},
        {"2026.03.01 10:00:00 [4711]  startapp x", false},
        {"2026.03.01 10:00:00 [4711] STARTAPP x", false},
        {"2026.13.01 10:00:00 [4711] startapp x", false},
        {"2026.03.01 24:00:00 [4711] startapp x", false},
        {"2026-03-01 10:00:00 [4711] startapp x", false},
        {"2026.03.01 10:00:00 4711 startapp x", false},
        {"", false},
        {"2026.03.01 10:00:00 [4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log_line l;
        ASSERT_EQ(parse_line(c.line, l), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(l.kind, c.kind);
        EXPECT_EQ(l.pid, c.pid);
        EXPECT_EQ(l.text, c.text);
        EXPECT_EQ(l.has_reason, c.has_reason);
        EXPECT_EQ(l.stamp, "2026.03.01 10:00:00");
        EXPECT_EQ(l.when.year, 2026);
        EXPECT_EQ(l.when.second, 0);
    }
    // A NUL byte is never tallyd's.
    log_line l;
    EXPECT_FALSE(parse_line(std::string_view("2026.03.01 10:00:00 [1] startapp a\0b", 36), l));
}

} // namespace
