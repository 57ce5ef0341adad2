// cdready tests: the UDF tree read straight from images built byte by byte
// and made by genisoimage and mkudffs, checked against real directory trees
// that hold what the udf driver would show.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "reader.h"
#include "test_support.h"
#include "udf_layout.h"

using namespace testsupport;

namespace {

// Each case gives a raw identifier: a compression id byte, 8 or 16, then characters. It expects a
// return of 0 when the name is shown as recorded, and 1 when the driver would rename it or could
// not decode it, along with the UTF-8 text written to out. For example, the 8-bit "Caf\xE9.txt"
// turns byte 0xE9 into the two bytes C3 A9.
TEST(ConvertUdfName, Table)
{
    // ident is the identifier's bytes as recorded, including its leading compression id; want is
    // the return value and name is the text left in out.
    struct Case {
        const char* label;
        std::string ident;
        int want;
        std::string name;
    };
    // Rejected names still leave text behind. The unknown id 0xFE copies "abc" but returns 1. The
    // 4-byte "\x10\0a\0" decodes one 16-bit 'a' and returns 1 for the odd byte left over. A lone
    // surrogate becomes '?' beside the characters around it.
    const Case cases[] = {
        {"8 bits a character", udf_fixture::cs0("Setup.exe"), 0, "Setup.exe"},
        {"case and blanks as recorded", udf_fixture::cs0("Read Me.TXT"), 0, "Read Me.TXT"},
        {"trailing dot kept", udf_fixture::cs0("Notes."), 0, "Notes."},
        {"Latin-1 in UTF-8", udf_fixture::cs0("Caf\xE9.txt"), 0, "Caf\xC3\xA9.txt"},
        {"16 bits a character", udf_fixture::cs0_16(u"\u65E5\u672C.txt"), 0, "\xE6\x97\xA5\xE6\x9C\xAC.txt"},
        {"surrogate pair", udf_fixture::cs0_16(u"\U0001F600"), 0, "\xF0\x9F\x98\x80"},
        {"slash: renamed by the driver", udf_fixture::cs0("a/b"), 1, "a?b"},
        {"NUL: renamed", std::string("\x08" "a\0b", 4), 1, "a?b"},
        {"dot: renamed", udf_fixture::cs0("."), 1, "."},
        {"dot dot: renamed", udf_fixture::cs0(".."), 1, ".."},
        {"three dots are a name", udf_fixture::cs0("..."), 0, "..."},
        {"no characters", "\x08", 1, ""},
        {"nothing at all", "", 1, ""},
        {"unknown compression id", "\xFE" "abc", 1, "abc"},
        {"odd length in 16 bits", std::string("\x10\0a\0", 4), 1, "a"},
        {"unpaired high surrogate", udf_fixture::cs0_16(u"x") + std::string("\xD8\x3D", 2), 1, "x?"},
        {"lone low surrogate", std::string("\x10\xDE\x00\0y", 5), 1, "?y"},
    };
    // The trace names the case that failed, since all cases share one loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // NAME_BUF holds every name in the table, so no case here is cut short.
        char out[NAME_BUF];
        // The length is passed apart from the string, so the embedded NUL of the "NUL: renamed"
        // case and the empty identifier are measured as recorded.
        EXPECT_EQ(convert_udf_name((const unsigned char*)c.ident.data(), (int)c.ident.size(), out, sizeof out),
                  c.want);
        EXPECT_EQ(std::string(out), c.name);
    }
    // A name longer than the output stops there and is never shown.
    char small[4];
    // The 7 bytes are the id and six characters, and a 4-byte buffer holds three characters and
    // the terminator. The name is cut to "abc" and refused with 1 rather than shown half.
    EXPECT_EQ(convert_udf_name((const unsigned char*)"\x08" "abcdef", 7, small, sizeof small), 1);
    EXPECT_STREQ(small, "abc");
}

// Each test starts from value-initialised global flags with quiet on, so a debug_flag or
// quiet_flag set by one test never carries into the next.
class Udf : public testing::Test {
protected:
    void SetUp() override
    {
        cdready = cdready_flags{};
        cdready.quiet_flag = 1;
    }
    // The fixture's image is written to dir, then checked against a directory that stands for the
    // tree the mount shows; the return is the RC bits.
    int check(udf_fixture& f, const std::string& root)
    {
        const std::string image = dir / "image.udf";
        f.save(image);
        return check_udf_volume(image.c_str(), root.c_str());
    }
    // Quiet is turned off and both streams are captured, so messages and debug lines can be
    // compared exactly.
    int check_loud(udf_fixture& f, const std::string& root, std::string* out, std::string* err)
    {
        cdready.quiet_flag = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = check(f, root);
        // stdout is flushed so that lines still in the stdio buffer reach the capture before it is
        // read back.
        fflush(stdout);
        *out = testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
        // Quiet is set back to 1 rather than to its earlier value, matching what SetUp leaves for
        // the rest of the test.
        cdready.quiet_flag = 1;
        return rc;
    }
    // Only stderr is captured here, where the probe's one error line goes; the return is the
    // probe's 0, 1 or -1.
    int probe_loud(udf_fixture& f, std::string* err)
    {
        const std::string image = dir / "image.udf";
        f.save(image);
        cdready.quiet_flag = 0;
        testing::internal::CaptureStderr();
        const int rc = probe_udf_volume(image.c_str());
        *err = testing::internal::GetCapturedStderr();
        cdready.quiet_flag = 1;
        return rc;
    }
    // This is the same path check and probe_loud write, so a test can call the reader directly on
    // the last image saved.
    std::string image_path() const { return dir / "image.udf"; }
    // The standard volume with the root's identifiers held in its entry.
    static udf_fixture with_root(const std::string& fids)
    {
        // The root is partition block 1, and its parent identifier points back at block 1 itself,
        // as the root's parent does.
        udf_fixture f;
        f.standard();
        f.directory(1, udf_fixture::parent({1, 0}) + fids);
        return f;
    }
    // dir holds the image, while mnt stands for the mount point and starts empty in each test.
    temp_dir dir;
    temp_dir mnt;
};

