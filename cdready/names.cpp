// cdready: turns a directory record's identifier or Rock Ridge name into the
// name the Linux isofs driver shows in the mounted tree.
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
