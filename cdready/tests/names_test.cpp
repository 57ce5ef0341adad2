// cdready tests: name decoding and the debug dump.
#include <gtest/gtest.h>

#include "names.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// One row of the convert_name table: the raw identifier bytes, an optional Rock Ridge name,
// whether the identifier is decoded as Joliet, and the expected return code and output text.
struct NameCase {
    const char* label;
    std::string ident;
    const char* rr;  // nullptr: no Rock Ridge name
    bool joliet;
    int want_rc;
    const char* want;
};

TEST(ConvertName, Table)
{
    // The charset is opened once and handed over only for Joliet rows; the other rows pass
    // nullptr, so their identifiers go through the plain ISO 9660 rules.
    joliet_charset utf8;
    ASSERT_TRUE(utf8.open("utf8"));
    const NameCase cases[] = {
        {"plain with version", "README.TXT;1", nullptr, false, 0, "readme.txt"},
        {"plain dot version", "SETUP.;1", nullptr, false, 0, "setup"},
        {"plain no version", "DATA", nullptr, false, 0, "data"},
        {"three characters keep the dot rule off", "A;1", nullptr, false, 0, "a"},
        {"exactly .;1 is not cut", ".;1", nullptr, false, 0, "."},
        {"version 2 stays", "FILE.DAT;2", nullptr, false, 0, "file.dat.2"},
        {"high bytes unchanged", "\xC4\xD6X", nullptr, false, 0, "\xC4\xD6x"},
        {"rock ridge wins", "READ_ME.TXT;1", "Read Me.txt", false, 0, "Read Me.txt"},
        {"rock ridge over joliet", iso_fixture::ucs2("X;1"), "Mixed;1", true, 0, "Mixed;1"},
        {"joliet version cut", iso_fixture::ucs2("Setup.exe;1"), nullptr, true, 0, "Setup.exe"},
        {"joliet trailing dots", iso_fixture::ucs2("Notes.."), nullptr, true, 0, "Notes"},
        {"joliet keeps case and blanks", iso_fixture::ucs2("Program Files"), nullptr, true, 0, "Program Files"},
        {"joliet ;1 alone stays", iso_fixture::ucs2(";1"), nullptr, true, 0, ";1"},
        {"joliet outside ascii, in utf-8", std::string("\x00\xE9", 2), nullptr, true, 0, "\xC3\xA9"},
        {"joliet odd last byte is no character", std::string("\x00" "A\x00", 3), nullptr, true, 0, "A"},
        // The driver shows "." for it, the directory itself.
        {"joliet only dots is never shown", iso_fixture::ucs2("..."), nullptr, true, NAME_NOT_SHOWN, "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The buffer is filled with 'x' rather than zeros, so EXPECT_STREQ passes only when
        // convert_name writes its own terminator.
        std::vector<char> out(NAME_BUF, 'x');
        // A null rr pointer is what means "no Rock Ridge name"; a non-null name of length 0 still
        // wins and yields an empty name (see RockRidgeStopsAtZeroAndCount).
        const int rc = convert_name((const unsigned char*)c.ident.data(), (int)c.ident.size(),
                                    (const unsigned char*)c.rr, c.rr ? (int)strlen(c.rr) : 0, out.data(),
                                    NAME_BUF, c.joliet ? &utf8 : nullptr);
        EXPECT_EQ(rc, c.want_rc);
        // Even the NAME_NOT_SHOWN row expects the output to hold the cleaned name ("..."), so that
        // return code does not leave the buffer unwritten.
        EXPECT_STREQ(out.data(), c.want);
    }
}

// UTF-16 big-endian bytes of a string given in UTF-8, surrogate pairs for
// what lies beyond the BMP; \uXXXX escapes of lone surrogates are written
// as the caller spells them in raw units.
std::string utf16be(const std::string& utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        // The lead byte picks the sequence length: below 0x80 one byte, below 0xE0 two, below 0xF0
        // three, otherwise four. Each continuation byte adds six bits. For example "\xE6\xBC\xA2"
        // gives 0x6, then 0x1BC, then 0x6F22.
        const unsigned char c = utf8[i];
        uint32_t cp;
        int n;
        if (c < 0x80)
            cp = c, n = 1;
        else if (c < 0xE0)
            cp = c & 0x1F, n = 2;
        else if (c < 0xF0)
            cp = c & 0x0F, n = 3;
        else
            cp = c & 0x07, n = 4;
        for (int k = 1; k < n; ++k)
            cp = cp << 6 | (utf8[i + k] & 0x3F);
        i += n;
        // Writes the high byte of each 16-bit unit first, which makes the output big-endian as
        // Joliet stores it.
        auto unit = [&out](uint32_t u) {
            out += (char)(u >> 8);
            out += (char)u;
        };
        // A code point beyond the BMP is split into a surrogate pair. For U+1F600: 0x1F600 -
        // 0x10000 = 0xF600, whose top ten bits give 0xD800 + 0x3D = 0xD83D and whose low ten bits
        // give 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// Emits the given 16-bit units big-endian with no checks, so a test can place lone surrogates and
// NUL units that utf16be cannot produce from valid UTF-8.
std::string units(std::initializer_list<uint16_t> us)
{
    std::string out;
    for (uint16_t u : us) {
        out += (char)(u >> 8);
        out += (char)u;
    }
    return out;
}

TEST(JolietName, AsTheDriverShowsIt)
{
    // What the isofs driver of Debian's 6.1 kernels lists for each
    // identifier, with iocharset=utf8 and iocharset=iso8859-1 (measured in
    // the kernel VM, kernel.names), and whether that is the recorded name.
    struct Case {
        const char* label;
        std::string ident;
        std::string utf8_shown;
        bool utf8_as_recorded;
        std::string latin1_shown;
        bool latin1_as_recorded;
        std::string recorded;  // for messages, UTF-8
    };
    // 103 copies of a three-byte UTF-8 character give 309 bytes of shown name from 206 bytes of
    // identifier.
    const std::string cjk103 = [] {
        std::string s;
        for (int i = 0; i < 103; ++i)
            s += "\xE6\xBC\xA2";  // U+6F22
        return s;
    }();
    const Case cases[] = {
        {"latin-1", utf16be("Gr\u00f6\u00dfe.txt"), "Gr\u00f6\u00dfe.txt", true, "Gr\xF6\xDF" "e.txt", true,
         "Gr\u00f6\u00dfe.txt"},
        {"cjk", utf16be("\u8aac\u660e\u66f8.pdf"), "\u8aac\u660e\u66f8.pdf", true, "???.pdf", false,
         "\u8aac\u660e\u66f8.pdf"},
        {"outside the bmp: one character, or two units", utf16be("\U0001F600.txt"), "\U0001F600.txt", true, "??.txt",
         false, "\U0001F600.txt"},
        {"64 characters", utf16be(std::string(60, 'M') + ".txt"), std::string(60, 'M') + ".txt", true,
         std::string(60, 'M') + ".txt", true, std::string(60, 'M') + ".txt"},
        {"103 cjk characters are 309 bytes, not cut", utf16be(cjk103), cjk103, true, std::string(103, '?'), false,
         cjk103},
        {"real question marks", utf16be("??.txt"), "??.txt", true, "??.txt", true, "??.txt"},
        {"lone high surrogate", units({0xD800, 'o', 'n', 'e'}), "one", false, "?one", false, "?one"},
        {"lone low surrogate", units({0xDC00, 'o', 'n', 'e'}), "one", false, "?one", false, "?one"},
        {"high surrogate before a letter", units({'a', 0xD83D, 'b'}), "ab", false, "a?b", false, "a?b"},
        {"nul in the middle ends the name", units({'n', 'u', 'l', 0, '2'}), "nul", false, "nul", false, "nul?2"},
        {"nul at the end", units({'e', 'n', 'd', 0}), "end", true, "end", true, "end?"},
        {"slash", utf16be("sl/sh.txt"), "sl/sh.txt", false, "sl/sh.txt", false, "sl?sh.txt"},
        {"only dots: one is left", utf16be("....."), ".", false, ".", false, "....."},
        {"version and dots", utf16be("Caf\u00e9.;1"), "Caf\u00e9", true, "Caf\xE9", true, "Caf\u00e9"},
    };
    joliet_charset utf8, latin1;
    ASSERT_TRUE(utf8.open("utf8"));
    ASSERT_TRUE(latin1.open("iso8859-1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string shown, recorded;
        const auto* id = (const unsigned char*)c.ident.data();
        // The return value says whether the shown name equals the recorded one. shown is not
        // cleared before the latin-1 call, so that expectation holds only if joliet_name replaces
        // the string rather than appending to it.
        EXPECT_EQ(joliet_name(id, (int)c.ident.size(), utf8, &shown, &recorded), c.utf8_as_recorded);
        EXPECT_EQ(shown, c.utf8_shown);
        EXPECT_EQ(recorded, c.recorded);
        EXPECT_EQ(joliet_name(id, (int)c.ident.size(), latin1, &shown, &recorded), c.latin1_as_recorded);
        EXPECT_EQ(shown, c.latin1_shown);
    }
}

TEST(JolietName, OtherTablesThroughTheSystemConverter)
{
    // KOI8-R has Cyrillic and no Latin-1 letters: one "?" for each of those.
    joliet_charset koi8;
    // Skips rather than fails when the C library cannot open the table, since the converter
    // depends on installed gconv modules.
    if (!koi8.open("koi8-r"))
        GTEST_SKIP() << "this C library has no KOI8-R converter (its gconv modules are not installed)";
    std::string shown, recorded;
    // Two UTF-16 units, four bytes: both characters exist in KOI8-R, so the shown name matches the
    // recorded one.
    EXPECT_TRUE(joliet_name((const unsigned char*)utf16be("\u0414a").data(), 4, koi8, &shown, &recorded));
    EXPECT_EQ(shown, "\xE4" "a");
    EXPECT_FALSE(joliet_name((const unsigned char*)utf16be("\u00e9").data(), 2, koi8, &shown, &recorded));
    EXPECT_EQ(shown, "?");
    joliet_charset none;
    EXPECT_FALSE(none.open("no-such-table"));
}

// The ident "X" plays no part here: whenever a Rock Ridge name is given, it is used.
TEST(ConvertName, RockRidgeStopsAtZeroAndCount)
{
    std::vector<char> out(NAME_BUF, 'x');
    const unsigned char rr[] = {'a', 'b', 0, 'c'};
    // The name ends at the first zero byte or at the count, whichever comes first. Count 4 stops
    // at the zero after "ab", and count 1 stops after "a".
    EXPECT_EQ(convert_name((const unsigned char*)"X", 1, rr, 4, out.data(), NAME_BUF, nullptr), 0);
    EXPECT_STREQ(out.data(), "ab");
    EXPECT_EQ(convert_name((const unsigned char*)"X", 1, rr, 1, out.data(), NAME_BUF, nullptr), 0);
    EXPECT_STREQ(out.data(), "a");
    // A Rock Ridge name of no bytes is still the name: empty.
    EXPECT_EQ(convert_name((const unsigned char*)"X", 1, rr, 0, out.data(), NAME_BUF, nullptr), 0);
    EXPECT_STREQ(out.data(), "");
}

TEST(NormalizeIsoName, EditsInPlace)
{
    // Each ';' becomes '.', letters are lowercased, and version 3 is kept as the suffix ".3",
    // matching the "version 2 stays" row of the table.
    char name[] = "MY;FILE.TXT;3";
    EXPECT_EQ(normalize_iso_name(name), 0);
    EXPECT_STREQ(name, "my.file.txt.3");
}

struct DumpCase {
    const char* label;
    const char* title;
    int count;
};

TEST(DumpBytes, MatchesTheFramedLayout)
{
    std::vector<uint8_t> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (uint8_t)(i * 37 + 0x7D);  // covers 0x00, 0x7F and high bytes
    // The cases cover a zero and a negative count, a null title (no "< title >" head), exactly one
    // full line, a second line holding a single byte, and 300 bytes, which make 19 lines with 12
    // bytes on the last.
    const DumpCase cases[] = {
        {"nothing", "Name ", 0},
        {"negative", "Skip", -3},
        {"no title", nullptr, 5},
        {"one full line", "Dir entry", 16},
        {"seventeen", "RR name", 17},
        {"many lines", "Skip", 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::internal::CaptureStdout();
        dump_bytes(c.title, bytes.data(), c.count);
        // Flushes stdio before reading the capture, so output still buffered by printf is included
        // in the comparison.
        fflush(stdout);
        // reference_dump builds the expected text independently, with 1-based decimal offsets, hex
        // in groups of four with " - " after the eighth byte, and printable ASCII (0x20 to 0x7E)
        // in a padded column.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), reference_dump(c.title, bytes.data(), c.count));
    }
}

TEST(DumpBytes, LiteralSeventeenBytes)
{
    const uint8_t b[17] = {0x00, 0x7F, 0x80, 0xFF, 'A', 'b', ' ', '~', 1, 2, 3, 4, 5, 6, 7, 8, 'Z'};
    testing::internal::CaptureStdout();
    dump_bytes("T", b, 17);
    fflush(stdout);
    // The second line is labelled 0017 because offsets count bytes from 1 (16 + 1). 0x00, 0x7F,
    // 0x80 and 0xFF all print as '.', while space and '~' print as themselves.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "< T >  ------------------------------------------------------------\n"
              "  0001: 00 7F 80 FF  41 62 20 7E - 01 02 03 04  05 06 07 08    ....|Ab ~|....|....\n"
              "  0017: 5A                                                     Z                  \n"
              "  --------------------------------------------------------------------------------\n");
}

}  // namespace
