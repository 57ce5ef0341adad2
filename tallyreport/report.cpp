// tallyreport: the report as a table, as CSV (RFC 4180) or as JSON, written
// row by row from one table of columns.
#include "report.h"

#include <algorithm>
#include <charconv>

#include "clock.h"
#include "escape.h"
#include "html.h"

namespace {

// Predicates also take the format so that each fits a column's shown pointer. This one keeps its
// column in every report and format.
bool always(const tally&, output_format)
{
    return true;
}

// True when --every splits the report into intervals. It reads the tally's options, not the
// format.
bool every(const tally& t, output_format)
{
    return t.options().every != EVERY_NONE;
}

// The opposite of every: whole-group figures such as the median and the end counts exist only when
// rows are not per interval.
bool not_every(const tally& t, output_format)
{
    return t.options().every == EVERY_NONE;
}

// A name cell is always present, with the tally's name for the id as its text and 0 as its number.
cell name_cell(const tally& t, uint32_t id)
{
    return {true, 0, t.name(id)};
}

// A present number with no text, used for counts, seconds and the partial flag.
cell number_cell(uint64_t n)
{
    return {true, n, {}};
}

// The group report's columns in output order. report_columns keeps those whose shown predicate
// holds, so a column's place here is its place in every format. The INTERVAL cell carries partial
// in its number field, which the table turns into a trailing '*'.
const column columns[] = {
    {"INTERVAL", "interval", CELL_INTERVAL, every,
     [](const tally&, const report_row& r) { return cell{true, r.partial, r.start_text, r.start}; }},
    // The table marks a cut interval in its INTERVAL column instead.
    {"PARTIAL", "partial", CELL_FLAG,
     [](const tally& t, output_format f) { return every(t, f) && f != FORMAT_TABLE; },
     [](const tally&, const report_row& r) { return number_cell(r.partial); }},
    {"HOST", "host", CELL_NAME, [](const tally& t, output_format) { return (t.by() & BY_HOST) != 0; },
     [](const tally& t, const report_row& r) { return name_cell(t, r.totals->key.host); }},
    {"USER", "user", CELL_NAME, [](const tally& t, output_format) { return (t.by() & BY_USER) != 0; },
     [](const tally& t, const report_row& r) { return name_cell(t, r.totals->key.user); }},
    {"APPLICATION", "app", CELL_NAME, [](const tally& t, output_format) { return (t.by() & BY_APP) != 0; },
     [](const tally& t, const report_row& r) { return name_cell(t, r.totals->key.app); }},
    {"RUNS", "runs", CELL_COUNT, always, [](const tally&, const report_row& r) { return number_cell(r.runs); }},
    {"TIME", "seconds", CELL_SECONDS, always,
     [](const tally&, const report_row& r) { return number_cell(r.seconds); }},
    {"MEDIAN", "median_seconds", CELL_SECONDS, not_every,
     [](const tally&, const report_row& r) { return cell{r.has_median, r.median, {}}; }},
    {"CRASHED", "crashed", CELL_COUNT, not_every,
     [](const tally&, const report_row& r) { return number_cell(r.totals->crashed); }},
    {"KILLED", "killed", CELL_COUNT, not_every,
     [](const tally&, const report_row& r) { return number_cell(r.totals->killed); }},
    {"LOST", "lost", CELL_COUNT, not_every,
     [](const tally&, const report_row& r) { return number_cell(r.totals->lost); }},
    {"OPEN", "open", CELL_COUNT, not_every,
     [](const tally&, const report_row& r) { return number_cell(r.totals->open); }},
    {"PEAK", "peak", CELL_COUNT, always, [](const tally&, const report_row& r) { return number_cell(r.peak); }},
    {"AT", "peak_at", CELL_STAMP, always,
     [](const tally&, const report_row& r) { return cell{r.peak > 0, 0, r.peak_at_text, r.peak_at}; }},
    {"HOLDERS", "peak_holders", CELL_HOLDERS,
     [](const tally& t, output_format f) { return f == FORMAT_JSON && t.options().holders == HOLDERS_GROUPS; },
     [](const tally&, const report_row& r) { return cell{r.holders != nullptr, 0, {}}; }},
};

// --runs: one row a run. How a run ended, in the words of the list.
const char* ended_word(end_kind k)
{
    // END_OPEN breaks out to the shared return, so it and any value not listed read "open".
    switch (k) {
    case END_NORMAL:
        return "stopped";
    case END_CRASHED:
        return "crashed";
    case END_KILLED:
        return "killed";
    case END_LOST:
        return "lost";
    case END_OPEN:
        break;
    }
    return "open";
}

// The --runs columns, filtered the same way by write_runs. HOST needs the hosts option, and
// APPLICATION needs grouping by application.
const column run_columns[] = {
    {"HOST", "host", CELL_NAME, [](const tally& t, output_format) { return t.options().hosts; },
     [](const tally& t, const report_row& r) { return name_cell(t, r.run->host); }},
    {"USER", "user", CELL_NAME, always, [](const tally& t, const report_row& r) { return name_cell(t, r.run->user); }},
    {"APPLICATION", "app", CELL_NAME, [](const tally& t, output_format) { return (t.by() & BY_APP) != 0; },
     [](const tally& t, const report_row& r) { return name_cell(t, r.run->app); }},
    {"PID", "pid", CELL_INTEGER, always,
     [](const tally&, const report_row& r) { return number_cell(static_cast<uint64_t>(int64_t(r.run->pid))); }},
    {"START", "start", CELL_STAMP, always, [](const tally&, const report_row& r) { return cell{true, 0, r.start_text, r.run->start}; }},
    // A lost run has no end, and no length.
    {"END", "end", CELL_STAMP, always,
     [](const tally&, const report_row& r) { return cell{r.run->kind != END_LOST, 0, r.end_text, r.run->end}; }},
    {"LENGTH", "seconds", CELL_SECONDS, always,
     [](const tally&, const report_row& r) {
         // The length is end minus start, clamped to 0 when the end is not after the start, so the
         // unsigned value cannot wrap.
         return cell{r.run->kind != END_LOST, r.run->end > r.run->start ? uint64_t(r.run->end - r.run->start) : 0, {}};
     }},
    {"ENDED", "ended", CELL_WORD, always,
     [](const tally&, const report_row& r) { return cell{true, 0, ended_word(r.run->kind)}; }},
};

// Decimal text of n, for figures joined into footer and JSON strings by concatenation.
std::string number(uint64_t n)
{
    return std::to_string(n);
}

void append_number(std::string& out, uint64_t n)
{
    // 24 bytes hold the 20 digits of the largest uint64_t, so to_chars cannot run out of room and
    // its ptr marks the end.
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, static_cast<size_t>(end - buf));
}

