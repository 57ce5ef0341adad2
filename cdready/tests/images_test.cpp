// cdready tests: the ISO check on real images made at test time by
// genisoimage and xorriso, through the binary's --iso and straight against
// a directory tree that shows what the isofs driver would show.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "test_support.h"

using namespace testsupport;

namespace {

// Names picked to exercise each mapping: mixed case, a blank, a trailing dot, a ';' inside the
// name, an extension longer than three, and two directory levels.
const char* const source_files[] = {"ReadMe.txt", "Sub/Deep.File", "data", "Read Me Too.txt",
                                    "notes.", "v;2", "Sub/Deeper/MiXeD.CaSe", "Hide.Me"};

// Paths tested under --iso, taken from the --debug lines.
std::vector<std::string> tested_paths(const std::string& out, std::vector<std::string>* hidden)
{
    std::vector<std::string> paths;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '[')
            continue;
        // Text between '[' and the last '|': "[(hidden) /Hide.Me|BAD]" gives "(hidden) /Hide.Me".
        // The 9-character prefix is then cut off, leaving /Hide.Me in both lists.
        std::string p = line.substr(1, line.rfind('|') - 1);
        if (p.rfind("(hidden) ", 0) == 0) {
            p = p.substr(9);
            hidden->push_back(p);
        }
        paths.push_back(p);
    }
    // Sorted byte by byte, so the walk's order does not matter; each expected list is written in
    // that order, capitals first.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Overwrites the first match of from with to, in place and to.size() bytes long, so no offset in
// the image moves. A patch to the same bytes only asserts that from is present. A failed assertion
// returns from patch alone.
void patch(const std::string& image, const std::string& from, const std::string& to)
{
    std::string bytes = read_file(image);
    const size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    bytes.replace(at, to.size(), to);
    std::ofstream(image, std::ios::binary) << bytes;
}

struct ImageCase {
    const char* label;
    // Image tool and options; "-o OUTPUT SOURCE" is appended unless "{out}"
    // and "{src}" stand in it.
    std::vector<std::string> maker;
    std::vector<std::string> shown;  // what the driver shows, as tested paths
    // Edits the image after it is made; null for none.
    void (*edit)(const std::string& image);
};

class Images : public testing::Test {
protected:
    // The source tree is built once for the whole suite and shared, since every case reads it and
    // none writes to it.
    static void SetUpTestSuite()
    {
        src = new temp_dir;
        for (const char* f : source_files)
            write_file(*src / f, "x");
    }
    static void TearDownTestSuite()
    {
        delete src;
        src = nullptr;
    }
    // cdready holds the flags that the in-process checks read. Tests change quiet_flag, so each
    // one starts from the defaults.
    void SetUp() override { cdready = cdready_flags{}; }
    static temp_dir* src;
    temp_dir work;
};
temp_dir* Images::src = nullptr;


