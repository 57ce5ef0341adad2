// tallyreport: the report as a table, as CSV (RFC 4180) or as JSON, written
// row by row from one table of columns.
#include "report.h"

#include <algorithm>

#include "clock.h"
#include "escape.h"
#include "html.h"

namespace {

bool always(const tally&)
{
    return true;
}

cell name_cell(const tally& t, uint32_t id)
{
    return {true, 0, t.name(id)};
}

cell number_cell(uint64_t n)
{
    return {true, n, {}};
}

const column columns[] = {
    {"HOST", "host", CELL_NAME, [](const tally& t) { return (t.by() & BY_HOST) != 0; },
     [](const tally& t, const report_row& r) { return name_cell(t, r.totals->key.host); }},
    {"USER", "user", CELL_NAME, [](const tally& t) { return (t.by() & BY_USER) != 0; },
     [](const tally& t, const report_row& r) { return name_cell(t, r.totals->key.user); }},
    {"APPLICATION", "app", CELL_NAME, [](const tally& t) { return (t.by() & BY_APP) != 0; },
     [](const tally& t, const report_row& r) { return name_cell(t, r.totals->key.app); }},
    {"RUNS", "runs", CELL_COUNT, always,
     [](const tally&, const report_row& r) { return number_cell(r.totals->runs); }},
    {"TIME", "seconds", CELL_SECONDS, always,
     [](const tally&, const report_row& r) { return number_cell(r.totals->seconds); }},
    {"MEDIAN", "median_seconds", CELL_SECONDS, always,
     [](const tally&, const report_row& r) { return cell{r.has_median, r.median, {}}; }},
    {"CRASHED", "crashed", CELL_COUNT, always,
     [](const tally&, const report_row& r) { return number_cell(r.totals->crashed); }},
    {"KILLED", "killed", CELL_COUNT, always,
     [](const tally&, const report_row& r) { return number_cell(r.totals->killed); }},
    {"LOST", "lost", CELL_COUNT, always,
     [](const tally&, const report_row& r) { return number_cell(r.totals->lost); }},
    {"OPEN", "open", CELL_COUNT, always,
     [](const tally&, const report_row& r) { return number_cell(r.totals->open); }},
    {"PEAK", "peak", CELL_COUNT, always,
     [](const tally&, const report_row& r) { return number_cell(r.totals->peak); }},
    {"AT", "peak_at", CELL_STAMP, always,
     [](const tally&, const report_row& r) { return cell{r.totals->peak > 0, 0, r.peak_at}; }},
};

std::string number(uint64_t n)
{
    return std::to_string(n);
}

// ---- table --------------------------------------------------------------------

// Names are cut to this many columns unless the table is wide.
constexpr size_t name_columns = 32;

struct table_writer {
    tally& t;
    const report_options& opts;
    FILE* out;
    std::vector<const column*> cols;
    std::vector<size_t> width;
    std::vector<std::string> cells;
    std::vector<size_t> cell_width;

    // The cells of one group, each with its width on the terminal.
    void row(uint32_t i)
    {
        report_row r = make_row(t, i);
        for (size_t k = 0; k < cols.size(); ++k) {
            cell c = cols[k]->value(t, r);
            if (cols[k]->kind == CELL_NAME) {
                cell_width[k] = shown(cells[k], c.text, opts.utf8, opts.wide ? 0 : name_columns);
                continue;
            }
            if (!c.present)
                cells[k] = "-";
            else if (cols[k]->kind == CELL_SECONDS)
                cells[k] = duration(c.number);
            else if (cols[k]->kind == CELL_COUNT)
                cells[k] = number(c.number);
            else
                cells[k].assign(c.text);
            cell_width[k] = cells[k].size();
        }
    }

