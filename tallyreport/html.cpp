// tallyreport: the report as one HTML5 page: no script and no resource
// from anywhere (a Content-Security-Policy that allows only the page's own
// style says so to the browser too), readable without its style and
// printable. Every text from the log is written by html_text, in element
// text and attribute alike.
#include "html.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "chart.h"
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
    "td.n{overflow-wrap:normal}\n"
    "section{break-inside:avoid;page-break-inside:avoid}\n"
    "svg{display:block;width:100%;height:auto;max-height:16em}\n"
    "svg text{font-size:13px}\n"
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

// ---- charts ---------------------------------------------------------------------

// The chart's frame, in the outer SVG's units: the plot, the axis labels
// below it and the values to its left. The bars have a plot of their own,
// one slot of bar_pitch units an interval, stretched to the frame's width
// (the labels are not stretched).
constexpr int frame_w = 1000, frame_h = 224, plot_x = 56, plot_y = 28, plot_w = 930, plot_h = 150;
constexpr int bar_pitch = 10, bar_w = 8;
constexpr int axis_labels = 6;

const char* unit_name(every_unit u)
{
    switch (u) {
    case EVERY_HOUR:
        return "hour";
    case EVERY_DAY:
        return "day";
    case EVERY_WEEK:
        return "week (from Monday)";
    default:
        return "month";
    }
}

// An interval's name as the axis shows it, in the log's own form: the hour
// with its date, the date (a week's Monday), or the month. A cut interval
// is named by its whole start.
std::string interval_label(every_unit u, const chart_bar& b)
{
    std::string stamp = log_stamp(b.span.start);
    if (b.partial)
        return stamp;
    switch (u) {
    case EVERY_HOUR:
        return stamp.substr(0, 16);
    case EVERY_MONTH:
        return stamp.substr(0, 7);
    default:
        return stamp.substr(0, 10);
    }
}

// A length in the bars' units, to two decimals at most.
void put_units(std::string& out, double v)
{
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%.2f", v);
    while (n > 0 && buf[n - 1] == '0')
        --n;
    if (n > 0 && buf[n - 1] == '.')
        --n;
    out.append(buf, static_cast<size_t>(n));
}

