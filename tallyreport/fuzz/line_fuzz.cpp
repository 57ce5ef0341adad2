// tallyreport fuzz target: arbitrary bytes as lines of the log, through the
// line parser and then through the reconstruction and all three reports.
#include "report.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>

// Every byte sequence the JSON report and the table write must be UTF-8
// without raw control characters (C0, DEL, C1) other than their line feeds;
// CSV must be UTF-8.
static void check_utf8(const std::string& s, bool controls)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (!controls && ((c < 0x20 && c != '\n') || c == 0x7f))
                abort();
            ++i;
            continue;
        }
        if (!controls && c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0)
            abort();
        size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (n == 0 || i + n > s.size())
            abort();
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
                abort();
        i += n;
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A zone with daylight saving, so that the repeated and skipped hours are reached.
    setenv("TZ", "Europe/Berlin", 1);
    setlocale(LC_CTYPE, "C.UTF-8");
    return 0;
}

static std::string report(tally& t, const report_options& opts)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    if (!out)
        abort();
    write_report(t, opts, out);
    fclose(out);
    std::string s(buf, size);
    free(buf);
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    uint64_t lines = 0, startapps = 0;
    for (size_t start = 0; start <= input.size();) {
        size_t lf = input.find('\n', start);
        std::string_view line = input.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        ++lines;
        log_line l;
        if (parse_line(line, l)) {
            if (l.stamp != line.substr(0, 19) || l.text.data() < line.data() ||
                l.text.data() + l.text.size() > line.data() + line.size())
                abort();
            if (l.kind == LINE_STOPSERVER && l.has_reason == l.text.empty())
                abort();
            if (l.kind == LINE_STARTSERVER && l.text.empty())
                abort();
            startapps += l.kind == LINE_STARTAPP;
        }
        if (lf == std::string_view::npos)
            break;
        start = lf + 1;
    }
    for (group_by by : {BY_USER, BY_APP, BY_USER_APP}) {
        tally_options opts;
        opts.by = by;
        opts.verbose = by == BY_USER_APP;
        tally t(opts);
        t.begin_file("fuzz");
        for (size_t start = 0; start < input.size();) {
            size_t lf = input.find('\n', start);
            if (lf == std::string_view::npos)
                lf = input.size();
            t.add_line(input.substr(start, lf - start));
            start = lf + 1;
        }
        t.finish();
        if (t.peak_apps() > startapps || t.problems.unparsed + t.problems.ambiguous > lines)
            abort();
        uint64_t runs = 0;
        std::vector<uint32_t> order = t.report_order();
        if (order.size() > t.group_count())
            abort();
        for (uint32_t i : order) {
            const group_totals& g = t.group(i);
            // Without a window every run that counts starts in it.
            if (g.crashed + g.killed + g.lost + g.open > g.runs || g.runs == 0 || g.peak == 0 || g.peak > lines)
                abort();
            runs += g.runs;
        }
        if (by != BY_USER && runs > startapps)
            abort();
        report_options out;
        out.format = FORMAT_JSON;
        check_utf8(report(t, out), false);
        out.format = FORMAT_CSV;
        check_utf8(report(t, out), true);
        out.format = FORMAT_TABLE;
        out.utf8 = true;
        check_utf8(report(t, out), false);
        out.wide = true;
        check_utf8(report(t, out), false);
        out.format = FORMAT_HTML;
        check_utf8(report(t, out), false);
        if (opts.verbose) {
            // As many named as counted, written without a control character.
            if (t.named(PROBLEM_UNPARSED) != t.problems.unparsed || t.named(PROBLEM_AMBIGUOUS) != t.problems.ambiguous)
                abort();
            char* buf = nullptr;
            size_t size = 0;
            FILE* err = open_memstream(&buf, &size);
            if (!err)
                abort();
            t.write_problems(err, true);
            fclose(err);
            check_utf8(std::string(buf, size), false);
            free(buf);
        }
    }
    return 0;
}