// H:MM:SS.
void append_duration(std::string& out, uint64_t s)
{
    // Hours do not wrap at 24, so 90061 seconds is 25 hours, 1 minute and 1 second: "25:01:01".
    // Minutes and seconds always take two digits.
    append_number(out, s / 3600);
    unsigned m = static_cast<unsigned>(s / 60 % 60), sec = static_cast<unsigned>(s % 60);
    char buf[6] = {':', static_cast<char>('0' + m / 10), static_cast<char>('0' + m % 10), ':',
                   static_cast<char>('0' + sec / 10), static_cast<char>('0' + sec % 10)};
    out.append(buf, 6);
}

// ---- table --------------------------------------------------------------------

using row_fn = std::function<void(const report_row&)>;
// Calls its argument for each row, as many times as it is called.
using each_row_fn = std::function<void(const row_fn&)>;

// Names are cut to this many columns unless the table is wide.
constexpr size_t name_columns = 32;

// Lays out the terminal table in two passes over the same rows. measure widens each column to its
// widest cell, then row fills the cells and put_line pads and writes them. Widths start at the
// headings' widths, and names are cut to name_columns unless opts.wide.
struct table_writer {
    table_writer(tally& tt, const report_options& o, FILE* f) : t(tt), opts(o), out(f) {}
    tally& t;
    const report_options& opts;
    FILE* out;
    std::vector<const column*> cols;
    std::vector<size_t> width;
    std::vector<std::string> cells;
    std::vector<size_t> cell_width;

    // Set in both passes whenever an INTERVAL cell is partial, so write knows to add the footnote.
    bool cut = false; // a row's interval is cut at --since or --until
    // With --every a group has a row in many intervals: its names are
    // escaped and measured once, by group and column.
    std::vector<std::string> names_shown;
    // Indexed by group times the column count plus the column. All three vectors are sized
    // together on the first interval row.
    std::vector<size_t> names_width;
    std::vector<bool> names_done;