// The root holds one Setup.exe whose characteristics bits and presence decide the result. A
// missing visible file sets RC_NOJOLIET and a missing hidden one RC_NOHIDDEN. Deleted and parent
// entries are never looked up, so their absence gives 0.
TEST_F(Udf, VisibleHiddenMissingAndSkippedFiles)
{
    struct Case {
        const char* label;
        unsigned characteristics;
        bool present;  // the mounted tree shows Setup.exe
        int want;
    };
    const Case cases[] = {
        {"visible file", 0, true, 0},
        {"missing file", 0, false, RC_NOJOLIET},
        {"missing hidden file", FID_HIDDEN, false, RC_NOHIDDEN},
        {"hidden file shown by unhide", FID_HIDDEN, true, 0},
        {"deleted entry: not on the disc", FID_DELETED, false, 0},
        {"deleted hidden entry", FID_DELETED | FID_HIDDEN, false, 0},
        {"a second parent entry: never a file", FID_PARENT, false, 0},
    };
    // Each case gets its own root, so a file written for one case cannot satisfy another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        temp_dir root;
        if (c.present)
            write_file(root / "Setup.exe");
        udf_fixture f = with_root(udf_fixture::file("Setup.exe", c.characteristics));
        EXPECT_EQ(check(f, root.path), c.want);
    }
}

