// cdready: turns a directory record's identifier or Rock Ridge name into the
// name the Linux isofs driver shows in the mounted tree, and a UDF file
// identifier into the name the udf driver shows.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cdready.h"
#include "names.h"

static bool ends_with(const char* s, size_t len, const char* tail)
{
    const size_t t = strlen(tail);
    return len >= t && memcmp(s + len - t, tail, t) == 0;
}

int normalize_iso_name(char* name)
{
    size_t len = strlen(name);
    if (len > 3 && ends_with(name, len, ".;1"))
        name[len -= 3] = '\0';
    if (len > 2 && ends_with(name, len, ";1"))
        name[len -= 2] = '\0';
    for (char* p = name; *p; ++p) {
        if (*p == ';')
            *p = '.';
        else if (*p >= 'A' && *p <= 'Z')
            *p = (char)(*p | 0x20);
    }
    return 0;
}

int convert_name(const unsigned char* ident, int ident_len, const unsigned char* rr_name, int rr_len,
                 char* out, size_t out_size, const joliet_charset* joliet, std::string* shown)
{
    if (out_size == 0)
        return 1;
    if (rr_name) {
        // Rock Ridge names are shown exactly as recorded.
        size_t k = 0;
        while (k < (size_t)(rr_len > 0 ? rr_len : 0) && k < out_size - 1 && rr_name[k])
            out[k] = (char)rr_name[k], ++k;
        out[k] = '\0';
    } else if (!joliet) {
        size_t k = 0;
        while (k < (size_t)(ident_len > 0 ? ident_len : 0) && k < out_size - 1 && ident[k])
            out[k] = (char)ident[k], ++k;
        out[k] = '\0';
        normalize_iso_name(out);
    } else {
        std::string kernel_form, recorded;
        const bool as_recorded = joliet_name(ident, ident_len, *joliet, &kernel_form, &recorded);
        const std::string& name = as_recorded ? kernel_form : recorded;
        if (name.size() >= out_size)
            return 1;
        memcpy(out, name.c_str(), name.size() + 1);
        if (shown)
            *shown = std::move(kernel_form);
        return as_recorded ? 0 : NAME_NOT_SHOWN;
    }
    if (shown)
        shown->assign(out);
    return 0;
}

namespace {

// Appends one character in UTF-8; false when it does not fit.
bool put_utf8(char* out, size_t out_size, size_t* k, uint32_t c)
{
    char b[4];
    size_t n;
    if (c < 0x80) {
        b[0] = (char)c, n = 1;
    } else if (c < 0x800) {
        b[0] = (char)(0xC0 | c >> 6), b[1] = (char)(0x80 | (c & 0x3F)), n = 2;
    } else if (c < 0x10000) {
        b[0] = (char)(0xE0 | c >> 12), b[1] = (char)(0x80 | (c >> 6 & 0x3F)), b[2] = (char)(0x80 | (c & 0x3F)), n = 3;
    } else {
        b[0] = (char)(0xF0 | c >> 18), b[1] = (char)(0x80 | (c >> 12 & 0x3F));
        b[2] = (char)(0x80 | (c >> 6 & 0x3F)), b[3] = (char)(0x80 | (c & 0x3F)), n = 4;
    }
    if (*k + n >= out_size)
        return false;
    memcpy(out + *k, b, n);
    *k += n;
    return true;
}

}  // namespace