    // The cells of one row, each with its width on the terminal.
    void row(const report_row& r)
    {
        // Name columns go through row_name, which sets cells[k] and cell_width[k] itself.
        for (size_t k = 0; k < cols.size(); ++k) {
            if (cols[k]->kind == CELL_NAME) {
                row_name(r, k);
                continue;
            }
            cell c = cols[k]->value(t, r);
            std::string& text = cells[k];
            text.clear();
            // A missing value shows as "-", whatever its kind.
            if (!c.present)
                text += '-';
            else if (cols[k]->kind == CELL_SECONDS)
                append_duration(text, c.number);
            else if (cols[k]->kind == CELL_COUNT)
                append_number(text, c.number);
            else if (cols[k]->kind == CELL_INTEGER)
                text += std::to_string(static_cast<int64_t>(c.number));
            else
                text.assign(c.text);
            // A cut interval gets a '*' after its start. measure adds one to the width in the same
            // case, so the padding matches.
            if (cols[k]->kind == CELL_INTERVAL && c.number) {
                cells[k] += '*';
                cut = true;
            }
            cell_width[k] = cells[k].size();
        }
    }

    // The widths of one row's cells, as row would write them, without
    // writing them: every row is measured before the first is written,
    // and with --every there are many.
    void measure(const report_row& r)
    {
        // This must give exactly the widths that row will produce, because put_line subtracts each
        // cell's width from its column's width.
        for (size_t k = 0; k < cols.size(); ++k) {
            if (cols[k]->kind == CELL_NAME) {
                width[k] = std::max(width[k], row_name(r, k, false));
                continue;
            }
            cell c = cols[k]->value(t, r);
            // An absent cell is the one-character "-", so w keeps 1 when c.present is false.
            size_t w = 1; // "-"
            if (!c.present)
                ;
            else if (cols[k]->kind == CELL_SECONDS)
                w = digits(c.number / 3600) + 6;
            else if (cols[k]->kind == CELL_COUNT)
                w = digits(c.number);
            else if (cols[k]->kind == CELL_INTEGER)
                w = std::to_string(static_cast<int64_t>(c.number)).size();
            else
                w = c.text.size();
            if (c.present && cols[k]->kind == CELL_INTERVAL && c.number) {
                ++w;
                cut = true;
            }
            width[k] = std::max(width[k], w);
        }
    }

    // Decimal digit count, at least 1 so that 0 measures as one character: 12345 gives 5.
    static size_t digits(uint64_t n)
    {
        size_t d = 1;
        for (; n >= 10; n /= 10)
            ++d;
        return d;
    }

    // A name's cell (copied into cells unless only its width is asked
    // for): with --every escaped and measured once for its group.
    size_t row_name(const report_row& r, size_t k, bool copy = true)
    {
        // Outside --every each row is a different group. The name is cut and measured afresh into
        // cells[k], even when only the width is asked for.
        if (!r.in_interval)
            return cell_width[k] = shown(cells[k], cols[k]->value(t, r).text, opts.utf8,
                                         opts.wide ? 0 : name_columns);
        // With --every a group recurs in many intervals. Its cut name is cached in this slot and
        // reused by both passes.
        size_t at = static_cast<size_t>(r.group) * cols.size() + k;
        // The cache is sized lazily from the group count, so every r.group must be below
        // t.group_count().
        if (names_done.empty()) {
            names_done.resize(t.group_count() * cols.size());
            names_shown.resize(names_done.size());
            names_width.resize(names_done.size());
        }
        if (!names_done[at]) {
            names_width[at] =
                shown(names_shown[at], cols[k]->value(t, r).text, opts.utf8, opts.wide ? 0 : name_columns);
            names_done[at] = true;
        }
        if (copy)
            cells[k] = names_shown[at];
        return cell_width[k] = names_width[at];
    }

    // Names and intervals to the left, the rest to the right.
    void put_line(std::string& line)
    {
        // The whole line is built in one reused string, so each line costs a single fwrite.
        line.clear();
        for (size_t k = 0; k < cells.size(); ++k) {
            // width[k] is the maximum over all measured rows, so it is at least cell_width[k] as
            // long as row and measure agree.
            size_t pad = width[k] - cell_width[k];
            if (k > 0)
                line += "  ";
            // Names, intervals and words are left-aligned with padding after them. Counts,
            // lengths, integers and stamps are right-aligned with padding before.
            if (cols[k]->kind == CELL_NAME || cols[k]->kind == CELL_INTERVAL || cols[k]->kind == CELL_WORD) {
                line += cells[k];
                line.append(pad, ' ');
            } else {
                line.append(pad, ' ');
                line += cells[k];
            }
        }
        // Trailing padding from a left-aligned last column is dropped before the newline.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        line += '\n';
        fwrite(line.data(), 1, line.size(), out);
    }

