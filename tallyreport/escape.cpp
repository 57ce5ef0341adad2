// tallyreport: how a name from the log is written in each format.
//
// Names are the log's bytes. Two names that differ in the log never print
// alike in CSV and JSON: a byte that is not part of UTF-8 is written "#x" and
// two hexadecimal digits, and a '#' before an 'x' as "#x23", so that "#x"
// always begins an escape. tallyd's own "#ooo" stays as the log holds it.
#include "escape.h"

#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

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

// Printable ASCII that every format writes as it stands: most names are
// all of it, and are copied whole.
bool plain(unsigned char c)
{
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '#';
}

} // namespace

void json_string(std::string& out, std::string_view s)
{
    char esc[8];
    out += '"';
    for (size_t i = 0; i < s.size();) {
        size_t run = i;
        while (run < s.size() && plain(static_cast<unsigned char>(s[run])))
            ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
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

void html_text(std::string& out, std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t n = utf8_decode(s, i, cp);
        if (n == 0) {
            put_escape(out, c);
            ++i;
            continue;
        }
        bool noncharacter = (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe;
        if (is_c0_or_del(c) || is_c1(cp) || noncharacter) {
            for (size_t k = 0; k < n; ++k)
                put_escape(out, static_cast<unsigned char>(s[i + k]));
        } else if (escapes_hash(s, i)) {
            put_escape(out, '#');
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '"') {
            out += "&quot;";
        } else if (c == '\'') {
            out += "&#39;";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
}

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
