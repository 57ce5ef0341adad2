// cdready: framed hexadecimal and character dump of raw disc bytes for --debug.
#include <cstdio>

#include "cdready.h"

static void print_dump_line(const char* hex, const char* chars)
{
    printf("  %-58.58s   %-19.19s\n", hex, chars);
}

void dump_bytes(const char* title, const unsigned char* bytes, int count)
{
    printf("%s%s%s  ------------------------------------------------------------\n", title ? "< " : "",
           title ? title : "", title ? " >" : "");
    // A full line needs 58 and 19 characters; the buffers leave room for the terminator.
    char hex[64] = "";
    char chars[24] = "";
    int hex_len = 0;
    int char_len = 0;
    for (int i = 0; i < count; ++i) {
        const int col = i % 16;
        if (col == 0) {
            if (i > 0)
                print_dump_line(hex, chars);
            hex_len = snprintf(hex, sizeof hex, "%04d: ", i + 1);
            if (hex_len < 0 || hex_len >= (int)sizeof hex)  // labels of huge counts are cut, never overrun
                hex_len = (int)sizeof hex - 1;
            char_len = 0;
            chars[0] = '\0';
        }
        const char* fmt = (col == 3 || col == 11) ? "%02X  " : col == 7 ? "%02X - " : "%02X ";
        const int w = snprintf(hex + hex_len, sizeof hex - hex_len, fmt, bytes[i]);
        hex_len += w;
        if (hex_len >= (int)sizeof hex)
            hex_len = (int)sizeof hex - 1;
        const unsigned char c = bytes[i];
        chars[char_len++] = (c >= 0x20 && c <= 0x7E) ? (char)c : '.';
        if (col == 3 || col == 7 || col == 11)
            chars[char_len++] = '|';
        chars[char_len] = '\0';
    }
    if (count > 0)
        print_dump_line(hex, chars);
    printf("  --------------------------------------------------------------------------------\n");
}
