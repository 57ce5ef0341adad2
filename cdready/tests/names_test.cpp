// cdready tests: name decoding and the debug dump.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace testsupport;

namespace {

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
    iconv_t ucs2 = iconv_open("ASCII", "UCS-2BE");
    ASSERT_NE(ucs2, NO_CONVERTER);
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
        {"joliet only dots is empty", iso_fixture::ucs2("..."), nullptr, true, 0, ""},
        {"joliet ;1 alone stays", iso_fixture::ucs2(";1"), nullptr, true, 0, ";1"},
        {"joliet non-ascii fails", std::string("\x00\xE9", 2), nullptr, true, 1, nullptr},
        {"joliet odd byte count fails", std::string("\x00" "A\x00", 3), nullptr, true, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<char> out(NAME_BUF, 'x');
        const int rc = convert_name((const unsigned char*)c.ident.data(), (int)c.ident.size(),
                                    (const unsigned char*)c.rr, c.rr ? (int)strlen(c.rr) : 0, out.data(),
                                    NAME_BUF, c.joliet ? ucs2 : NO_CONVERTER);
        EXPECT_EQ(rc, c.want_rc);
        if (c.want) {
            EXPECT_STREQ(out.data(), c.want);
        }
    }
    iconv_close(ucs2);
}

TEST(ConvertName, RockRidgeStopsAtZeroAndCount)
{
    std::vector<char> out(NAME_BUF, 'x');
    const unsigned char rr[] = {'a', 'b', 0, 'c'};
    EXPECT_EQ(convert_name((const unsigned char*)"X", 1, rr, 4, out.data(), NAME_BUF, NO_CONVERTER), 0);
    EXPECT_STREQ(out.data(), "ab");
    EXPECT_EQ(convert_name((const unsigned char*)"X", 1, rr, 1, out.data(), NAME_BUF, NO_CONVERTER), 0);
    EXPECT_STREQ(out.data(), "a");
    // A Rock Ridge name of no bytes is still the name: empty.
    EXPECT_EQ(convert_name((const unsigned char*)"X", 1, rr, 0, out.data(), NAME_BUF, NO_CONVERTER), 0);
    EXPECT_STREQ(out.data(), "");
}

TEST(NormalizeIsoName, EditsInPlace)
{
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
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), reference_dump(c.title, bytes.data(), c.count));
    }
}

TEST(DumpBytes, LiteralSeventeenBytes)
{
    const uint8_t b[17] = {0x00, 0x7F, 0x80, 0xFF, 'A', 'b', ' ', '~', 1, 2, 3, 4, 5, 6, 7, 8, 'Z'};
    testing::internal::CaptureStdout();
    dump_bytes("T", b, 17);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "< T >  ------------------------------------------------------------\n"
              "  0001: 00 7F 80 FF  41 62 20 7E - 01 02 03 04  05 06 07 08    ....|Ab ~|....|....\n"
              "  0017: 5A                                                     Z                  \n"
              "  --------------------------------------------------------------------------------\n");
}

}  // namespace