// One application's chart: a bar an interval as high as its peak, each
// with its value and when it was first reached in its title (idle
// intervals have none); the axis names intervals in local time.
void put_chart(std::string& out, every_unit u, std::string_view name, const std::vector<chart_bar>& bars)
{
    uint32_t top = 0;
    for (const chart_bar& b : bars)
        top = std::max(top, b.peak);
    std::string caption = "Most runs at once per ";
    caption += unit_name(u);
    out += "<section>\n<h3>";
    html_text(out, name);
    out += "</h3>\n<svg viewBox=\"0 0 " + std::to_string(frame_w) + " " + std::to_string(frame_h) +
           "\" role=\"img\" aria-label=\"";
    html_text(out, name);
    out += ": " + caption + "\">\n<title>";
    html_text(out, name);
    out += ": " + caption + "</title>\n";
    // The values at the top and the foot of the plot, and the axis.
    const int foot = plot_y + plot_h;
    out += "<text x=\"" + std::to_string(plot_x - 6) + "\" y=\"" + std::to_string(plot_y + 5) +
           "\" text-anchor=\"end\">" + std::to_string(top) + "</text>\n";
    out += "<text x=\"" + std::to_string(plot_x - 6) + "\" y=\"" + std::to_string(foot) +
           "\" text-anchor=\"end\">0</text>\n";
    out += "<line x1=\"" + std::to_string(plot_x) + "\" y1=\"" + std::to_string(plot_y) + "\" x2=\"" +
           std::to_string(plot_x + plot_w) + "\" y2=\"" + std::to_string(plot_y) +
           "\" stroke=\"#ccc\" stroke-dasharray=\"4 4\"/>\n";
    out += "<line x1=\"" + std::to_string(plot_x) + "\" y1=\"" + std::to_string(foot) + "\" x2=\"" +
           std::to_string(plot_x + plot_w) + "\" y2=\"" + std::to_string(foot) + "\" stroke=\"#000\"/>\n";
    size_t n = bars.size();
    size_t step = std::max<size_t>(1, (n + axis_labels - 1) / axis_labels);
    for (size_t i = 0; i < n; i += step) {
        double left = plot_x + static_cast<double>(plot_w) * static_cast<double>(i) / static_cast<double>(n);
        std::string label = interval_label(u, bars[i]);
        // A label that would run off the frame is left out (about 8 units a character).
        if (i > 0 && left + 8.0 * static_cast<double>(label.size()) > frame_w)
            break;
        std::string x;
        put_units(x, left);
        out += "<line x1=\"" + x + "\" y1=\"" + std::to_string(foot) + "\" x2=\"" + x + "\" y2=\"" +
               std::to_string(foot + 5) + "\" stroke=\"#000\"/>";
        out += "<text x=\"" + x + "\" y=\"" + std::to_string(foot + 20) + "\">" + label + "</text>\n";
    }
    out += "<text x=\"" + std::to_string(plot_x) + "\" y=\"" + std::to_string(frame_h - 4) + "\">" + caption +
           ", local time</text>\n";
    // The bars' plot, upside down so that each bar stands on the axis.
    out += "<svg x=\"" + std::to_string(plot_x) + "\" y=\"" + std::to_string(plot_y) + "\" width=\"" +
           std::to_string(plot_w) + "\" height=\"" + std::to_string(plot_h) + "\" viewBox=\"0 0 " +
           std::to_string(std::max<size_t>(n, 1) * bar_pitch) + " " + std::to_string(plot_h) +
           "\" preserveAspectRatio=\"none\">\n<g transform=\"matrix(1 0 0 -1 0 " + std::to_string(plot_h) +
           ")\" fill=\"#2a62a8\">\n";
    for (size_t i = 0; i < n; ++i) {
        const chart_bar& b = bars[i];
        if (b.peak == 0)
            continue;
        out += "<rect x=\"" + std::to_string(i * bar_pitch) + "\" width=\"" + std::to_string(bar_w) + "\" height=\"";
        put_units(out, static_cast<double>(plot_h) * b.peak / top);
        out += "\"><title>" + interval_label(u, b) + ": " + std::to_string(b.peak) + " at once from ";
        // The time alone where the date is the interval's.
        std::string at = log_stamp(b.peak_at);
        if (at.compare(0, 10, log_stamp(b.span.start), 0, 10) == 0)
            at.erase(0, 11);
        out += at;
        out += "</title></rect>\n";
    }
    out += "</g>\n</svg>\n</svg>\n</section>\n";
}

// A chart for each application that ran in the window, bytewise by name.
void put_charts(tally& t, std::string& out, FILE* f)
{
    chart_table* chart = t.chart();
    int64_t first, last;
    if (!chart || !t.covered(first, last))
        return;
    std::vector<uint32_t> apps = chart->apps();
    std::sort(apps.begin(), apps.end(), [&](uint32_t a, uint32_t b) { return t.name(a) < t.name(b); });
    every_unit u = chart->unit(first, last);
    bool any = false;
    for (uint32_t app : apps) {
        std::vector<chart_bar> bars = chart->bars(app, first, last);
        if (std::none_of(bars.begin(), bars.end(), [](const chart_bar& b) { return b.peak > 0; }))
            continue;
        if (!any) {
            out += "<h2>Applications over time</h2>\n<p>For each application, the most of its runs at once in "
                   "each ";
            out += unit_name(u);
            out += "; a bar's title says how many and when that was first reached.</p>\n";
            any = true;
        }
        put_chart(out, u, t.name(app), bars);
        if (out.size() >= 1 << 16)
            put(out, f);
    }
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
        out += holder_counts(t, t.peak_holders(), html_text, "\xe2\x80\xa6");
    } else {
        out += "no application ran";
    }
    out += ".</p>\n";
    put_totals(t, order, out, f);
    put_charts(t, out, f);
    out += "<p>Unparsed lines: " + std::to_string(t.problems.unparsed) +
           ", ambiguous lines: " + std::to_string(t.problems.ambiguous) +
           ", flagged runs: " + std::to_string(t.problems.flagged) + ".</p>\n";
    out += "</body>\n</html>\n";
    put(out, f);
}