    // The heading and the rows that each gives, in columns as wide as their cells.
    void write_rows(const std::vector<const column*>& shown_cols, const each_row_fn& each)
    {
        // each must yield the same rows on both calls. report_rows keeps its sorted cell list so
        // that it can be replayed.
        cols = shown_cols;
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
        each([&](const report_row& r) { measure(r); });
        std::string line;
        // measure can overwrite cells through row_name for rows outside --every. The headings and
        // their widths are therefore restored before the heading line is written.
        cells = head;
        for (size_t k = 0; k < head.size(); ++k)
            cell_width[k] = head[k].size();
        put_line(line);
        // In the second pass each row is rebuilt into cells and written at once, so only one row's
        // text is held at a time.
        each([&](const report_row& r) {
            row(r);
            put_line(line);
        });
    }

    void write(const std::vector<uint32_t>& order)
    {
        // with_idle is false, so the table shows only intervals in which a group ran, unlike CSV
        // and JSON.
        report_rows rows(t, order, false);
        write_rows(report_columns(t, FORMAT_TABLE), [&](const row_fn& f) { rows.each(f); });
        std::string tail = "\n";
        // cut was set while rows were measured and written, so the footnote appears only when some
        // row is partial.
        if (cut)
            tail += "* an interval cut at --since or --until\n";
        // The peak line uses the singular "application" for exactly one. holder_counts lists the
        // holders, cutting names as the table does, and past the tenth name it writes a UTF-8
        // ellipsis or three dots.
        if (t.peak_apps() > 0)
            tail += "peak: " + number(t.peak_apps()) + (t.peak_apps() == 1 ? " application" : " applications") +
                    " running at once, at " + t.peak_at() +
                    holder_counts(
                        t, t.peak_holders(),
                        [this](std::string& out, std::string_view name) {
                            // This local shadows the member cut inside the lambda only, so the
                            // footnote flag is untouched.
                            std::string cut;
                            shown(cut, name, opts.utf8, opts.wide ? 0 : name_columns);
                            out += cut;
                        },
                        opts.utf8 ? "\xe2\x80\xa6" : "...") +
                    "\n";
        else
            tail += "peak: no application ran\n";
        // The problem counts end every table, whether or not anything ran.
        tail += "unparsed lines: " + number(t.problems.unparsed) + ", ambiguous lines: " +
                number(t.problems.ambiguous) + ", flagged runs: " + number(t.problems.flagged) + "\n";
        fwrite(tail.data(), 1, tail.size(), out);
    }
};

// ---- CSV ----------------------------------------------------------------------

// The groups only; the peak and the counts are in the table and in JSON.
void csv(tally& t, const std::vector<uint32_t>& order, FILE* out);

// The header is the columns' keys, then one line per row. Every line ends in CRLF, as RFC 4180
// asks.
void csv_rows(tally& t, const std::vector<const column*>& cols, const each_row_fn& each, FILE* out)
{
    std::string line, field;
    for (size_t k = 0; k < cols.size(); ++k) {
        if (k > 0)
            line += ',';
        line += cols[k]->key;
    }
    line += "\r\n";
    fwrite(line.data(), 1, line.size(), out);
    each([&](const report_row& r) {
        line.clear();
        for (size_t k = 0; k < cols.size(); ++k) {
            if (k > 0)
                line += ',';
            // The comma is written before the value. An absent cell therefore leaves an empty
            // field, and continue moves on to the next column.
            cell c = cols[k]->value(t, r);
            // Only names pass through csv_field, with field as its scratch buffer. Stamps, words
            // and numbers are written bare.
            if (cols[k]->kind == CELL_NAME)
                csv_field(line, c.text, field);
            else if (!c.present)
                continue;
            else if (cols[k]->kind == CELL_STAMP || cols[k]->kind == CELL_INTERVAL)
                append_iso(line, c.time);
            else if (cols[k]->kind == CELL_WORD)
                line += c.text;
            else if (cols[k]->kind == CELL_INTEGER)
                line += std::to_string(static_cast<int64_t>(c.number));
            else
                line += number(c.number);
        }
        line += "\r\n";
        fwrite(line.data(), 1, line.size(), out);
    });
}