TEST_F(Images, NamesAsTheDriverShowsThem)
{
    const std::vector<std::string> plain = {"/data", "/hide.me", "/notes", "/read_me_.txt", "/readme.txt",
                                            "/sub/deep.fil", "/sub/deeper/mixed.cas", "/v_2"};
    const std::vector<std::string> rock = {"/Hide.Me", "/Read Me Too.txt", "/ReadMe.txt", "/Sub/Deep.File",
                                           "/Sub/Deeper/MiXeD.CaSe", "/data", "/notes.", "/v;2"};
    // Joliet drops the trailing dot; genisoimage maps ';' to '_' in Joliet names.
    const std::vector<std::string> jol = {"/Hide.Me", "/Read Me Too.txt", "/ReadMe.txt", "/Sub/Deep.File",
                                          "/Sub/Deeper/MiXeD.CaSe", "/data", "/notes", "/v_2"};
    const std::vector<std::string> level4 = {"/data", "/hide.me", "/notes.", "/read me too.txt", "/readme.txt",
                                             "/sub/deep.file", "/sub/deeper/mixed.case", "/v.2"};
    std::vector<std::string> version2 = plain;
    // Patching DATA.;1 to DATA.;2 leaves only that name different from plain: /data..2.
    std::replace(version2.begin(), version2.end(), std::string("/data"), std::string("/data..2"));

    const ImageCase cases[] = {
        {"plain level 1", {"genisoimage", "-quiet"}, plain, nullptr},
        {"plain level 4", {"genisoimage", "-quiet", "-iso-level", "4"}, level4, nullptr},
        // xorriso adds Rock Ridge to the primary tree and an ISO 9660:1999
        // tree, which the driver never shows.
        {"rock ridge with a 1999 descriptor", {"xorriso", "-as", "mkisofs", "-iso-level", "4"}, rock, nullptr},
        // Joliet first, then the 1999 descriptor, whose 8-bit names are no UCS-2.
        {"joliet with a 1999 descriptor, xorriso as mkisofs",
         {"xorriso", "-as", "mkisofs", "-J", "-iso-level", "4"}, jol, nullptr},
        {"joliet with a 1999 descriptor, xorriso",
         {"xorriso", "-outdev", "{out}", "-joliet", "on", "-compliance", "iso_9660_1999", "-map", "{src}", "/"},
         jol, nullptr},
        // genisoimage writes the 1999 descriptor before the Joliet one.
        {"joliet with a 1999 descriptor, genisoimage", {"genisoimage", "-quiet", "-J", "-iso-level", "4"}, jol,
         nullptr},
        {"rock ridge", {"genisoimage", "-quiet", "-R"}, rock, nullptr},
        {"rock ridge, xorriso", {"xorriso", "-as", "mkisofs", "-R"}, rock, nullptr},
        {"joliet level 1", {"genisoimage", "-quiet", "-J", "-ucs-level", "1"}, jol,
         [](const std::string& image) { patch(image, "%/@", "%/@"); }},
        {"joliet level 3", {"genisoimage", "-quiet", "-J", "-ucs-level", "3"}, jol,
         [](const std::string& image) { patch(image, "%/E", "%/E"); }},
        {"rock ridge with joliet", {"xorriso", "-as", "mkisofs", "-R", "-J"}, jol, nullptr},
        {"version ;2", {"genisoimage", "-quiet"}, version2,
         [](const std::string& image) { patch(image, "DATA.;1", "DATA.;2"); }},
        {"two supplementary descriptors, the joliet one first",
         {"genisoimage", "-quiet", "-J"}, jol,
         [](const std::string& image) {
             // Sector 19 holds only genisoimage's own version record; the copy
             // of the Joliet descriptor in 18 loses its escape.
             std::string b = read_file(image);
             // Guards the layout the edit assumes: a terminator (type 255) in sector 18.
             ASSERT_EQ((unsigned char)b[18 * 2048], 255);
             // Sector 18 becomes a copy of the Joliet descriptor from 17, and its escape
             // sequences, 3 bytes at offset 88, are blanked so it is a plain supplementary
             // descriptor. Sector 19 gets the terminator's 7-byte header: type 255, CD001, version
             // 1.
             b.replace(18 * 2048, 2048, b.substr(17 * 2048, 2048));
             b.replace(18 * 2048 + 88, 3, "   ");
             b.replace(19 * 2048, 7, std::string("\xFF" "CD001\x01", 7));
             std::ofstream(image, std::ios::binary) << b;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string image = work / "image.iso";
        std::vector<std::string> maker = c.maker;
        // Cases that place {out} themselves (xorriso's own syntax) get nothing appended.
        if (std::find(maker.begin(), maker.end(), "{out}") == maker.end())
            maker.insert(maker.end(), {"-o", "{out}", "{src}"});
        std::replace(maker.begin(), maker.end(), std::string("{out}"), image);
        std::replace(maker.begin(), maker.end(), std::string("{src}"), src->path);
        // Removed first, so a tool that fails cannot leave the previous case's image to be
        // checked.
        std::filesystem::remove(image);
        ASSERT_TRUE(tool(maker));
        if (c.edit)
            c.edit(image);

        const run_result r = run_cdready({"--iso", "--debug", image});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> hidden;
        // The paths tested under --debug must be exactly the driver's names, with none marked
        // hidden, and the report's device fields must be empty.
        EXPECT_EQ(tested_paths(r.out, &hidden), c.shown);
        EXPECT_TRUE(hidden.empty());
        EXPECT_NE(r.out.find("DEVICE_NAME=\nMOUNT_POINT=\nMOUNTED=0\nRC=0\n"), std::string::npos);

        // Straight against a tree holding exactly those names: all found;
        // take one away and it is reported.
        temp_dir root;
        // A tree holding exactly the shown names finds everything (0). Taking away the last name
        // in sort order must then give RC_NOJOLIET.
        for (const auto& p : c.shown)
            write_file(root.path + p, "x");
        cdready.quiet_flag = 1;
        EXPECT_EQ(check_iso_volume(image.c_str(), root.path.c_str()), 0);
        std::filesystem::remove(root.path + c.shown.back());
        EXPECT_EQ(check_iso_volume(image.c_str(), root.path.c_str()), RC_NOJOLIET);
        cdready.quiet_flag = 0;
    }
}

TEST_F(Images, HiddenFiles)
{
    const std::string image = work / "hidden.iso";
    // -hidden sets the hidden flag on Hide.Me's record. With Rock Ridge, the debug line carries
    // its recorded name.
    ASSERT_TRUE(tool({"genisoimage", "-quiet", "-R", "-hidden", "Hide.Me", "-o", image, src->path}));
    const run_result r = run_cdready({"--iso", "--debug", image});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("[(hidden) /Hide.Me|BAD]\n"), std::string::npos) << r.out;

    temp_dir root;
    for (const char* f : source_files)
        write_file(root / f, "x");
    cdready.quiet_flag = 1;
    EXPECT_EQ(check_iso_volume(image.c_str(), root.path.c_str()), 0);  // mounted with unhide
    std::filesystem::remove(root / "Hide.Me");
    std::filesystem::remove(root / "data");
    testing::internal::CaptureStderr();
    cdready.quiet_flag = 0;
    // Both misses are reported, each with its own bit. With quiet_flag cleared, each also prints a
    // line on stderr, in the order the expected text gives.
    EXPECT_EQ(check_iso_volume(image.c_str(), root.path.c_str()), RC_NOHIDDEN | RC_NOJOLIET);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not find file " + root.path + "/data\n" +
                                                          "Could not find file Hidden " + root.path + "/Hide.Me\n");
}

