// tallyreport: the report as a table, as CSV (RFC 4180) or as JSON.
#include "tallyreport.h"

#include <stdio.h>

#include <algorithm>

namespace {

struct row {
    std::string_view user, app;
    const group_totals* totals;
    bool has_median;
    uint64_t median;
};

// The mean of the two middle lengths when their number is even, in whole
// seconds (rounded down).
bool median_of(group_totals& g, uint64_t& out)
{
    if (g.timed == 0)
        return false;
    const auto& sorted = g.lengths.sorted();
    uint64_t lo_rank = (g.timed - 1) / 2, hi_rank = g.timed / 2;
    uint64_t seen = 0, lo = 0, hi = 0;
    for (auto& [length, count] : sorted) {
        if (seen <= lo_rank && lo_rank < seen + count)
            lo = length;
        if (seen <= hi_rank && hi_rank < seen + count) {
            hi = length;
            break;
        }
        seen += count;
    }
    out = (lo + hi) / 2;
    return true;
}

std::vector<row> rows_of(tally& t)
{
    std::vector<row> rows;
    for (const group_row& g : t.groups()) {
        row r{g.user, g.app, g.totals, false, 0};
        r.has_median = median_of(*g.totals, r.median);
        rows.push_back(r);
    }
    std::sort(rows.begin(), rows.end(),
              [](const row& a, const row& b) { return a.user != b.user ? a.user < b.user : a.app < b.app; });
    return rows;
}

std::string number(uint64_t n)
{
    return std::to_string(n);
}

// Length of a valid UTF-8 sequence at s[i], or 0.
size_t utf8_length(std::string_view s, size_t i)
{
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80)
        return 1;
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

void json_string(std::string& out, std::string_view s)
{
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = utf8_length(s, i);
        char esc[8];
        if (n == 0 || c < 0x20 || c == 0x7f) {
            // Bytes that are not UTF-8 come out as the code point of the same
            // number, so that every byte of the name stays visible.
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            }
            ++i;
            continue;
        }
        if (c == '"' || c == '\\')
            out += '\\';
        out.append(s.substr(i, n));
        i += n;
    }
    out += '"';
}

// RFC 4180: a field with a comma, a quote or a line break is quoted, and its
// quotes doubled.
void csv_field(std::string& out, std::string_view s)
{
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(s);
        return;
    }
    out += '"';
    for (char c : s) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// For a terminal: control bytes as tallyd escapes them, so that a name from an
// older log cannot move the cursor or forge a line.
std::string shown(std::string_view s)
{
    std::string out;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            char esc[5];
            snprintf(esc, sizeof esc, "#%03o", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out;
}

size_t display_width(std::string_view s)
{
    size_t w = 0;
    for (char c : s)
        w += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return w;
}

std::string duration(uint64_t s)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
             static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    return buf;
}

std::string table(const tally& t, group_by by, const std::vector<row>& rows)
{
    std::vector<std::vector<std::string>> cells;
    std::vector<std::string> head;
    if (by != BY_APP)
        head.push_back("USER");
    if (by != BY_USER)
        head.push_back("APPLICATION");
    size_t names = head.size();
    for (const char* h : {"RUNS", "TIME", "MEDIAN", "CRASHED", "KILLED", "LOST", "OPEN"})
        head.push_back(h);
    cells.push_back(head);
    for (auto& r : rows) {
        std::vector<std::string> c;
        if (by != BY_APP)
            c.push_back(shown(r.user));
        if (by != BY_USER)
            c.push_back(shown(r.app));
        const group_totals& g = *r.totals;
        c.push_back(number(g.runs));
        c.push_back(duration(g.seconds));
        c.push_back(r.has_median ? duration(r.median) : "-");
        for (uint64_t n : {g.crashed, g.killed, g.lost, g.open})
            c.push_back(number(n));
        cells.push_back(c);
    }
    std::vector<size_t> width(head.size(), 0);
    for (auto& c : cells)
        for (size_t i = 0; i < c.size(); ++i)
            width[i] = std::max(width[i], display_width(c[i]));
    std::string out;
    for (auto& c : cells) {
        std::string line;
        for (size_t i = 0; i < c.size(); ++i) {
            size_t pad = width[i] - display_width(c[i]);
            if (i > 0)
                line += "  ";
            if (i < names) {
                line += c[i];
                line.append(pad, ' ');
            } else {
                line.append(pad, ' ');
                line += c[i];
            }
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    out += "\n";
    if (t.peak_apps > 0)
        out += "peak: " + number(t.peak_apps) + (t.peak_apps == 1 ? " application" : " applications") +
               " running at once, at " + t.peak_at + "\n";
    else
        out += "peak: no application ran\n";
    out += "unparsed lines: " + number(t.unparsed) + ", ambiguous lines: " + number(t.ambiguous) +
           ", flagged runs: " + number(t.flagged) + "\n";
    return out;
}

std::string csv(group_by by, const std::vector<row>& rows)
{
    std::string out;
    if (by != BY_APP)
        out += "user,";
    if (by != BY_USER)
        out += "app,";
    out += "runs,seconds,median_seconds,crashed,killed,lost,open\r\n";
    for (auto& r : rows) {
        if (by != BY_APP) {
            csv_field(out, r.user);
            out += ',';
        }
        if (by != BY_USER) {
            csv_field(out, r.app);
            out += ',';
        }
        const group_totals& g = *r.totals;
        out += number(g.runs) + "," + number(g.seconds) + "," + (r.has_median ? number(r.median) : "") + "," +
               number(g.crashed) + "," + number(g.killed) + "," + number(g.lost) + "," + number(g.open) + "\r\n";
    }
    return out;
}

std::string json(const tally& t, group_by by, const std::vector<row>& rows)
{
    std::string out = "{\"groups\": [";
    for (size_t i = 0; i < rows.size(); ++i) {
        const row& r = rows[i];
        const group_totals& g = *r.totals;
        out += i == 0 ? "\n{" : ",\n{";
        if (by != BY_APP) {
            out += "\"user\": ";
            json_string(out, r.user);
            out += ", ";
        }
        if (by != BY_USER) {
            out += "\"app\": ";
            json_string(out, r.app);
            out += ", ";
        }
        out += "\"runs\": " + number(g.runs) + ", \"seconds\": " + number(g.seconds) +
               ", \"median_seconds\": " + (r.has_median ? number(r.median) : "null") +
               ", \"crashed\": " + number(g.crashed) + ", \"killed\": " + number(g.killed) +
               ", \"lost\": " + number(g.lost) + ", \"open\": " + number(g.open) + "}";
    }
    out += rows.empty() ? "],\n" : "\n],\n";
    out += "\"peak\": {\"apps\": " + number(t.peak_apps) + ", \"at\": ";
    if (t.peak_apps > 0)
        json_string(out, t.peak_at);
    else
        out += "null";
    out += "}, \"unparsed\": " + number(t.unparsed) + ", \"ambiguous\": " + number(t.ambiguous) +
           ", \"flagged\": " + number(t.flagged) + "}\n";
    return out;
}

} // namespace

std::string format_report(tally& t, group_by by, output_format format)
{
    std::vector<row> rows = rows_of(t);
    switch (format) {
    case FORMAT_CSV:
        return csv(by, rows);
    case FORMAT_JSON:
        return json(t, by, rows);
    case FORMAT_TABLE:
        break;
    }
    return table(t, by, rows);
}