void csv(tally& t, const std::vector<uint32_t>& order, FILE* out)
{
    // with_idle is true, so each group gets a row for every interval of the covered range, with
    // zeros where it did not run.
    csv_rows(t, report_columns(t, FORMAT_CSV), [&](const row_fn& f) { each_row(t, order, true, f); }, out);
}

// ---- JSON ---------------------------------------------------------------------

// "{\"NAME\": [" and a row an object, up to the array's end; the rest
// is the caller's, in line.
void json_rows(tally& t, const char* name, const std::vector<const column*>& cols, const each_row_fn& each,
               std::string& line, FILE* out)
{
    // Each key except the first already carries its leading ", ", so a row joins them without
    // checks.
    std::vector<std::string> keys; // ", \"key\": "
    for (size_t k = 0; k < cols.size(); ++k)
        keys.push_back(std::string(k > 0 ? ", " : "") + "\"" + cols[k]->key + "\": ");
    line = "{\"";
    line += name;
    line += "\": [";
    std::vector<std::string> names; // by group, with --every
    bool first = true;
    each([&](const report_row& r) {
        // The first object follows "[" on a new line, and later ones are preceded by a comma.
        line += first ? "\n{" : ",\n{";
        first = false;
        for (size_t k = 0; k < cols.size(); ++k) {
            // A group's adjacent name columns are built into one string the first time the group
            // appears, then reused in each of its intervals. k then skips past the whole run of
            // name columns.
            if (cols[k]->kind == CELL_NAME && r.in_interval) {
                // A group has a row in every interval: its names are written once.
                if (names.empty())
                    names.resize(t.group_count());
                std::string& cached = names[r.group];
                if (cached.empty())
                    for (size_t n = k; n < cols.size() && cols[n]->kind == CELL_NAME; ++n) {
                        cached += keys[n];
                        json_string(cached, cols[n]->value(t, r).text);
                    }
                line += cached;
                while (k + 1 < cols.size() && cols[k + 1]->kind == CELL_NAME)
                    ++k;
                continue;
            }
            line += keys[k];
            cell c = cols[k]->value(t, r);
            // Holders are written even when the cell is absent: a missing list, or a peak of 0,
            // gives "[]".
            if (cols[k]->kind == CELL_HOLDERS) {
                static const std::vector<holder> none;
                json_holders(line, t, r.holders && r.peak > 0 ? *r.holders : none);
            } else if (!c.present) {
                line += "null";
            } else if (cols[k]->kind == CELL_NAME) {
                json_string(line, c.text);
            } else if (cols[k]->kind == CELL_STAMP || cols[k]->kind == CELL_INTERVAL) {
                append_iso(line, c.time, true);
            } else if (cols[k]->kind == CELL_FLAG) {
                // The partial marker is written as a JSON boolean taken from the cell's number.
                line += c.number ? "true" : "false";
            } else if (cols[k]->kind == CELL_WORD) {
                line += '"';
                line += c.text;
                line += '"';
            } else if (cols[k]->kind == CELL_INTEGER) {
                line += std::to_string(static_cast<int64_t>(c.number));
            } else {
                append_number(line, c.number);
            }
        }
        line += '}';
        // Text is flushed once it reaches 65536 bytes, which keeps memory bounded on long reports.
        // The caller's tail is then appended to whatever remains in line.
        if (line.size() >= 1 << 16) {
            fwrite(line.data(), 1, line.size(), out);
            line.clear();
        }
    });
    // An empty array closes as "]," right after "[". Otherwise the bracket gets its own line. The
    // trailing comma is there for the fields the caller adds next.
    line += first ? "],\n" : "\n],\n";
}

void json(tally& t, const std::vector<uint32_t>& order, FILE* out)
{
    std::string line;
    json_rows(t, "groups", report_columns(t, FORMAT_JSON),
              [&](const row_fn& f) { each_row(t, order, true, f); }, line, out);
    // After the groups come the overall peak and its time, a quoted ISO stamp or null when nothing
    // ran. The holders follow unless the holders option is HOLDERS_NONE.
    line += "\"peak\": {\"apps\": " + number(t.peak_apps()) + ", \"at\": ";
    if (t.peak_apps() > 0)
        append_iso(line, t.peak_time(), true);
    else
        line += "null";
    if (t.options().holders != HOLDERS_NONE) {
        line += ", \"holders\": ";
        json_holders(line, t, t.peak_holders());
    }
    // The problem counts close the top-level object that json_rows opened.
    line += "}, \"unparsed\": " + number(t.problems.unparsed) + ", \"ambiguous\": " +
            number(t.problems.ambiguous) + ", \"flagged\": " + number(t.problems.flagged) + "}\n";
    fwrite(line.data(), 1, line.size(), out);
}

