// tallyreport: the report as one HTML5 page: no script and no resource
// from anywhere (a Content-Security-Policy that allows only the page's own
// style says so to the browser too), readable without its style and
// printable. Every text from the log is written by html_text, in element
// text and attribute alike.
#include "html.h"

#include <time.h>

#include <string>

#include "clock.h"
#include "escape.h"
#include "report.h"

namespace {

const char page_head[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
    "base-uri 'none'; form-action 'none'\">\n"
    "<meta name=\"referrer\" content=\"no-referrer\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Applications run</title>\n"
    "<style>\n"
    "body{font-family:sans-serif;color:#000;background:#fff;margin:1em auto;max-width:75em;padding:0 1em}\n"
    "table{border-collapse:collapse;margin:.5em 0}\n"
    "th,td{padding:.15em .6em;border-bottom:1px solid #bbb;text-align:left;vertical-align:top}\n"
    "th{border-bottom:2px solid #000}\n"
    ".n{text-align:right;font-variant-numeric:tabular-nums}\n"
    "td{overflow-wrap:anywhere}\n"
    "section{break-inside:avoid;page-break-inside:avoid}\n"
    "svg{display:block;width:100%;height:auto;max-height:16em}\n"
    "@media print{body{max-width:none;margin:0;font-size:10pt}thead{display:table-header-group}"
    "tr{break-inside:avoid;page-break-inside:avoid}}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n";

void put(std::string& out, FILE* f)
{
    fwrite(out.data(), 1, out.size(), f);
    out.clear();
}

// An instant in the log's own form, with its ISO 8601 reading for machines.
void put_time(std::string& out, int64_t t)
{
    out += "<time datetime=\"";
    out += iso_stamp(t);
    out += "\">";
    out += log_stamp(t);
    out += "</time>";
}

// The zone's names, as the C library has them from TZ.
void put_zone(std::string& out)
{
    tzset();
    html_text(out, tzname[0]);
    if (daylight && std::string_view(tzname[1]) != tzname[0]) {
        out += " and ";
        html_text(out, tzname[1]);
    }
}

void put_window(std::string& out, const tally_options& o)
{
    out += "<p>";
    if (o.since == INT64_MIN && o.until == INT64_MAX) {
        out += "The whole log";
    } else if (o.until == INT64_MAX) {
        out += "From ";
        put_time(out, o.since);
    } else if (o.since == INT64_MIN) {
        out += "Up to ";
        put_time(out, o.until);
    } else {
        out += "From ";
        put_time(out, o.since);
        out += " up to ";
        put_time(out, o.until);
    }
    out += ". Times are local (";
    put_zone(out);
    out += ").</p>\n";
}

// The totals, one row a group, from the same columns as the table, CSV and JSON.
void put_totals(tally& t, const std::vector<uint32_t>& order, std::string& out, FILE* f)
{
    std::vector<const column*> cols = report_columns(t);
    out += "<h2>Totals</h2>\n<table>\n<thead><tr>";
    for (const column* c : cols) {
        out += c->kind == CELL_NAME ? "<th scope=\"col\">" : "<th scope=\"col\" class=\"n\">";
        out += c->head;
        out += "</th>";
    }
    out += "</tr></thead>\n<tbody>\n";
    for (uint32_t i : order) {
        report_row r = make_row(t, i);
        out += "<tr>";
        for (const column* c : cols) {
            cell v = c->value(t, r);
            out += c->kind == CELL_NAME ? "<td>" : "<td class=\"n\">";
            if (!v.present)
                out += "-";
            else if (c->kind == CELL_NAME)
                html_text(out, v.text);
            else if (c->kind == CELL_SECONDS)
                out += duration(v.number);
            else if (c->kind == CELL_COUNT)
                out += std::to_string(v.number);
            else
                html_text(out, v.text);
            out += "</td>";
        }
        out += "</tr>\n";
        if (out.size() >= 1 << 16)
            put(out, f);
    }
    out += "</tbody>\n</table>\n";
}

} // namespace

void write_page(tally& t, const std::vector<uint32_t>& order, FILE* f)
{
    std::string out = page_head;
    out += "<h1>Applications run</h1>\n";
    put_window(out, t.options());
    out += "<p>Peak: ";
    if (t.peak_apps() > 0) {
        out += std::to_string(t.peak_apps());
        out += t.peak_apps() == 1 ? " application" : " applications";
        out += " running at once, at ";
        html_text(out, t.peak_at());
    } else {
        out += "no application ran";
    }
    out += ".</p>\n";
    put_totals(t, order, out, f);
    out += "<p>Unparsed lines: " + std::to_string(t.problems.unparsed) +
           ", ambiguous lines: " + std::to_string(t.problems.ambiguous) +
           ", flagged runs: " + std::to_string(t.problems.flagged) + ".</p>\n";
    out += "</body>\n</html>\n";
    put(out, f);
}