// One file is present, one visible file is missing and one hidden file is missing. With debug on,
// every tested path is listed as OK or BAD and every identifier is dumped.
TEST_F(Udf, MessagesAndDebugLines)
{
    udf_fixture f = with_root(udf_fixture::file("Found.txt") + udf_fixture::file("Lost.txt") +
                              udf_fixture::file("Secret.txt", FID_HIDDEN));
    write_file(mnt / "Found.txt");
    std::string out, err;
    cdready.debug_flag = 1;
    // Both missing kinds show up in one result, their bits ORed together.
    EXPECT_EQ(check_loud(f, mnt.path, &out, &err), RC_NOJOLIET | RC_NOHIDDEN);
    // Messages follow the identifiers' order in the directory, and a hidden file's message puts
    // "Hidden " before the path.
    EXPECT_EQ(err, "Could not find file " + mnt.path + "/Lost.txt\n" + "Could not find file Hidden " + mnt.path +
                       "/Secret.txt\n");
    // rfind at position 0 returns 0 only when the output begins with this line.
    EXPECT_EQ(out.rfind("UDF tree found, block size 2048\n", 0), 0u) << out;
    EXPECT_NE(out.find("[" + mnt.path + "/Found.txt|OK]\n"), std::string::npos);
    EXPECT_NE(out.find("[" + mnt.path + "/Lost.txt|BAD]\n"), std::string::npos);
    EXPECT_NE(out.find("[(hidden) " + mnt.path + "/Secret.txt|BAD]\n"), std::string::npos);
    // Each identifier is dumped whole, the parent's included: 40 bytes for
    // the parent, 48 for "Found.txt" (38 + 10, padded to 48).
    const std::string found = udf_fixture::file("Found.txt");
    // reference_dump gives the expected dump of Found.txt's 48 bytes. The identifier is 38 bytes
    // of head plus 10 of name, already a multiple of four.
    EXPECT_NE(out.find(reference_dump("File ident", (const uint8_t*)found.data(), 48)), std::string::npos) << out;
    // The first dump follows the opening line directly, so the parent's identifier is dumped
    // before anything else is said.
    EXPECT_EQ(out.find("< File ident >"), out.find("\n") + 1);

    // Quiet: nothing on either stream, the bits all the same.
    cdready.debug_flag = 0;
    // With debug off and quiet still on, the same bits come back and nothing is written to stderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(check(f, mnt.path), RC_NOJOLIET | RC_NOHIDDEN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The root lists Lost1, Sub and Lost2, and Sub holds a hidden Gone.txt. When Sub answers nonzero,
// the walk returns that answer alone: RC_NOHIDDEN, without the RC_NOJOLIET that the missing Lost1
// would add, and Lost2 is never named.
TEST_F(Udf, SubdirectoryResultIsReturnedAtOnce)
{
    // root: Lost1 (missing), Sub/ (a missing hidden file), Lost2 (never visited)
    udf_fixture f = with_root(udf_fixture::file("Lost1") + udf_fixture::dir("Sub", 2) + udf_fixture::file("Lost2"));
    f.directory(2, udf_fixture::parent({1, 0}) + udf_fixture::file("Gone.txt", FID_HIDDEN));
    std::string out, err;
    EXPECT_EQ(check_loud(f, mnt.path, &out, &err), RC_NOHIDDEN);
    EXPECT_EQ(err.find("Lost2"), std::string::npos) << err;
    // Once Gone.txt is present, Sub answers 0, so the walk goes on to Lost2 and the result is the
    // missing files' RC_NOJOLIET.
    write_file(mnt / "Sub/Gone.txt");
    EXPECT_EQ(check_loud(f, mnt.path, &out, &err), RC_NOJOLIET);
    EXPECT_NE(err.find("/Lost2\n"), std::string::npos) << err;
}

// Only Extras carries the hidden bit, yet Bonus.txt two levels down is reported as a hidden file.
// The hidden state passes to everything below a hidden directory.
TEST_F(Udf, AHiddenDirectoryHidesAllInIt)
{
    udf_fixture f = with_root(udf_fixture::dir("Extras", 2, FID_HIDDEN));
    f.directory(2, udf_fixture::parent({1, 0}) + udf_fixture::dir("Deeper", 3));
    f.directory(3, udf_fixture::parent({2, 0}) + udf_fixture::file("Bonus.txt"));
    std::string out, err;
    EXPECT_EQ(check_loud(f, mnt.path, &out, &err), RC_NOHIDDEN);
    EXPECT_EQ(err, "Could not find file Hidden " + mnt.path + "/Extras/Deeper/Bonus.txt\n");
    write_file(mnt / "Extras/Deeper/Bonus.txt");  // mounted with unhide
    EXPECT_EQ(check(f, mnt.path), 0);
}

// A name that convert_udf_name refuses is reported missing without a lookup. Looking it up would
// find a/b, the parent of mnt, or mnt itself.
TEST_F(Udf, NamesTheDriverCannotShowAreNeverFound)
{
    // The mounted tree holds a/b, the parent of the mount root and the root
    // itself: a test by name would find all of them.
    write_file(mnt / "a/b");
    struct Case {
        const char* label;
        std::string fid;
        std::string message;  // the path in "Could not find file"
    };
    // The message path is the converted name, so a slash shows as '?' and an empty identifier
    // leaves the bare "/".
    const Case cases[] = {
        {"slash", udf_fixture::fid(0, udf_fixture::cs0("a/b"), {900, 0}), "/a?b"},
        {"dot dot", udf_fixture::fid(0, udf_fixture::cs0(".."), {900, 0}), "/.."},
        {"dot", udf_fixture::fid(0, udf_fixture::cs0("."), {900, 0}), "/."},
        {"empty", udf_fixture::fid(0, "\x08", {900, 0}), "/"},
        {"directory with a slash", udf_fixture::fid(FID_DIRECTORY, udf_fixture::cs0("a/b"), {2, 0}), "/a?b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        udf_fixture f = with_root(c.fid);
        // Block 2 is given a readable empty directory, so the "directory with a slash" case points
        // at a real one.
        f.directory(2, udf_fixture::parent({1, 0}));
        std::string out, err;
        EXPECT_EQ(check_loud(f, mnt.path, &out, &err), RC_NOJOLIET);
        EXPECT_EQ(err, "Could not find file " + mnt.path + c.message + "\n");
    }
    // Names outside ASCII are found in UTF-8, as the driver shows them.
    write_file(mnt / "Caf\xC3\xA9.txt");
    write_file(mnt / "\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80.txt");
    udf_fixture f = with_root(udf_fixture::file("Caf\xE9.txt") +
                              udf_fixture::fid(FID_DIRECTORY, udf_fixture::cs0_16(u"\u65E5\u672C"), {2, 0}));
    // The emoji lies outside the 16-bit range, so cs0_16 records it as a surrogate pair, which the
    // reader joins into one 4-byte UTF-8 character.
    f.directory(2, udf_fixture::parent({1, 0}) + udf_fixture::fid(0, udf_fixture::cs0_16(u"\U0001F600.txt"), {900, 0}));
    EXPECT_EQ(check(f, mnt.path), 0);
}

// The same tree, Top.txt and Sub/Deep File.txt, laid out on the disc in
// each way the driver reads.
struct Layout {
    const char* label;
    std::function<udf_fixture()> build;
};

// The standard volume is built first, then the lambda records directories 1 and 2 over it.
udf_fixture standard_with(const std::function<void(udf_fixture&)>& dirs)
{
    udf_fixture f;
    f.standard();
    dirs(f);
    return f;
}

// Every layout records the same tree, Top.txt and Sub/Deep File.txt, so expect_layout_read judges
// each of them the same way.
std::vector<Layout> layouts()
{
    return {
        {"data in the entries", [] {
             return standard_with([](udf_fixture& f) {
                 f.directory(1, layout_root());
                 f.directory(2, layout_sub());
             });
         }},
        {"extended file entries", [] {
             return standard_with([](udf_fixture& f) {
                 // The third argument records extended file entries in place of file entries.
                 f.directory(1, layout_root(), true);
                 f.directory(2, layout_sub(), true);
             });
         }},
        {"short descriptors", [] {
             return standard_with([](udf_fixture& f) {
                 // The records are written from partition block 10, and the entry reaches them
                 // through short allocation descriptors.
                 f.directory_in_blocks(1, 10, layout_root());
                 f.directory_in_blocks(2, 12, layout_sub());
             });
         }},
        {"long descriptors", [] {
             return standard_with([](udf_fixture& f) {
                 const std::string r = layout_root(), s = layout_sub();
                 // In entry's third argument, 0 is short descriptors, 1 long, 2 extended and 3
                 // data in the entry itself, the same kinds the other cases in this file use.
                 memcpy(f.part_block(10), r.data(), r.size());
                 memcpy(f.part_block(12), s.data(), s.size());
                 f.entry(1, 4, 1, r.size(), udf_fixture::long_ad((uint32_t)r.size(), {10, 0}));
                 f.entry(2, 4, 1, s.size(), udf_fixture::long_ad((uint32_t)s.size(), {12, 0}));
             });
         }},
        {"an identifier split across two extents", [] {
             return standard_with([](udf_fixture& f) {
                 const std::string r = layout_root();
                 // The parent's identifier is 40 bytes, so the cut falls 10 bytes into Top.txt's.
                 // Bytes 0 to 49 lie at block 21 and the rest at block 10, and the reader must
                 // join the two.
                 const uint32_t first = 50;  // inside the identifier of Top.txt
                 memcpy(f.part_block(21), r.data(), first);
                 memcpy(f.part_block(10), r.data() + first, r.size() - first);
                 f.entry(1, 4, 0, r.size(),
                         udf_fixture::short_ad(first, 21) + udf_fixture::short_ad((uint32_t)(r.size() - first), 10));
                 f.directory(2, layout_sub());
             });
         }},
        {"a continuation extent", [] {
             return standard_with([](udf_fixture& f) {
                 const std::string r = layout_root();
                 // The cut falls right after the parent. The second descriptor, of kind 3, sends
                 // the reader to block 30 for the descriptor of the remaining records.
                 const uint32_t first = 40;  // the parent's identifier
                 memcpy(f.part_block(21), r.data(), first);
                 memcpy(f.part_block(10), r.data() + first, r.size() - first);
                 f.entry(1, 4, 0, r.size(),
                         udf_fixture::short_ad(first, 21) + udf_fixture::short_ad(2048, 30, 3));
                 f.continuation(30, udf_fixture::short_ad((uint32_t)(r.size() - first), 10));
                 f.directory(2, layout_sub());
             });
         }},
        {"512-byte blocks", [] {
             // Deep File.txt's identifier, 512 bytes, crosses into the second block.
             udf_fixture f(512, 300, 2000);
             f.standard();
             f.directory_in_blocks(1, 10, layout_root());
             f.directory_in_blocks(2, 12, layout_sub(0, 460));
             return f;
         }},
        {"the anchor at the last block only", [] {
             udf_fixture f;
             // 1399 is the last block of the default medium, so nothing sits at 256 and the last
             // block's anchor must be found.
             f.anchor(1399, 32);
             f.partition(32, 0, 300, 1000);
             f.logical_volume(33, {0, 0}, {udf_fixture::type1_map(0)});
             f.terminator(34);
             f.fileset(0, {1, 0});
             f.directory(1, layout_root());
             f.directory(2, layout_sub());
             return f;
         }},
        {"a damaged main sequence, its reserve copy read", [] {
             udf_fixture f;
             // The main sequence is at 32 and the reserve at 48. Only the reserve holds a whole
             // sequence of partition, logical volume and terminator.
             f.anchor(256, 32, 48);
             f.partition(32, 0, 300, 1000);
             udf_fixture::put32(f.block(32) + 12, 99);  // recorded at the wrong place
             f.partition(48, 0, 300, 1000);
             f.logical_volume(49, {0, 0}, {udf_fixture::type1_map(0)});
             f.terminator(50);
             f.fileset(0, {1, 0});
             f.directory(1, layout_root());
             f.directory(2, layout_sub());
             return f;
         }},
        {"a sequence continued by a pointer; the prevailing partition descriptor", [] {
             udf_fixture f;
             f.anchor(256, 32);
             f.partition(32, 0, 999, 1000, 1);  // superseded by sequence number 5
             // The pointer continues the sequence at block 40. The partition descriptor there
             // carries sequence number 5 and wins, so partition 0 starts at 300; starting it at
             // 999 would lose the tree.
             f.pointer(33, 40);
             f.partition(40, 0, 300, 1000, 5);
             f.logical_volume(41, {0, 0}, {udf_fixture::type1_map(0)});
             f.terminator(42);
             f.fileset(0, {1, 0});
             f.directory(1, layout_root());
             f.directory(2, layout_sub());
             return f;
         }},
        {"a metadata partition", [] {
             // Partition reference 1 is the metadata partition: its blocks 0-3
             // are physical blocks 600-603, 4-7 are 700-703 (UDF 2.2.10).
             udf_fixture f;
             f.anchor(256, 32);
             f.partition(32, 0, 300, 1000);
             f.logical_volume(
                 33, {0, 1},
                 {udf_fixture::type1_map(0), udf_fixture::type2_map("*UDF Metadata Partition", 0, 500, 501)});
             f.terminator(34);
             // File type 250 is the metadata file. Its two extents of four blocks at 600 and 700
             // are what meta below follows.
             f.entry(500, 250, 0, 8 * 2048, udf_fixture::short_ad(4 * 2048, 600) + udf_fixture::short_ad(4 * 2048, 700));
             // Metadata block n lies at partition block 600 + n below 4 and at 700 + n - 4 from 4
             // on, so Sub's block 5 is partition block 701.
             auto meta = [&f](uint32_t lbn) { return f.part_block(lbn < 4 ? 600 + lbn : 700 + lbn - 4); };
             uint8_t* fsd = meta(0);
             f.tag(fsd, TAG_FSD, 0, 512 - 16);
             udf_fixture::put32(fsd + 404, 1);
             udf_fixture::put16(fsd + 408, 1);
             // The directories are addressed in partition 1, the metadata partition, and the files
             // in partition 0.
             const std::string r = udf_fixture::parent({1, 1}) +
                                   udf_fixture::fid(0, udf_fixture::cs0("Top.txt"), {900, 0}) +
                                   udf_fixture::fid(FID_DIRECTORY, udf_fixture::cs0("Sub"), {5, 1});
             f.entry_at(meta(1), 1, 4, 3, r.size(), r, true);
             const std::string s = udf_fixture::parent({1, 1}) +
                                   udf_fixture::fid(0, udf_fixture::cs0("Deep File.txt"), {901, 0});
             f.entry_at(meta(5), 5, 4, 3, s.size(), s, true);
             return f;
         }},
        {"a metadata partition read through the mirror file", [] {
             udf_fixture f;
             f.anchor(256, 32);
             f.partition(32, 0, 300, 1000);
             f.logical_volume(
                 33, {0, 1},
                 {udf_fixture::type1_map(0), udf_fixture::type2_map("*UDF Metadata Partition", 0, 500, 501)});
             f.terminator(34);
             f.entry(500, 5, 0, 0, "");  // not a metadata file
             // Because block 500 holds no metadata file, the mirror at 501 (file type 251) maps
             // metadata block n to partition block 600 + n; Sub's block 5 is 605.
             f.entry(501, 251, 0, 8 * 2048, udf_fixture::short_ad(8 * 2048, 600));
             uint8_t* fsd = f.part_block(600);
             f.tag(fsd, TAG_FSD, 0, 512 - 16);
             udf_fixture::put32(fsd + 404, 1);
             udf_fixture::put16(fsd + 408, 1);
             const std::string r = udf_fixture::parent({1, 1}) +
                                   udf_fixture::fid(0, udf_fixture::cs0("Top.txt"), {900, 0}) +
                                   udf_fixture::fid(FID_DIRECTORY, udf_fixture::cs0("Sub"), {5, 1});
             f.entry_at(f.part_block(601), 1, 4, 3, r.size(), r);
             const std::string s = udf_fixture::parent({1, 1}) +
                                   udf_fixture::fid(0, udf_fixture::cs0("Deep File.txt"), {901, 0});
             f.entry_at(f.part_block(605), 5, 4, 3, s.size(), s);
             return f;
         }},
    };
}

// Each layout is read through expect_layout_read, which probes, checks the whole tree and then
// checks with Deep File.txt gone.
TEST_F(Udf, Layouts)
{
    for (const Layout& l : layouts()) {
        SCOPED_TRACE(l.label);
        udf_fixture f = l.build();
        expect_layout_read(f, image_path());
    }
}

// Each case records a volume whose tree cannot be reached. The probe must return 1 with the exact
// reason, and check_udf_volume must give RC_UNKNOWN_ERROR.
TEST_F(Udf, TreesThatCannotBeRead)
{
    struct Case {
        const char* label;
        std::function<void(udf_fixture&)> build;
        const char* why;
    };
    // The volume has anchor, partition, logical volume and terminator but no file set or
    // directories, so any case that gets past its maps fails at the file set.
    auto volume = [](udf_fixture& f, const std::vector<std::string>& maps, udf_lb_addr fileset = {0, 0}) {
        f.anchor(256, 32);
        f.partition(32, 0, 300, 1000);
        f.logical_volume(33, fileset, maps);
        f.terminator(34);
    };
    const Case cases[] = {
        {"no anchor", [](udf_fixture&) {}, "no anchor volume descriptor"},
        {"an anchor with a bad checksum",
         [](udf_fixture& f) {
             f.anchor(256, 32);
             f.tags.clear();  // left unsealed
         },
         "no anchor volume descriptor"},
        {"no logical volume",
         [](udf_fixture& f) {
             f.anchor(256, 32);
             f.partition(32, 0, 300, 1000);
             f.terminator(33);
         },
         "no logical volume descriptor"},
        {"a logical block size other than the medium's",
         [](udf_fixture& f) {
             f.anchor(256, 32);
             f.partition(32, 0, 300, 1000);
             // The logical volume claims 512-byte blocks on a medium read at 2048.
             f.logical_volume(33, {0, 0}, {udf_fixture::type1_map(0)}, 512);
             f.terminator(34);
         },
         "logical block size 512 is not 2048"},
        {"a type 2 map of an unknown kind",
         [&](udf_fixture& f) { volume(f, {udf_fixture::type2_map("*UDF Pseudo Partition", 0)}); },
         "partition map \"*UDF Pseudo Partition\" is not read by cdready"},
        {"a partition map of an unknown type",
         [&](udf_fixture& f) { volume(f, {std::string("\x07\x06\0\0\0\0", 6)}); },
         "partition map of type 7 is not read by cdready"},
        {"a metadata partition whose files are no metadata files",
         [&](udf_fixture& f) {
             // The metadata map names files at partition blocks 500 and 501, but nothing is
             // recorded there.
             volume(f, {udf_fixture::type1_map(0), udf_fixture::type2_map("*UDF Metadata Partition", 0, 500, 501)},
                    {0, 1});
         },
         "the metadata partition's file cannot be read"},
        {"a reference to no partition map", [&](udf_fixture& f) { volume(f, {udf_fixture::type1_map(0)}, {0, 3}); },
         "no partition map 3"},
        {"a partition without a descriptor", [&](udf_fixture& f) { volume(f, {udf_fixture::type1_map(4)}); },
         "no descriptor for partition 4"},
        {"no file set descriptor", [&](udf_fixture& f) { volume(f, {udf_fixture::type1_map(0)}); },
         "no file set descriptor"},
        {"a root that is no directory",
         [&](udf_fixture& f) {
             volume(f, {udf_fixture::type1_map(0)});
             f.fileset(0, {1, 0});
             // File type 5 makes the root's entry a file, not a directory.
             f.entry(1, 5, 3, 0, "");
         },
         "the root directory's entry cannot be read"},
        {"pointers that loop",
         [](udf_fixture& f) {
             f.anchor(256, 32);
             f.partition(32, 0, 300, 1000);
             f.pointer(33, 40);
             f.pointer(40, 32);
         },
         "its volume descriptor pointers loop"},
        {"a partition map table longer than its descriptor",
         [](udf_fixture& f) {
             f.anchor(256, 32);
             f.partition(32, 0, 300, 1000);
             f.logical_volume(33, {0, 0}, {udf_fixture::type1_map(0)});
             // Byte 264 of the logical volume descriptor is the map table's length, and 5000
             // reaches past the 2048-byte block.
             udf_fixture::put32(f.block(33) + 264, 5000);
             f.terminator(34);
         },
         "partition maps run past their descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        udf_fixture f;
        c.build(f);
        std::string err;
        EXPECT_EQ(probe_loud(f, &err), 1);
        EXPECT_EQ(err, "Error:  cannot read the UDF tree of " + image_path() + ": " + c.why + "\n");
        // check_udf_volume runs quiet, so only its return is compared.
        cdready.quiet_flag = 1;
        EXPECT_EQ(check_udf_volume(image_path().c_str(), mnt.path.c_str()), RC_UNKNOWN_ERROR);
    }
    // Quiet: the same answer, nothing said.
    udf_fixture f;
    // An empty fixture has no anchor. The probe still refuses it with 1 but, with quiet on, says
    // nothing.
    f.save(image_path());
    testing::internal::CaptureStderr();
    EXPECT_EQ(probe_udf_volume(image_path().c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A path that cannot be opened gives -1 from the probe and RC_CANNOT_OPEN_DEVICE from the
    // check, apart from a tree that cannot be read.
    EXPECT_EQ(probe_udf_volume((dir / "missing").c_str()), -1);
    EXPECT_EQ(check_udf_volume((dir / "missing").c_str(), mnt.path.c_str()), RC_CANNOT_OPEN_DEVICE);
}

// Each crafted directory over the standard volume must end the walk with the given result and
// stderr. "{root}" in an expected message stands for the mount path.
TEST_F(Udf, CraftedTreesEnd)
{
    struct Case {
        const char* label;
        std::function<void(udf_fixture&)> build;
        int want;
        std::string err;
    };
    const Case cases[] = {
        {"a directory naming the root",
         [](udf_fixture& f) { f.directory(1, udf_fixture::parent({1, 0}) + udf_fixture::dir("Loop", 1)); }, 0,
         "Skipping directory Loop/: it loops back to a directory above it\n"},
        {"a directory naming its parent",
         [](udf_fixture& f) {
             f.directory(1, udf_fixture::parent({1, 0}) + udf_fixture::dir("Sub", 2));
             f.directory(2, udf_fixture::parent({1, 0}) + udf_fixture::dir("Up", 1));
         },
         0, "Skipping directory Sub/Up/: it loops back to a directory above it\n"},
        {"two names for one directory",
         [](udf_fixture& f) {
             f.directory(1, udf_fixture::parent({1, 0}) + udf_fixture::dir("One", 2) + udf_fixture::dir("Two", 2));
             f.directory(2, udf_fixture::parent({1, 0}));
         },
         0, "Skipping directory Two/: its records overlap a directory already walked\n"},
        {"a directory whose records are the root's",
         [](udf_fixture& f) {
             const std::string r = udf_fixture::parent({1, 0}) + udf_fixture::dir("Sub", 2);
             memcpy(f.part_block(10), r.data(), r.size());
             f.entry(1, 4, 0, r.size(), udf_fixture::short_ad((uint32_t)r.size(), 10));
             f.entry(2, 4, 0, r.size(), udf_fixture::short_ad((uint32_t)r.size(), 10));
         },
         0, "Skipping the rest of directory /Sub/: its records overlap a directory already walked\n"},
        {"continuation extents that loop",
         [](udf_fixture& f) {
             // The continuation at 30 names itself again. The information length of 1 MiB does not
             // end the loop; the overlap check does, after one pass.
             f.entry(1, 4, 0, 1u << 20, udf_fixture::short_ad(2048, 30, 3));
             f.continuation(30, udf_fixture::short_ad(2048, 30, 3));
         },
         0, "Skipping the rest of directory /: its records overlap a directory already walked\n"},
        {"a huge information length: the extents end the directory",
         [](udf_fixture& f) {
             const std::string r = udf_fixture::parent({1, 0}) + udf_fixture::file("A");
             memcpy(f.part_block(10), r.data(), r.size());
             // The information length claims UINT64_MAX bytes, but there is only one extent, of
             // r.size() bytes. The walk ends when the descriptors run out, having tested A and
             // found it missing.
             f.entry(1, 4, 0, UINT64_MAX, udf_fixture::short_ad((uint32_t)r.size(), 10));
         },
         RC_NOJOLIET, "Could not find file {root}/A\n"},
        {"an extent past the medium's end",
         [](udf_fixture& f) {
             // The last block holds a deleted identifier 2040 bytes long; the
             // next one's head runs on past the medium.
             const std::string r = udf_fixture::fid(FID_DELETED, udf_fixture::cs0("A"), {900, 0}, 2000);
             memcpy(f.part_block(1099), r.data(), r.size());
             // Partition block 1099 is medium block 1399, the last. The deleted identifier is 38 +
             // 2000 + 2 = 2040 bytes, which leaves 8 bytes of the block, fewer than the next
             // identifier's 38-byte head, so reading goes on into block 1400.
             f.entry(1, 4, 0, 1u << 30, udf_fixture::short_ad((1u << 30) - 1, 1099));
         },
         1, "Error:  cannot read directory /: cannot read block 1400\n"},
        {"extended descriptors",
         [](udf_fixture& f) { f.entry(1, 4, 2, 100, std::string(20, '\1')); }, 1,
         "Error:  cannot read directory /: extended allocation descriptors are not read by cdready\n"},
        // Kinds 4 to 7 are reserved (4/14.6.8): refused as extended ones are,
        // never read as long descriptors.
        {"descriptors of a reserved kind",
         [](udf_fixture& f) {
             f.directory(1, udf_fixture::parent({1, 0}) + udf_fixture::dir("Sub", 2));
             // Requesting block 10 grows the image so that block exists for the long descriptor to
             // name.
             f.part_block(10);
             f.entry(2, 4, 6, 40, udf_fixture::long_ad(40, {10, 0}));
         },
         1, "Error:  cannot read directory /Sub/: allocation descriptors of kind 6 are not read by cdready\n"},
        {"an identifier with another tag",
         [](udf_fixture& f) {
             std::string r = udf_fixture::parent({1, 0}) + udf_fixture::file("A");
             // Byte 40 is the low byte of A's tag identifier; changing it makes the tag name
             // something other than a file identifier.
             r[40] = 9;
             f.directory(1, r);
         },
         1, "Error:  bad file identifier in directory /\n"},
        {"an identifier longer than the directory",
         [](udf_fixture& f) {
             std::string r = udf_fixture::parent({1, 0}) + udf_fixture::file("A");
             // Bytes 36 and 37 hold the implementation use length. 0xFFFC makes A's identifier run
             // far past the directory, and the error names A's offset, 40.
             r[40 + 36] = (char)0xFC;
             r[40 + 37] = (char)0xFF;
             f.directory(1, r);
         },
         1, "Error:  bad file identifier at byte 40 of directory /\n"},
        {"a directory cut inside its identifier's head",
         [](udf_fixture& f) { f.directory(1, udf_fixture::parent({1, 0}).substr(0, 20)); }, 1,
         "Error:  bad file identifier in directory /\n"},
        {"a subdirectory entry recorded at the wrong place",
         [](udf_fixture& f) {
             f.directory(1, udf_fixture::parent({1, 0}) + udf_fixture::dir("Sub", 2));
             f.directory(2, udf_fixture::parent({1, 0}));
             // Byte 12 of the entry's tag is the block it claims to be recorded at; 7 no longer
             // matches block 2.
             udf_fixture::put32(f.part_block(2) + 12, 7);
         },
         1, "Error:  cannot read the entry of directory /Sub/\n"},
        {"a subdirectory that is a file",
         [](udf_fixture& f) {
             f.directory(1, udf_fixture::parent({1, 0}) + udf_fixture::dir("Sub", 2));
             f.entry(2, 5, 3, 0, "");
         },
         1, "Error:  cannot read the entry of directory /Sub/\n"},
        {"a subdirectory in no partition",
         [](udf_fixture& f) {
             // Partition reference 9 names no map, since the volume has only map 0.
             f.directory(1, udf_fixture::parent({1, 0}) + udf_fixture::fid(FID_DIRECTORY, udf_fixture::cs0("Sub"), {2, 9}));
         },
         1, "Error:  cannot read directory /Sub/: no partition map 9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        udf_fixture f;
        f.standard();
        c.build(f);
        std::string out, err;
        EXPECT_EQ(check_loud(f, mnt.path, &out, &err), c.want);
        std::string want = c.err;
        // The placeholder is replaced by mnt's path, which is known only at run time.
        if (want.find("{root}") != std::string::npos)
            want.replace(want.find("{root}"), 6, mnt.path);
        EXPECT_EQ(err, want);
    }
}

TEST_F(Udf, DamagedIdentifiersEndTheWalk)
{
    // The driver refuses an identifier whose lengths do not agree with its
    // descriptor, and every name after it (measured in the kernel VM: each
    // damage below made the names from it on "Structure needs cleaning").
    // The walk ends with 1 there, naming the directory and the byte.
    struct Case {
        const char* label;
        std::function<void(std::string&)> damage;  // to the records parent, A, BB, CCC (at 0, 40, 80, 124)
        int at;                                     // the byte named, or -1 when nothing is damaged
    };
    // Byte 10 of an identifier is its tag's CRC length and byte 36 its implementation use length.
    // BB, at 80, is 38 + 3 bytes padded to 44, so its CRC length is 44 - 16 = 28.
    auto set16 = [](std::string& r, size_t at, unsigned v) { udf_fixture::put16((uint8_t*)&r[at], v); };
    const Case cases[] = {
        {"as written", [](std::string&) {}, -1},
        {"a CRC length other than its length", [&](std::string& r) { set16(r, 80 + 10, 44 - 16 + 4); }, 80},
        {"implementation use not a multiple of four bytes",
         [&](std::string& r) {
             set16(r, 80 + 36, 2);
             set16(r, 80 + 10, 44 - 16);
         },
         80},
        {"longer than a block",
         [&](std::string& r) {
             // 38 + 2048 + 3 = 2089 bytes, padded to 2092. The CRC length is set to match, so only
             // the size exceeds a block.
             set16(r, 80 + 36, 2048);
             set16(r, 80 + 10, 2092 - 16);
         },
         80},
        {"its padding past the directory's end", [](std::string& r) { r.resize(r.size() - 2); }, 124},
    };
    for (const auto& c : cases) {
        for (const char* where : {"", "Sub/"}) {
            SCOPED_TRACE(std::string(c.label) + " in /" + where);
            std::string records = udf_fixture::parent({1, 0}) + udf_fixture::file("A") + udf_fixture::file("BB") +
                                  udf_fixture::file("CCC");
            c.damage(records);
            udf_fixture f;
            f.standard();
            // In the Sub case the damaged records sit under Sub; in the root case they are the
            // root's own. Either way they are read from block 10.
            if (*where) {
                f.directory(1, udf_fixture::parent({1, 0}) + udf_fixture::dir("Sub", 2));
                f.directory_in_blocks(2, 10, records);
            } else {
                f.directory_in_blocks(1, 10, records);
            }
            temp_dir root;
            for (const char* n : {"A", "BB", "CCC"})
                write_file(root / (std::string(where) + n));
            std::string out, err;
            // Debug output lists each tested name, which shows where testing stopped.
            cdready.debug_flag = 1;
            const int rc = check_loud(f, root.path, &out, &err);
            cdready.debug_flag = 0;
            // With nothing damaged, every name is present, so the check gives 0 and says nothing.
            if (c.at < 0) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(err, "");
                continue;
            }
            EXPECT_EQ(rc, RC_UNKNOWN_ERROR);
            EXPECT_EQ(err, "Error:  bad file identifier at byte " + std::to_string(c.at) + " of directory /" +
                               where + "\n");
            // The names before it were tested, none from it on.
            EXPECT_NE(out.find("/" + std::string(where) + "A|OK]"), std::string::npos) << out;
            // CCC comes after the damage at 80 or is itself damaged, so it is never tested.
            EXPECT_EQ(out.find("CCC|"), std::string::npos) << out;
        }
    }
}

TEST_F(Udf, DepthIsBounded)
{
    // Directory 1 + level holds one subdirectory d at block 2 + level and points to its parent at
    // block level, or at itself for the root. The innermost directory holds last.txt. The medium
    // is sized to the chain.
    auto chain = [](uint32_t levels) {
        udf_fixture f(2048, 300, 300 + levels + 10);
        f.anchor(256, 32);
        f.partition(32, 0, 300, levels + 10);
        f.logical_volume(33, {0, 0}, {udf_fixture::type1_map(0)});
        f.terminator(34);
        f.fileset(0, {1, 0});
        for (uint32_t level = 0; level < levels; ++level)
            f.directory(1 + level, udf_fixture::parent({level ? level : 1, 0}) + udf_fixture::dir("d", 2 + level));
        f.directory(1 + levels, udf_fixture::parent({levels, 0}) + udf_fixture::file("last.txt"));
        return f;
    };
    // 1100 levels is past the 1024 limit, so the walk stops with an error instead of descending.
    udf_fixture deep = chain(1100);
    std::string out, err;
    EXPECT_EQ(check_loud(deep, mnt.path, &out, &err), RC_UNKNOWN_ERROR);
    EXPECT_EQ(err.rfind("Error:  directories nested deeper than 1024 levels at ", 0), 0u) << err.substr(0, 80);
    std::string path = mnt.path;
    for (int i = 0; i < 1000; ++i)
        path += "/d";
    // The 1000-level chain lies within the limit, and the mounted tree holds its last.txt, so it
    // reads through to 0.
    write_file(path + "/last.txt");
    udf_fixture fits = chain(1000);
    EXPECT_EQ(check(fits, mnt.path), 0);
}

TEST_F(Udf, CraftedOverlapsAreReadOnce)
{
    // 3000 directories whose records are the same 400 blocks, each full of
    // identifiers: read once per directory, 1.2 million blocks; read once, 400.
    const uint32_t dirs = 3000, pool = 400, pool_at = 4000;
    // The medium is sized to hold the pool, which ends at partition block 4399.
    udf_fixture f(2048, 300, 300 + pool_at + pool);
    f.anchor(256, 32);
    f.partition(32, 0, 300, pool_at + pool);
    f.logical_volume(33, {0, 0}, {udf_fixture::type1_map(0)});
    f.terminator(34);
    f.fileset(0, {1, 0});
    std::string root = udf_fixture::parent({1, 0});
    // The root lists 3000 directories, D at blocks 100 to 3099, recorded in blocks from 10 on.
    for (uint32_t i = 0; i < dirs; ++i)
        root += udf_fixture::dir("D", 100 + i);
    f.directory_in_blocks(1, 10, root);
    // Deleted entries fill the pool: they are read, never tested.
    const std::string gone = udf_fixture::fid(FID_DELETED, udf_fixture::cs0("gone"), {900, 0});
    std::string records;
    while (records.size() + gone.size() <= pool * 2048)
        records += gone;
    f.part_block(pool_at + pool - 1);  // grows the buffer first
    memcpy(f.part_block(pool_at), records.data(), records.size());
    // Every directory's entry names the same extent, so the records are shared by all 3000.
    for (uint32_t i = 0; i < dirs; ++i)
        f.entry(100 + i, 4, 0, records.size(), udf_fixture::short_ad((uint32_t)records.size(), pool_at));
    f.save(image_path());
    // The image's size bounds what reading each block once may cost.
    const uint64_t image_bytes = std::filesystem::file_size(image_path());
    const uint64_t before = bytes_read_so_far();
    EXPECT_EQ(check_udf_volume(image_path().c_str(), mnt.path.c_str()), 0);
    const uint64_t read = bytes_read_so_far() - before;
    // A count of zero would mean the counter read nothing, which would make the bound below
    // meaningless.
    EXPECT_GT(read, 0u) << "no reads counted: /proc/self/io";
    // at most the whole image once, and a little for reading the count itself
    EXPECT_LE(read, image_bytes + 65536) << "bytes read of an image of " << image_bytes;
    printf("%llu bytes read of an image of %llu\n", (unsigned long long)read, (unsigned long long)image_bytes);
}

// Real images: genisoimage writes a UDF tree beside the ISO 9660 one.
class UdfImages : public Udf {
protected:
    // The source tree is built once for the suite, and the static pointer keeps it alive across
    // its tests until TearDownTestSuite.
    static void SetUpTestSuite()
    {
        src = new temp_dir;
        // The files cover a Latin-1 name, a trailing dot, nested directories with blanks, and
        // upper-case letters.
        for (const char* f : {"Setup.exe", "Program Files/App/Read Me.txt", "Notes.", "Caf\xC3\xA9.txt",
                              "Mixed Case/UPPER.TXT"})
            write_file(*src / f, "x");
    }
    static void TearDownTestSuite()
    {
        delete src;
        src = nullptr;
    }
    static temp_dir* src;
};
temp_dir* UdfImages::src = nullptr;

TEST_F(UdfImages, GenisoimageBridgeDiscs)
{
    // These are the paths the mounted UDF tree shows for the source, Café.txt in UTF-8.
    const std::vector<std::string> shown = {"Caf\xC3\xA9.txt", "Mixed Case/UPPER.TXT", "Notes.",
                                            "Program Files/App/Read Me.txt", "Setup.exe"};
    for (const char* options : {"-J -R -udf", "-J -udf", "-udf"}) {
        SCOPED_TRACE(options);
        const std::string image = dir / "bridge.iso";
        std::vector<std::string> maker = {"genisoimage", "-quiet"};
        // The option string is split at blanks into separate arguments.
        for (std::istringstream in(options); !in.eof();) {
            std::string o;
            in >> o;
            maker.push_back(o);
        }
        maker.insert(maker.end(), {"-o", image, src->path});
        std::filesystem::remove(image);
        // ASSERT stops the test when genisoimage fails, as there is no image to read.
        ASSERT_TRUE(tool(maker));
        temp_dir root;
        for (const auto& p : shown)
            write_file(root / p);
        EXPECT_EQ(check_udf_volume(image.c_str(), root.path.c_str()), 0);
        std::filesystem::remove(root / "Program Files/App/Read Me.txt");
        EXPECT_EQ(check_udf_volume(image.c_str(), root.path.c_str()), RC_NOJOLIET);
        // Read Me.txt is restored so the next check differs only in Setup.exe.
        write_file(root / "Program Files/App/Read Me.txt");

        // Setup.exe's UDF identifier in the image gets the hidden bit, so its presence or absence
        // now decides between 0 and RC_NOHIDDEN.
        ASSERT_TRUE(hide_udf_identifier(image, "Setup.exe"));
        EXPECT_EQ(check_udf_volume(image.c_str(), root.path.c_str()), 0);  // mounted with unhide
        std::filesystem::remove(root / "Setup.exe");
        EXPECT_EQ(check_udf_volume(image.c_str(), root.path.c_str()), RC_NOHIDDEN);
        // The ISO 9660 side knows nothing of it.
        write_file(root / "Setup.exe");
    }
}

TEST_F(UdfImages, MkudffsLayouts)
{
    // The test is skipped, not failed, on a system without mkudffs.
    if (!have_program("mkudffs"))
        GTEST_SKIP() << "mkudffs (udftools) is not installed";
    struct Case {
        const char* label;
        std::vector<std::string> options;
        bool write_once;  // a virtual allocation table
        const char* why;  // why the probe refuses it, or nullptr
    };
    // What mkudffs writes for each medium. The write-once media are cut after
    // their last written block, as such a disc ends there; the kernel reads
    // them only so.
    const Case cases[] = {
        {"default: UDF 2.01, extended entries, data in the entries", {}, false, nullptr},
        {"UDF 1.02", {"--udfrev=1.02"}, false, nullptr},
        {"file entries", {"--noefe"}, false, nullptr},
        {"short descriptors", {"--ad=short"}, false, nullptr},
        {"long descriptors", {"--ad=long"}, false, nullptr},
        {"512-byte blocks", {"--blocksize=512"}, false, nullptr},
        {"4096-byte blocks", {"--blocksize=4096"}, false, nullptr},
        {"hard disk", {"--media-type=hd"}, false, nullptr},
        {"DVD-ROM", {"--media-type=dvd"}, false, nullptr},
        {"DVD-RAM", {"--media-type=dvdram"}, false, nullptr},
        {"DVD-RW: a sparable partition", {"--media-type=dvdrw"}, false, nullptr},
        {"CD-RW: a sparable partition", {"--media-type=cdrw"}, false, nullptr},
        {"DVD-R: a virtual allocation table", {"--media-type=dvdr"}, true, nullptr},
        {"CD-R", {"--media-type=cdr"}, true, nullptr},
        {"CD-R, closed", {"--media-type=cdr", "--closed"}, true, nullptr},
        {"BD-R, UDF 2.50", {"--media-type=bdr"}, true, nullptr},
        {"DVD-R, UDF 2.60", {"--media-type=dvdr", "--udfrev=2.60"}, true, nullptr},
        // mkudffs puts this table in a File Entry with extended attributes;
        // the driver takes the words from where the attributes are, as does
        // cdready, and neither finds the file set there (the kernel: "read
        // failed, block=131591", 257 + 0x20106, the attributes' first word).
        {"CD-R, UDF 1.50", {"--media-type=cdr", "--udfrev=1.50"}, true, "no file set descriptor"},
    };
    auto probe = [](const std::string& image, std::string* err) {
        cdready.quiet_flag = 0;
        testing::internal::CaptureStderr();
        const int rc = probe_udf_volume(image.c_str());
        *err = testing::internal::GetCapturedStderr();
        cdready.quiet_flag = 1;
        return rc;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string image = dir / "mkudffs.img";
        const std::string prefix = "Error:  cannot read the UDF tree of " + image + ": ";
        std::filesystem::remove(image);
        // An 8 MiB file is 4096 blocks of 2048 bytes, the last being block 4095, which the
        // write-once refusal below names.
        ASSERT_TRUE(tool({"truncate", "-s", "8M", image}));
        std::vector<std::string> args = {"mkudffs", "--label=TEST"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(image);
        ASSERT_TRUE(tool(args));
        std::string err;
        // Write-once images are probed first at full size, where the table is not at the last
        // block, and then cut.
        if (c.write_once) {
            // At its full size the image's last block holds no table.
            EXPECT_EQ(probe(image, &err), 1);
            EXPECT_EQ(err, prefix + "no virtual allocation table at the last recorded block (4095)\n");
            const std::string bytes = test_support::read_file(image);
            size_t end = bytes.size();
            // Trailing all-zero blocks are dropped, so the file ends at its last written block,
            // where the table is looked for.
            while (end >= 2048 && bytes.compare(end - 2048, 2048, std::string(2048, '\0')) == 0)
                end -= 2048;
            std::filesystem::resize_file(image, end);
        }
        EXPECT_EQ(probe(image, &err), c.why ? 1 : 0);
        EXPECT_EQ(err, c.why ? prefix + c.why + "\n" : "");
        // The empty mount root misses nothing on these images, so a readable image gives 0 and a
        // refused one RC_UNKNOWN_ERROR.
        EXPECT_EQ(check_udf_volume(image.c_str(), mnt.path.c_str()), c.why ? (int)RC_UNKNOWN_ERROR : 0);
    }
}

}  // namespace