// Bytewise by name, as the rows are.
bool name_less(const tally& t, uint32_t a, uint32_t b)
{
    // Equal ids are never less. Distinct ids compare by their names' bytes.
    return a != b && t.name(a) < t.name(b);
}

// --runs: a row a run, in order of start, in each format.
void write_runs(tally& t, const report_options& opts, FILE* out)
{
    const std::vector<listed_run>& runs = t.listed_runs();
    std::vector<const column*> cols;
    for (const column& c : run_columns)
        if (c.shown(t, opts.format))
            cols.push_back(&c);
    // One report_row is reused for every run, and only run, start_text and end_text change. A lost
    // run gets an empty end_text because the length assigned is 0.
    each_row_fn each = [&](const row_fn& f) {
        report_row r;
        // A run row belongs to no group.
        r.group = name_table::none;
        char buf[stamp_room];
        for (const listed_run& run : runs) {
            r.run = &run;
            r.start_text.assign(buf, put_log_stamp(buf, run.start));
            r.end_text.assign(buf, run.kind == END_LOST ? 0 : put_log_stamp(buf, run.end));
            f(r);
        }
    };
    // HTML has no run format here, so it falls through to the table along with FORMAT_TABLE.
    switch (opts.format) {
    case FORMAT_CSV:
        csv_rows(t, cols, each, out);
        return;
    case FORMAT_JSON: {
        std::string line;
        json_rows(t, "runs", cols, each, line, out);
        line += "\"unparsed\": " + number(t.problems.unparsed) + ", \"ambiguous\": " +
                number(t.problems.ambiguous) + ", \"flagged\": " + number(t.problems.flagged) + "}\n";
        fwrite(line.data(), 1, line.size(), out);
        return;
    }
    case FORMAT_TABLE:
    case FORMAT_HTML:
        break;
    }
    // The run table uses table_writer's two passes. Only the problem counts follow it, with no
    // peak line.
    table_writer(t, opts, out).write_rows(cols, each);
    std::string tail = "\nunparsed lines: " + number(t.problems.unparsed) + ", ambiguous lines: " +
                       number(t.problems.ambiguous) + ", flagged runs: " + number(t.problems.flagged) + "\n";
    fwrite(tail.data(), 1, tail.size(), out);
}

} // namespace

void json_holders(std::string& out, const tally& t, const std::vector<holder>& list)
{
    // The sort works on a copy, so the caller's list keeps its order. Ties on start are broken by
    // host, user and application names, then by pid.
    std::vector<holder> sorted = list;
    std::sort(sorted.begin(), sorted.end(), [&t](const holder& a, const holder& b) {
        if (a.start != b.start)
            return a.start < b.start;
        if (a.host != b.host)
            return name_less(t, a.host, b.host);
        if (a.user != b.user)
            return name_less(t, a.user, b.user);
        if (a.app != b.app)
            return name_less(t, a.app, b.app);
        return a.pid < b.pid;
    });
    out += '[';
    bool hosts = t.options().hosts;
    for (size_t i = 0; i < sorted.size(); ++i) {
        const holder& h = sorted[i];
        out += i > 0 ? ", {" : "{";
        if (hosts) {
            out += "\"host\": ";
            json_string(out, t.name(h.host));
            out += ", ";
        }
        out += "\"user\": ";
        json_string(out, t.name(h.user));
        out += ", \"app\": ";
        // A holder with the id name_table::none for its application writes null.
        if (h.app == name_table::none)
            out += "null";
        else
            json_string(out, t.name(h.app));
        out += ", \"pid\": ";
        // A negative pid is written as '-' and then its magnitude. The negation is done as
        // unsigned, so even the most negative value prints correctly.
        if (h.pid < 0)
            out += '-';
        append_number(out, h.pid < 0 ? -static_cast<uint64_t>(static_cast<int64_t>(h.pid)) : static_cast<uint64_t>(h.pid));
        out += ", \"start\": ";
        append_iso(out, h.start, true);
        out += '}';
    }
    out += ']';
}

