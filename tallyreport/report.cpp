// tallyreport: the report as a table, as CSV (RFC 4180) or as JSON, written
// row by row.
//
// Names are the log's bytes. Two names that differ in the log never print
// alike in CSV and JSON: a byte that is not part of UTF-8 is written "#x" and
// two hexadecimal digits, and a '#' before an 'x' as "#x23", so that "#x"
// always begins an escape. tallyd's own "#ooo" stays as the log holds it.
#include "tallyreport.h"

#include <wchar.h>

#include <algorithm>

namespace {

// The length of a valid UTF-8 sequence at s[i], with its code point, or 0.
size_t utf8_decode(std::string_view s, size_t i, uint32_t& cp)
{
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (b(i + k) & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

bool is_c0_or_del(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

bool is_c1(uint32_t cp)
{
    return cp >= 0x80 && cp <= 0x9f;
}

void put_escape(std::string& out, unsigned char c)
{
    static const char hex[] = "0123456789ABCDEF";
    out += '#';
    out += 'x';
    out += hex[c >> 4];
    out += hex[c & 15];
}

// "#x" is the escape's own lead: a '#' that an 'x' follows is escaped too.
bool escapes_hash(std::string_view s, size_t i)
{
    return s[i] == '#' && i + 1 < s.size() && s[i + 1] == 'x';
}

std::string number(uint64_t n)
{
    return std::to_string(n);
}

// ---- JSON ---------------------------------------------------------------------

// Control characters (C0, DEL and C1) as JSON escapes of the same code
// point, so that the file itself is safe to show; bytes that are not UTF-8
// as "#xHH".
void json_string(std::string& out, std::string_view s)
{
    char esc[8];
    out += '"';
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t n = utf8_decode(s, i, cp);
        if (n == 0) {
            put_escape(out, c);
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (is_c0_or_del(c) || is_c1(cp)) {
            snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(cp));
            out += esc;
        } else if (escapes_hash(s, i)) {
            put_escape(out, '#');
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

// ---- CSV ----------------------------------------------------------------------

// RFC 4180: a field with a comma, a quote or a line break is quoted, and its
// quotes doubled. A cell that a spreadsheet would take for a formula (one
// that begins with '=', '+', '-', '@', a tab or a carriage return) is
// prefixed with a single quote; so is one that begins with a single quote,
// so that the prefix is always the writer's.
void csv_field(std::string& out, std::string_view s, std::string& cell)
{
    cell.clear();
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = utf8_decode(s, i, cp);
        if (n == 0) {
            put_escape(cell, static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (escapes_hash(s, i))
            put_escape(cell, '#');
        else
            cell.append(s.substr(i, n));
        i += n;
    }
    if (!cell.empty() && std::string_view("=+-@\t\r'").find(cell[0]) != std::string_view::npos)
        cell.insert(0, 1, '\'');
    if (cell.find_first_of(",\"\r\n") == std::string::npos) {
        out += cell;
        return;
    }
    out += '"';
    for (char c : cell) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// ---- table --------------------------------------------------------------------

// Names are cut to this many columns unless the table is wide.
constexpr size_t name_columns = 32;

// For a terminal: C0, DEL and C1 controls, characters the C library cannot
// print, and bytes that are not UTF-8 are escaped ("#xHH" for each byte), so
// that no name can act on the terminal or forge a line. Under a locale that
// is not UTF-8 every byte from 0x80 up is escaped: there they may be C1
// controls. A name wider than limit columns (0: no limit) is cut, with a
// mark. Returns the columns that out takes on the terminal.
size_t shown(std::string& out, std::string_view s, bool utf8, size_t limit)
{
    const std::string_view mark = utf8 ? "\xe2\x80\xa6" : "...";
    const size_t mark_width = utf8 ? 1 : 3;
    out.clear();
    size_t width = 0, kept_bytes = 0, kept_width = 0;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        size_t n = c < 0x80 ? 1 : utf8 ? utf8_decode(s, i, cp) : 0;
        bool escape = n == 0 || is_c0_or_del(c) || is_c1(cp) || escapes_hash(s, i);
        int w = 1;
        if (!escape && c >= 0x80) {
            w = wcwidth(static_cast<wchar_t>(cp));
            escape = w < 0;
        }
        if (n == 0)
            n = 1;
        size_t unit_width = escape ? 4 * n : static_cast<size_t>(w);
        if (limit > 0 && width + unit_width > limit) {
            out.resize(kept_bytes);
            out += mark;
            return kept_width + mark_width;
        }
        if (escape)
            for (size_t k = 0; k < n; ++k)
                put_escape(out, static_cast<unsigned char>(s[i + k]));
        else
            out.append(s.substr(i, n));
        width += unit_width;
        if (width + mark_width <= limit) {
            kept_bytes = out.size();
            kept_width = width;
        }
        i += n;
    }
    return width;
}

std::string duration(uint64_t s)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
             static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    return buf;
}

struct table_writer {
    tally& t;
    const report_options& opts;
    FILE* out;
    std::vector<size_t> width;
    size_t names = 0; // the name columns come first, left-aligned
    std::vector<std::string> cells;
    std::vector<size_t> cell_width;

    // The cells of one group, each with its width on the terminal.
    void row(uint32_t i)
    {
        const group_totals& g = t.group(i);
        size_t k = 0;
        for (uint32_t id : {g.key.user, g.key.app}) {
            if (id == name_table::none)
                continue;
            cell_width[k] = shown(cells[k], t.name(id), opts.utf8, opts.wide ? 0 : name_columns);
            ++k;
        }
        uint64_t median;
        bool has_median = t.median(i, median);
        for (std::string s : {number(g.runs), duration(g.seconds), has_median ? duration(median) : std::string("-"),
                              number(g.crashed), number(g.killed), number(g.lost), number(g.open)}) {
            cell_width[k] = s.size();
            cells[k++] = std::move(s);
        }
    }

    void put_line(std::string& line)
    {
        line.clear();
        for (size_t k = 0; k < cells.size(); ++k) {
            size_t pad = width[k] - cell_width[k];
            if (k > 0)
                line += "  ";
            if (k < names) {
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
        std::vector<std::string> head;
        if (t.by() & BY_USER)
            head.push_back("USER");
        if (t.by() & BY_APP)
            head.push_back("APPLICATION");
        names = head.size();
        for (const char* h : {"RUNS", "TIME", "MEDIAN", "CRASHED", "KILLED", "LOST", "OPEN"})
            head.push_back(h);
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
        if (t.peak_apps > 0)
            tail += "peak: " + number(t.peak_apps) + (t.peak_apps == 1 ? " application" : " applications") +
                    " running at once, at " + t.peak_at + "\n";
        else
            tail += "peak: no application ran\n";
        tail += "unparsed lines: " + number(t.unparsed) + ", ambiguous lines: " + number(t.ambiguous) +
                ", flagged runs: " + number(t.flagged) + "\n";
        fwrite(tail.data(), 1, tail.size(), out);
    }
};

void csv(tally& t, const std::vector<uint32_t>& order, FILE* out)
{
    std::string line, cell;
    if (t.by() & BY_USER)
        line += "user,";
    if (t.by() & BY_APP)
        line += "app,";
    line += "runs,seconds,median_seconds,crashed,killed,lost,open\r\n";
    fwrite(line.data(), 1, line.size(), out);
    for (uint32_t i : order) {
        const group_totals& g = t.group(i);
        line.clear();
        for (uint32_t id : {g.key.user, g.key.app}) {
            if (id == name_table::none)
                continue;
            csv_field(line, t.name(id), cell);
            line += ',';
        }
        uint64_t median;
        bool has_median = t.median(i, median);
        line += number(g.runs) + "," + number(g.seconds) + "," + (has_median ? number(median) : "") + "," +
                number(g.crashed) + "," + number(g.killed) + "," + number(g.lost) + "," + number(g.open) + "\r\n";
        fwrite(line.data(), 1, line.size(), out);
    }
}

void json(tally& t, const std::vector<uint32_t>& order, FILE* out)
{
    std::string line = "{\"groups\": [";
    bool first = true;
    for (uint32_t i : order) {
        const group_totals& g = t.group(i);
        line += first ? "\n{" : ",\n{";
        first = false;
        if (g.key.user != name_table::none) {
            line += "\"user\": ";
            json_string(line, t.name(g.key.user));
            line += ", ";
        }
        if (g.key.app != name_table::none) {
            line += "\"app\": ";
            json_string(line, t.name(g.key.app));
            line += ", ";
        }
        uint64_t median;
        bool has_median = t.median(i, median);
        line += "\"runs\": " + number(g.runs) + ", \"seconds\": " + number(g.seconds) +
                ", \"median_seconds\": " + (has_median ? number(median) : "null") +
                ", \"crashed\": " + number(g.crashed) + ", \"killed\": " + number(g.killed) +
                ", \"lost\": " + number(g.lost) + ", \"open\": " + number(g.open) + "}";
        fwrite(line.data(), 1, line.size(), out);
        line.clear();
    }
    line += order.empty() ? "],\n" : "\n],\n";
    line += "\"peak\": {\"apps\": " + number(t.peak_apps) + ", \"at\": ";
    if (t.peak_apps > 0)
        json_string(line, t.peak_at);
    else
        line += "null";
    line += "}, \"unparsed\": " + number(t.unparsed) + ", \"ambiguous\": " + number(t.ambiguous) +
            ", \"flagged\": " + number(t.flagged) + "}\n";
    fwrite(line.data(), 1, line.size(), out);
}

} // namespace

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
    case FORMAT_TABLE:
        break;
    }
    table_writer{t, opts, out, {}, 0, {}, {}}.write(order);
}