// OSTA UDF 2.1.1: a file identifier is OSTA Compressed Unicode, whose first
// byte is 8 (a byte a character, Latin-1) or 16 (UTF-16 big-endian). The udf
// driver shows it in UTF-8, its default without iocharset, and renames what a
// Linux name cannot hold: NUL and "/" become "_" with a CRC added, as do ".",
// "..", unpaired surrogates and other compression ids. Such an entry is never
// visible under its recorded name, whatever the mounted tree holds.
int convert_udf_name(const unsigned char* ident, int ident_len, char* out, size_t out_size)
{
    if (out_size == 0)
        return 1;
    out[0] = '\0';
    if (ident_len < 2)
        return 1;  // nothing but the compression id: no name at all
    const int width = ident[0] == 8 ? 1 : ident[0] == 16 ? 2 : 0;
    bool showable = width != 0 && (ident_len - 1) % width == 0;
    const int step = width ? width : 1;
    size_t k = 0;
    for (int i = 1; i + step <= ident_len; i += step) {
        uint32_t c = step == 1 ? ident[i] : (uint32_t)ident[i] << 8 | ident[i + 1];
        bool bad = width == 0 && (c < 0x20 || c > 0x7E);
        if (step == 2 && c >= 0xD800 && c <= 0xDFFF) {
            const uint32_t low = i + 3 < ident_len ? (uint32_t)ident[i + 2] << 8 | ident[i + 3] : 0;
            if (c <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else {
                bad = true;
            }
        }
        if (bad || c == 0 || c == '/') {
            showable = false;
            c = '?';
        }
        if (!put_utf8(out, out_size, &k, c)) {
            showable = false;
            break;
        }
    }
    out[k] = '\0';
    if (strcmp(out, ".") == 0 || strcmp(out, "..") == 0)
        showable = false;
    return showable ? 0 : 1;
}

joliet_charset::~joliet_charset()
{
    if (converter_ != reinterpret_cast<iconv_t>(-1))
        iconv_close(converter_);
}

bool joliet_charset::open(const std::string& iocharset)
{
    // Debian's kernels show "utf8" when no iocharset= was given.
    if (iocharset.empty() || iocharset == "utf8") {
        kind_ = kind::utf8;
        return true;
    }
    if (iocharset == "iso8859-1") {
        kind_ = kind::latin1;
        return true;
    }
    kind_ = kind::other;
    converter_ = iconv_open(iocharset.c_str(), "UTF-16BE");
    return converter_ != reinterpret_cast<iconv_t>(-1);
}

bool joliet_charset::append_unit(uint16_t unit, std::string* out) const
{
    switch (kind_) {
    case kind::utf8: {
        char b[5];
        size_t k = 0;
        if (unit >= 0xD800 && unit <= 0xDFFF)
            return false;
        put_utf8(b, sizeof b, &k, unit);
        out->append(b, k);
        return true;
    }
    case kind::latin1:
        // The kernel's table has every character up to U+00FF, NUL aside.
        if (unit == 0 || unit > 0xFF)
            return false;
        *out += (char)unit;
        return true;
    case kind::other:
        break;
    }
    char in[2] = {(char)(unit >> 8), (char)unit};
    char buf[8];
    char* ip = in;
    char* op = buf;
    size_t in_left = 2, out_left = sizeof buf;
    iconv(converter_, nullptr, nullptr, nullptr, nullptr);
    if (iconv(converter_, &ip, &in_left, &op, &out_left) == (size_t)-1 || in_left != 0 ||
        iconv(converter_, nullptr, nullptr, &op, &out_left) == (size_t)-1 || op == buf)
        return false;
    out->append(buf, (size_t)(op - buf));
    return true;
}

// As the isofs driver turns a Joliet identifier into a name: the units up
// to a NUL unit (an odd last byte is no unit); with iocharset=utf8 a
// surrogate pair becomes one character and a surrogate without its partner
// is left out; with any other table each unit is one character or, when the
// table has none, one "?". Then ";1" is cut from the end, and every "." at
// the end but a first character. The name is not cut to 255 bytes: 103 CJK
// characters are shown and opened as 309 bytes.
bool joliet_name(const unsigned char* ident, int ident_len, const joliet_charset& charset, std::string* shown,
                 std::string* recorded)
{
    const int units = ident_len > 0 ? ident_len / 2 : 0;
    auto unit = [ident](int i) { return (uint16_t)(ident[2 * i] << 8 | ident[2 * i + 1]); };
    auto pair_at = [&](int i) {
        return i + 1 < units && unit(i) >= 0xD800 && unit(i) <= 0xDBFF && unit(i + 1) >= 0xDC00 &&
               unit(i + 1) <= 0xDFFF;
    };
    char b[5];
    std::string& r = *recorded;
    std::string& s = *shown;
    r.clear();
    s.clear();
    bool as_recorded = true;

    // Most names are printable ASCII: recorded and shown alike, a byte a
    // unit, without the unit by unit conversion below.
    bool ascii = charset.ascii_as_itself() && units > 0;
    for (int i = 0; ascii && i < units; ++i) {
        const uint16_t u = unit(i);
        ascii = u >= 0x20 && u < 0x7F && u != '/';
    }
    if (ascii) {
        r.reserve((size_t)units);
        for (int i = 0; i < units; ++i)
            r += (char)ident[2 * i + 1];
        s = r;
    }

    // The recorded name, for messages.
    for (int i = 0; !ascii && i < units; ++i) {
        uint32_t c = unit(i);
        if (pair_at(i)) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';
        }
        if (c < 0x20 || c == '/')
            c = '?';
        size_t k = 0;
        put_utf8(b, sizeof b, &k, c);
        r.append(b, k);
    }

    // What the driver shows.
    for (int i = 0; !ascii && i < units; ++i) {
        const uint16_t u = unit(i);
        if (u == 0) {
            as_recorded = as_recorded && i + 1 == units;  // a NUL ends what is shown
            break;
        }
        if (charset.utf8() && pair_at(i)) {
            size_t k = 0;
            put_utf8(b, sizeof b, &k, 0x10000 + ((uint32_t)(u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            s.append(b, k);
            ++i;
            continue;
        }
        if (!charset.append_unit(u, &s)) {
            as_recorded = false;
            if (!charset.utf8())
                s += '?';
        }
    }
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ";1") == 0)
        s.resize(s.size() - 2);
    while (s.size() >= 2 && s.back() == '.')
        s.pop_back();
    if (r.size() > 2 && r.compare(r.size() - 2, 2, ";1") == 0)
        r.resize(r.size() - 2);
    if (r.find_first_not_of('.') != std::string::npos)
        while (r.back() == '.')
            r.pop_back();
    // A name that a path cannot address opens something else, or nothing.
    if (s.empty() || s == "." || s.find('/') != std::string::npos)
        as_recorded = false;
    return as_recorded;
}