std::string holder_counts(const tally& t, const std::vector<holder>& list,
                          const std::function<void(std::string&, std::string_view)>& put_name, const char* more)
{
    std::string out;
    // Called once per key field. Ids are sorted, then each run of equal ids becomes an (id, count)
    // pair: users alice, bob, alice give alice 2 and bob 1.
    auto counts = [&](const char* word, uint32_t holder::*key) {
        std::vector<std::pair<uint32_t, uint64_t>> n; // name, runs
        std::vector<uint32_t> ids;
        for (const holder& h : list)
            ids.push_back(h.*key);
        std::sort(ids.begin(), ids.end());
        for (uint32_t id : ids)
            if (n.empty() || n.back().first != id)
                n.push_back({id, 1});
            else
                ++n.back().second;
        // Highest count first, with equal counts in bytewise name order.
        std::sort(n.begin(), n.end(), [&t](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : name_less(t, a.first, b.first);
        });
        out += ", ";
        out += word;
        for (size_t i = 0; i < n.size(); ++i) {
            // At most ten names are listed. The rest are replaced by the single more marker.
            if (i == 10) {
                out += ", ";
                out += more;
                break;
            }
            out += i > 0 ? ", " : " ";
            put_name(out, t.name(n[i].first));
            out += " (";
            append_number(out, n[i].second);
            out += ')';
        }
    };
    // With no holders the text is empty, so the peak line ends after its time.
    if (list.empty())
        return out;
    // Hosts are listed before users, and each part starts with ", " and its word.
    if (t.options().hosts)
        counts("on", &holder::host);
    counts("by", &holder::user);
    return out;
}

void append_iso(std::string& out, int64_t time, bool quoted)
{
    // Ours, in digits and separators: nothing to escape.
    char buf[stamp_room + 2];
    // Two extra bytes hold the quotes. When quoted is false, n starts at 0 and the stamp
    // overwrites buf[0].
    size_t n = quoted ? 1 : 0;
    buf[0] = '"';
    n += put_iso_stamp(buf + n, time);
    if (quoted)
        buf[n++] = '"';
    out.append(buf, n);
}

std::string duration(uint64_t s)
{
    std::string out;
    append_duration(out, s);
    return out;
}

// Keeps the columns table's order and drops each column whose shown predicate is false for this
// tally and format.
std::vector<const column*> report_columns(const tally& t, output_format f)
{
    std::vector<const column*> cols;
    for (const column& c : columns)
        if (c.shown(t, f))
            cols.push_back(&c);
    return cols;
}

// The whole group's totals, used when there is no --every. peak_at_text is formatted only when
// there was a peak and is otherwise left empty.
report_row make_row(tally& t, uint32_t i)
{
    report_row r;
    r.group = i;
    r.totals = &t.group(i);
    r.runs = r.totals->runs;
    r.seconds = r.totals->seconds;
    // When the tally gives no median, the median cell is absent.
    r.has_median = t.median(i, r.median);
    r.peak = r.totals->peak;
    r.peak_at = r.totals->peak_at;
    if (r.peak > 0)
        r.peak_at_text = log_stamp(r.peak_at);
    r.holders = t.group_holders(i);
    return r;
}