TEST_F(Images, DeepTree)
{
    temp_dir deep;
    std::string rel;
    // Fourteen nested directories, each holding one file. rel ends with '/', for example "Level
    // 0/Level 1/" after two levels.
    for (int level = 0; level < 14; ++level) {
        rel += "Level " + std::to_string(level) + "/";
        write_file(deep.path + "/" + rel + "File In Level " + std::to_string(level), "x");
    }
    const std::string image = work / "deep.iso";
    ASSERT_TRUE(tool({"xorriso", "-as", "mkisofs", "-R", "-J", "-joliet-long", "-o", image, deep.path}));
    cdready.quiet_flag = 1;
    EXPECT_EQ(check_iso_volume(image.c_str(), deep.path.c_str()), 0);
    // Only the file at the deepest level is taken away, and the check must still notice it.
    std::filesystem::remove(deep.path + "/" + rel + "File In Level 13");
    EXPECT_EQ(check_iso_volume(image.c_str(), deep.path.c_str()), RC_NOJOLIET);

    const run_result r = run_cdready({"--iso", "--debug", image});
    std::vector<std::string> hidden;
    // One tested path per level, 14 in all; the deepest carries its whole path.
    EXPECT_EQ(tested_paths(r.out, &hidden).size(), 14u);
    EXPECT_NE(r.out.find("[/" + rel + "File In Level 13|BAD]\n"), std::string::npos);
}

}  // namespace