    // Names to the left, the rest to the right.
    void put_line(std::string& line)
    {
        line.clear();
        for (size_t k = 0; k < cells.size(); ++k) {
            size_t pad = width[k] - cell_width[k];
            if (k > 0)
                line += "  ";
            if (cols[k]->kind == CELL_NAME) {
                line += cells[k];
                line.append(pad, ' ');
            } else {
                line.append(pad, ' ');
                line += cells[k];
            }
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        line += '\n';
        fwrite(line.data(), 1, line.size(), out);
    }

    void write(const std::vector<uint32_t>& order)
    {
        cols = report_columns(t);
        std::vector<std::string> head;
        for (const column* c : cols)
            head.push_back(c->head);
        cells = head;
        cell_width.resize(head.size());
        width.resize(head.size());
        for (size_t k = 0; k < head.size(); ++k)
            width[k] = cell_width[k] = head[k].size();
        // Widths are those of the cells as shown, after cutting: the table
        // grows with its rows, not with its longest name.
        for (uint32_t i : order) {
            row(i);
            for (size_t k = 0; k < cells.size(); ++k)
                width[k] = std::max(width[k], cell_width[k]);
        }
        std::string line;
        cells = head;
        for (size_t k = 0; k < head.size(); ++k)
            cell_width[k] = head[k].size();
        put_line(line);
        for (uint32_t i : order) {
            row(i);
            put_line(line);
        }
        std::string tail = "\n";
        if (t.peak_apps() > 0)
            tail += "peak: " + number(t.peak_apps()) + (t.peak_apps() == 1 ? " application" : " applications") +
                    " running at once, at " + t.peak_at() + "\n";
        else
            tail += "peak: no application ran\n";
        tail += "unparsed lines: " + number(t.problems.unparsed) + ", ambiguous lines: " +
                number(t.problems.ambiguous) + ", flagged runs: " + number(t.problems.flagged) + "\n";
        fwrite(tail.data(), 1, tail.size(), out);
    }
};

// ---- CSV ----------------------------------------------------------------------

// The groups only; the peak and the counts are in the table and in JSON.
void csv(tally& t, const std::vector<uint32_t>& order, FILE* out)
{
    std::vector<const column*> cols = report_columns(t);
    std::string line, field;
    for (size_t k = 0; k < cols.size(); ++k) {
        if (k > 0)
            line += ',';
        line += cols[k]->key;
    }
    line += "\r\n";
    fwrite(line.data(), 1, line.size(), out);
    for (uint32_t i : order) {
        report_row r = make_row(t, i);
        line.clear();
        for (size_t k = 0; k < cols.size(); ++k) {
            if (k > 0)
                line += ',';
            cell c = cols[k]->value(t, r);
            if (cols[k]->kind == CELL_NAME)
                csv_field(line, c.text, field);
            else if (!c.present)
                continue;
            else if (cols[k]->kind == CELL_STAMP)
                line += c.text;
            else
                line += number(c.number);
        }
        line += "\r\n";
        fwrite(line.data(), 1, line.size(), out);
    }
}

// ---- JSON ---------------------------------------------------------------------

void json(tally& t, const std::vector<uint32_t>& order, FILE* out)
{
    std::vector<const column*> cols = report_columns(t);
    std::string line = "{\"groups\": [";
    bool first = true;
    for (uint32_t i : order) {
        report_row r = make_row(t, i);
        line += first ? "\n{" : ",\n{";
        first = false;
        for (size_t k = 0; k < cols.size(); ++k) {
            if (k > 0)
                line += ", ";
            line += '"';
            line += cols[k]->key;
            line += "\": ";
            cell c = cols[k]->value(t, r);
            if (!c.present)
                line += "null";
            else if (cols[k]->kind == CELL_NAME || cols[k]->kind == CELL_STAMP)
                json_string(line, c.text);
            else
                line += number(c.number);
        }
        line += "}";
        fwrite(line.data(), 1, line.size(), out);
        line.clear();
    }
    line += order.empty() ? "],\n" : "\n],\n";
    line += "\"peak\": {\"apps\": " + number(t.peak_apps()) + ", \"at\": ";
    if (t.peak_apps() > 0)
        json_string(line, t.peak_at());
    else
        line += "null";
    line += "}, \"unparsed\": " + number(t.problems.unparsed) + ", \"ambiguous\": " +
            number(t.problems.ambiguous) + ", \"flagged\": " + number(t.problems.flagged) + "}\n";
    fwrite(line.data(), 1, line.size(), out);
}

} // namespace

std::string duration(uint64_t s)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
             static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    return buf;
}

std::vector<const column*> report_columns(const tally& t)
{
    std::vector<const column*> cols;
    for (const column& c : columns)
        if (c.shown(t))
            cols.push_back(&c);
    return cols;
}

report_row make_row(tally& t, uint32_t i)
{
    report_row r;
    r.group = i;
    r.totals = &t.group(i);
    r.has_median = t.median(i, r.median);
    if (r.totals->peak > 0)
        r.peak_at = log_stamp(r.totals->peak_at);
    return r;
}

void write_report(tally& t, const report_options& opts, FILE* out)
{
    std::vector<uint32_t> order = t.report_order();
    switch (opts.format) {
    case FORMAT_CSV:
        csv(t, order, out);
        return;
    case FORMAT_JSON:
        json(t, order, out);
        return;
    case FORMAT_HTML:
        write_page(t, order, out);
        return;
    case FORMAT_TABLE:
        break;
    }
    table_writer{t, opts, out, {}, {}, {}, {}}.write(order);
}