report_rows::report_rows(tally& t, const std::vector<uint32_t>& order, bool with_idle)
    : t_(t), order_(order), with_idle_(with_idle)
{
    // Without --every, or when idle intervals are wanted, each walks the tally directly and no
    // cell list is built.
    interval_table* every = t.intervals();
    if (!every || with_idle)
        return;
    // The cells in which a group ran, by interval, then in the groups' order.
    // There are as many as groups times intervals: two counting passes (by
    // place, then stably by interval) instead of a comparison sort.
    std::vector<uint32_t> place(t.group_count(), UINT32_MAX);
    for (uint32_t k = 0; k < order.size(); ++k)
        place[order[k]] = k;
    // The intervals' starts, few: the cells come nearly in time order.
    std::vector<int64_t> starts;
    for (uint32_t n = 0; n < every->size(); ++n) {
        const interval_cell& c = (*every)[n];
        // Only adjacent duplicate starts are skipped here; the sort and unique below remove the
        // rest.
        if ((c.runs > 0 || c.seconds > 0) && place[c.key] != UINT32_MAX && (starts.empty() || starts.back() != c.start))
            starts.push_back(c.start);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    struct key {
        uint32_t slot, place, cell;
    };
    std::vector<key> keys;
    int64_t last_start = 0;
    uint32_t last_slot = UINT32_MAX;
    for (uint32_t n = 0; n < every->size(); ++n) {
        const interval_cell& c = (*every)[n];
        if ((c.runs == 0 && c.seconds == 0) || place[c.key] == UINT32_MAX)
            continue;
        // A cell with the same start as the previous one reuses its slot, so lower_bound runs once
        // per change of start.
        if (last_slot == UINT32_MAX || c.start != last_start) {
            last_start = c.start;
            last_slot = static_cast<uint32_t>(std::lower_bound(starts.begin(), starts.end(), c.start) - starts.begin());
        }
        keys.push_back({last_slot, place[c.key], n});
    }
    // Two stable counting sorts, by place and then by slot, order cells by interval and, within
    // one interval, by group order. Keys (slot, place) of (1,0), (0,1), (0,0) become (1,0), (0,0),
    // (0,1), then (0,0), (0,1), (1,0).
    std::vector<key> by_place(keys.size());
    // at[p+1] counts the keys with place p. After the prefix sum, at[p] is where place p's keys
    // begin.
    std::vector<size_t> at(order.size() + 1, 0);
    for (const key& k : keys)
        ++at[k.place + 1];
    for (size_t i = 1; i < at.size(); ++i)
        at[i] += at[i - 1];
    for (const key& k : keys)
        by_place[at[k.place]++] = k;
    at.assign(starts.size() + 1, 0);
    for (const key& k : by_place)
        ++at[k.slot + 1];
    for (size_t i = 1; i < at.size(); ++i)
        at[i] += at[i - 1];
    // Only the cells' indices into the interval table are kept, and each reads them back in this
    // order.
    cells_.resize(keys.size());
    for (const key& k : by_place)
        cells_[at[k.slot]++] = k.cell;
}

void report_rows::each(const std::function<void(const report_row&)>& f)
{
    // Without intervals, each row is make_row of one group, in order.
    interval_table* every = t_.intervals();
    if (!every) {
        for (uint32_t i : order_)
            f(make_row(t_, i));
        return;
    }
    // The calendar gives an instant's full interval. Comparing it with the slot's span tells
    // whether the slot was cut at the window's edge.
    calendar whole(t_.options().every);
    report_row r;
    r.in_interval = true;
    auto emit = [&](const time_span& s, uint32_t group, const interval_cell* c) {
        r.group = group;
        r.totals = &t_.group(group);
        // start_text is reformatted only when the start changes. The empty check covers the first
        // row, whose start may equal the initial 0.
        if (s.start != r.start || r.start_text.empty()) {
            time_span cal = whole.at(s.start);
            r.start = s.start;
            r.partial = cal.start != s.start || cal.end != s.end;
            r.start_text = log_stamp(s.start);
        }
        // A null cell is an idle interval: every figure is 0 and there are no holders.
        r.runs = c ? c->runs : 0;
        r.seconds = c ? c->seconds : 0;
        r.peak = c ? c->peak : 0;
        r.peak_at = c ? c->peak_at : 0;
        r.holders = c ? every->holders(s.start, group) : nullptr;
        char buf[stamp_room];
        r.peak_at_text.assign(buf, r.peak > 0 ? put_log_stamp(buf, r.peak_at) : 0);
        f(r);
    };
    // Steps with next from the first covered span to the last, emitting every group in order
    // whether or not it has a cell there.
    if (with_idle_) {
        time_span last = t_.covered_last();
        for (time_span s = t_.covered_first(); s.start <= last.start; s = every->next(s))
            for (uint32_t g : order_)
                emit(s, g, every->find(s.start, g));
        return;
    }
    for (uint32_t n : cells_) {
        const interval_cell& c = (*every)[n];
        // The row's span is the slot that holds the cell's start.
        emit(every->slot(c.start), c.key, &c);
    }
}

void each_row(tally& t, const std::vector<uint32_t>& order, bool with_idle,
              const std::function<void(const report_row&)>& f)
{
    // The temporary report_rows serves a single pass. The table builds its own so that it can walk
    // the rows twice.
    report_rows(t, order, with_idle).each(f);
}

void write_report(tally& t, const report_options& opts, FILE* out)
{
    // --runs replaces the group report in every format.
    if (t.options().list_runs) {
        write_runs(t, opts, out);
        return;
    }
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
    // The terminal table is the default when no other format returns first.
    table_writer(t, opts, out).write(order);
}
