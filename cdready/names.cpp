// cdready: turns a directory record's identifier or Rock Ridge name into the
// name the Linux isofs driver shows in the mounted tree, and a UDF file
// identifier into the name the udf driver shows.
#include <cstdint>
#include <cstring>

#include "cdready.h"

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
                 char* out, size_t out_size, iconv_t converter)
{
    if (out_size == 0)
        return 1;
    if (rr_name) {
        // Rock Ridge names are shown exactly as recorded.
        size_t k = 0;
        while (k < (size_t)(rr_len > 0 ? rr_len : 0) && k < out_size - 1 && rr_name[k])
            out[k] = (char)rr_name[k], ++k;
        out[k] = '\0';
        return 0;
    }
    if (converter == NO_CONVERTER) {
        size_t k = 0;
        while (k < (size_t)(ident_len > 0 ? ident_len : 0) && k < out_size - 1 && ident[k])
            out[k] = (char)ident[k], ++k;
        out[k] = '\0';
        return normalize_iso_name(out);
    }
    // Joliet: UCS-2 big-endian; a character outside ASCII or an odd byte count fails.
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(reinterpret_cast<const char*>(ident));
    size_t in_left = ident_len > 0 ? (size_t)ident_len : 0;
    char* o = out;
    size_t out_left = out_size - 1;
    if (iconv(converter, &in, &in_left, &o, &out_left) == (size_t)-1)
        return 1;
    *o = '\0';
    size_t len = strlen(out);
    if (len > 2 && ends_with(out, len, ";1"))
        out[len -= 2] = '\0';
    while (len > 0 && out[len - 1] == '.')
        out[--len] = '\0';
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
