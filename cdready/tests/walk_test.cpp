// cdready tests: the directory walk, visibility test and volume descriptors on
// images built byte by byte, checked against real directory trees.
#include <gtest/gtest.h>

#include "names.h"
#include "reader.h"
#include "test_support.h"

using namespace testsupport;

namespace {

class Walk : public testing::Test {
protected:
    void SetUp() override
    {
        cdready = cdready_flags{};
        cdready.quiet_flag = 1;
    }
    // Saves the fixture and runs the ISO check on it with root as the mount root.
    int check(const iso_fixture& iso, const std::string& root)
    {
        const std::string image = dir / "image.iso";
        iso.save(image);
        return check_iso_volume(image.c_str(), root.c_str());
    }
    // Same, with messages on and both streams captured.
    int check_loud(const iso_fixture& iso, const std::string& root, std::string* out, std::string* err)
    {
        cdready.quiet_flag = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = check(iso, root);
        fflush(stdout);
        *out = testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
        cdready.quiet_flag = 1;
        return rc;
    }
    // Walks the directory at sector 20 straight, with the given name
    // converter, flags and rules, messages on; the reader's descriptor
    // lives as long as the walk.
    int walk_root(const iso_fixture& iso, const std::string& root, const joliet_charset* joliet, int check_names,
                  int joliet_found, const lookup_rules& rules, std::string* err)
    {
        const std::string image = dir / "walk.iso";
        iso.save(image);
        fd_owner file{open(image.c_str(), O_RDONLY)};
        if (file.fd < 0)
            return -1;
        iso_reader reader(file.fd);
        cdready.quiet_flag = 0;
        testing::internal::CaptureStderr();
        const int rc =
            walk_directory(reader, 20, 2048, root.c_str(), "", joliet, &check_names, &joliet_found, rules);
        *err = testing::internal::GetCapturedStderr();
        cdready.quiet_flag = 1;
        return rc;
    }
    // Primary at 16, terminator at 17, root directory at sector 20.
    static iso_fixture plain_root()
    {
        iso_fixture iso;
        iso.primary(20, 2048);
        iso.terminator(17);
        return iso;
    }
    temp_dir dir;
    temp_dir mnt;
};

TEST_F(Walk, VisibleHiddenAndMissingFiles)
{
    struct Case {
        const char* label;
        const char* ident;
        uint8_t flags;
        bool present;  // the mounted tree shows readme.txt
        int want;
    };
    const Case cases[] = {
        {"visible file", "README.TXT;1", 0, true, 0},
        {"missing file", "README.TXT;1", 0, false, RC_NOJOLIET},
        {"missing hidden file", "README.TXT;1", 1, false, RC_NOHIDDEN},
        {"hidden file shown by unhide", "README.TXT;1", 1, true, 0},
        {"name mapped differently", "READ-ME.TXT;1", 0, true, RC_NOJOLIET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        temp_dir root;
        if (c.present)
            write_file(root / "readme.txt", "x");
        iso_fixture iso = plain_root();
        size_t off = iso.dots(20, 2048, 20, 2048);
        iso.record(off, 0, 0, c.flags, c.ident);
        EXPECT_EQ(check(iso, root.path), c.want);
    }
}

TEST_F(Walk, MessagesAndDebugLines)
{
    iso_fixture iso = plain_root();
    size_t off = iso.dots(20, 2048, 20, 2048);
    off += iso.record(off, 0, 0, 0, "FOUND.TXT;1");
    off += iso.record(off, 0, 0, 0, "LOST.TXT;1");
    iso.record(off, 0, 0, 1, "SECRET.TXT;1");
    write_file(mnt / "found.txt");
    std::string out, err;
    cdready.debug_flag = 1;
    EXPECT_EQ(check_loud(iso, mnt.path, &out, &err), RC_NOJOLIET | RC_NOHIDDEN);
    EXPECT_EQ(err, "Could not find file " + mnt.path + "/lost.txt\n" + "Could not find file Hidden " + mnt.path +
                       "/secret.txt\n");
    EXPECT_NE(out.find("[" + mnt.path + "/found.txt|OK]\n"), std::string::npos);
    EXPECT_NE(out.find("[" + mnt.path + "/lost.txt|BAD]\n"), std::string::npos);
    EXPECT_NE(out.find("[(hidden) " + mnt.path + "/secret.txt|BAD]\n"), std::string::npos);
    // "FOUND.TXT;1" has 11 bytes (odd, no pad); "LOST.TXT;1" 10 (one pad byte).
    EXPECT_NE(out.find("Skipping 1 pad bytes\n"), std::string::npos);
}

TEST_F(Walk, IsoTestNeverCountsAndPathsStartAtSlash)
{
    iso_fixture iso = plain_root();
    size_t off = iso.dots(20, 2048, 20, 2048);
    off += iso.record(off, 0, 0, 1, "NOWHERE.XYZ;1");
    std::string out, err;
    cdready.iso_test_flag = 1;
    cdready.debug_flag = 1;
    EXPECT_EQ(check_loud(iso, "", &out, &err), 0);
    EXPECT_NE(out.find("[(hidden) /nowhere.xyz|BAD]\n"), std::string::npos);
    EXPECT_EQ(err, "");
}

TEST_F(Walk, SubdirectoryResultIsReturnedAtOnce)
{
    // root: LOST1 (missing), SUB/ (holds a missing hidden file), LOST2 (never visited)
    iso_fixture iso = plain_root();
    size_t off = iso.dots(20, 2048, 20, 2048);
    off += iso.record(off, 0, 0, 0, "LOST1.TXT;1");
    off += iso.record(off, 21, 2048, 0x02, "SUB");
    iso.record(off, 0, 0, 0, "LOST2.TXT;1");
    size_t sub = iso.dots(21, 2048, 20, 2048);
    iso.record(sub, 0, 0, 1, "GONE.TXT;1");
    std::string out, err;
    EXPECT_EQ(check_loud(iso, mnt.path, &out, &err), RC_NOHIDDEN);
    EXPECT_EQ(err.find("lost2"), std::string::npos) << err;

    // A subdirectory that is fine lets the walk go on after it, at the right record.
    write_file(mnt / "sub/gone.txt");
    EXPECT_EQ(check_loud(iso, mnt.path, &out, &err), RC_NOJOLIET);
    EXPECT_NE(err.find("/lost2.txt"), std::string::npos) << err;
}

TEST_F(Walk, ZeroLengthRecordSkipsToNextSector)
{
    // Root spans two sectors; the first is only partly used.
    iso_fixture iso;
    iso.primary(20, 4096);
    iso.terminator(17);
    iso.dots(20, 4096, 20, 4096);
    iso.record(21 * SECTOR, 0, 0, 0, "SECOND.TXT;1");
    EXPECT_EQ(check(iso, mnt.path), RC_NOJOLIET);
    // The same record beyond the data length is not read.
    iso.primary(20, 2048);
    EXPECT_EQ(check(iso, mnt.path), 0);
}

TEST_F(Walk, RockRidgeNames)
{
    struct Case {
        const char* label;
        std::string system_use;
        const char* shown;  // name in the mounted tree
        int want;
    };
    const std::string sp = std::string("SP\7\1\xBE\xEF\0", 7);
    const Case cases[] = {
        {"NM used unchanged", iso_fixture::nm("Read Me.txt"), "Read Me.txt", 0},
        {"NM after another entry", sp + iso_fixture::nm("Mixed.Case"), "Mixed.Case", 0},
        {"first NM wins", iso_fixture::nm("one") + iso_fixture::nm("two"), "one", 0},
        {"empty NM never passes", iso_fixture::nm(""), "x", RC_NOJOLIET},
        {"zero-length entry ends the scan", std::string("XX\0\1", 4) + iso_fixture::nm("late"), "plain.txt", 0},
        {"entry shorter than its header", std::string("XX\3\1", 4) + iso_fixture::nm("late"), "plain.txt", 0},
        {"NM running past the area", iso_fixture::nm("abc", 40), "plain.txt", 0},
        {"NM shorter than five bytes", std::string("NM\4\1", 4) + iso_fixture::nm("late"), "plain.txt", 0},
        {"unprintable signature stops", std::string("\1M\x09\1\0late", 9), "plain.txt", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        temp_dir root;
        write_file(root / c.shown);
        iso_fixture iso = plain_root();
        size_t off = iso.dots(20, 2048, 20, 2048);
        iso.record(off, 0, 0, 0, "PLAIN.TXT;1", c.system_use);
        EXPECT_EQ(check(iso, root.path), c.want);
    }
}

TEST_F(Walk, JolietAndSupplementaryDescriptors)
{
    // Four trees, one file each: the primary tree (sector 20), two Joliet
    // trees (22, 24) and an ISO 9660:1999 tree of 8-bit names (23), which
    // read as UCS-2 would fail to convert. Only the tree the driver shows
    // may be walked: the first Joliet tree, else the primary one.
    struct Descriptor {
        const char* escape;  // nullptr: none, as the 1999 enhanced descriptor has
        uint32_t root;
    };
    struct Case {
        const char* label;
        std::vector<Descriptor> supplementary;
        const char* shown;
        size_t announced;  // "Supplementary record found": the scan ends at the first %/ escape
    };
    const Descriptor joliet3{"%/E", 22}, joliet1{"%/@", 22}, joliet2{"%/C", 22}, second_joliet{"%/E", 24},
        enhanced{nullptr, 23}, unknown_level{"%/X", 22};
    const Case cases[] = {
        {"joliet level 3", {joliet3}, "Joliet One.txt", 1},
        {"joliet level 1", {joliet1}, "Joliet One.txt", 1},
        {"joliet, then a 1999 descriptor", {joliet3, enhanced}, "Joliet One.txt", 1},
        {"1999 descriptor, then joliet", {enhanced, joliet2}, "Joliet One.txt", 2},
        {"1999 descriptor alone: the primary tree", {enhanced}, "primary.txt", 1},
        {"two joliet descriptors: the first", {joliet2, second_joliet}, "Joliet One.txt", 1},
        {"escape with an unknown level: the primary tree", {unknown_level, joliet3}, "primary.txt", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        iso_fixture iso = plain_root();
        iso.record(iso.dots(20, 2048, 20, 2048), 0, 0, 0, "PRIMARY.TXT;1");
        iso.record(iso.dots(22, 2048, 22, 2048), 0, 0, 0, iso_fixture::ucs2("Joliet One.txt;1"));
        iso.record(iso.dots(23, 2048, 23, 2048), 0, 0, 0, "Enhanced Name.txt");
        iso.record(iso.dots(24, 2048, 24, 2048), 0, 0, 0, iso_fixture::ucs2("Joliet Two.txt;1"));
        size_t sector = 17;
        for (const auto& d : c.supplementary)
            iso.descriptor(sector++, 2, d.root, 2048, d.escape);
        iso.terminator(sector);

        temp_dir root;
        write_file(root / c.shown);
        std::string out, err;
        cdready.debug_flag = 1;
        EXPECT_EQ(check_loud(iso, root.path, &out, &err), 0) << err;
        cdready.debug_flag = 0;
        EXPECT_EQ(err, "");
        size_t found = 0;
        for (size_t at = out.find("Supplementary record found\n"); at != std::string::npos;
             at = out.find("Supplementary record found\n", at + 1))
            ++found;
        EXPECT_EQ(found, c.announced) << "one debug line for every supplementary descriptor read";
        EXPECT_NE(out.find("[" + root.path + "/" + c.shown + "|OK]\n"), std::string::npos) << out;
    }
}

TEST_F(Walk, DescriptorsAreScannedAsTheDriverScansThem)
{
    // Blocks 16 to 99 of the session; a block without CD001 is passed over,
    // a terminator or a supplementary descriptor with a %/ escape ends the
    // scan; a primary without either counts only when every block to 99 is
    // there (the kernel VM measured a 60-block image that did not mount and
    // a 100-block one that did). The root holds GONE.TXT, missing from the
    // mount, so a walk of the primary tree answers 4.
    struct Case {
        const char* label;
        void (*layout)(iso_fixture& iso);  // on a disc of 120 blocks with the root at sector 110
        size_t size;                       // blocks kept
        int want;
        const char* message;               // the start of standard error
    };
    const Case cases[] = {
        {"primary, terminator", [](iso_fixture& iso) { iso.primary(110); iso.terminator(17); }, 120, RC_NOJOLIET,
         "Could not find file "},
        {"a UDF recognition sequence at 16, the primary at 17",
         [](iso_fixture& iso) {
             memcpy(iso.at(16 * SECTOR), "\0BEA01\1", 7);
             iso.descriptor(17, 1, 110, 2048);
             iso.terminator(18);
         },
         120, RC_NOJOLIET, "Could not find file "},
        {"junk at 16", [](iso_fixture& iso) {
             memset(iso.at(16 * SECTOR), 'x', 64);
             iso.descriptor(17, 1, 110, 2048);
             iso.terminator(18);
         },
         120, RC_NOJOLIET, "Could not find file "},
        {"a second primary is passed over", [](iso_fixture& iso) {
             iso.primary(110);
             iso.descriptor(17, 1, 111, 2048);
             iso.terminator(18);
         },
         120, RC_NOJOLIET, "Could not find file "},
        {"the primary at 99, the last block read", [](iso_fixture& iso) { iso.descriptor(99, 1, 110, 2048); }, 120,
         RC_NOJOLIET, "Could not find file "},
        {"the primary at 100 is not read", [](iso_fixture& iso) { iso.descriptor(100, 1, 110, 2048); }, 120,
         RC_UNKNOWN_ERROR, "Error:  no primary volume descriptor in blocks 16 to 99 of "},
        {"terminator only", [](iso_fixture& iso) { iso.terminator(16); iso.descriptor(17, 1, 110, 2048); }, 120,
         RC_UNKNOWN_ERROR, "Error:  no primary volume descriptor in blocks 16 to 99 of "},
        {"no CD001 at all", [](iso_fixture&) {}, 120, RC_UNKNOWN_ERROR,
         "Error:  no primary volume descriptor in blocks 16 to 99 of "},
        {"an escape of no known level before the primary ends the scan",
         [](iso_fixture& iso) { iso.descriptor(16, 2, 110, 2048, "%/X"); iso.descriptor(17, 1, 110, 2048); }, 120,
         RC_UNKNOWN_ERROR, "Error:  no primary volume descriptor in blocks 16 to 99 of "},
        {"primary without terminator, every block to 99 there", [](iso_fixture& iso) { iso.primary(110); }, 100,
         RC_NOJOLIET, "Could not find file "},
        {"primary without terminator, the image ends at 60", [](iso_fixture& iso) { iso.primary(110); }, 60,
         RC_UNKNOWN_ERROR, "Error 0 reading supplementary descriptor in "},
        {"primary without terminator, the image ends at 99", [](iso_fixture& iso) { iso.primary(110); }, 99,
         RC_UNKNOWN_ERROR, "Error 0 reading supplementary descriptor in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        iso_fixture iso(120);
        iso.record(iso.dots(110, 2048, 110, 2048), 0, 0, 0, "GONE.TXT;1");
        c.layout(iso);
        if (c.size < 110) {
            // The root lies past the end: read from a copy of it at sector 20.
            iso.record(iso.dots(20, 2048, 20, 2048), 0, 0, 0, "GONE.TXT;1");
            for (size_t at = 16 * SECTOR; at < 100 * SECTOR; at += SECTOR)
                if (iso.bytes[at] == 1 && memcmp(&iso.bytes[at + 1], "CD001", 5) == 0)
                    iso_fixture::put32(&iso.bytes[at + 156 + 2], 20);
        }
        iso.bytes.resize(c.size * SECTOR);
        std::string out, err;
        EXPECT_EQ(check_loud(iso, mnt.path, &out, &err), c.want) << err;
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    }
}

TEST_F(Walk, FourGiBWithoutTerminatorEndsAtBlock99)
{
    // A primary at 16 and nothing else on 4 GiB: the scan stops after block
    // 99. Read to the end of the medium, that is 4 GiB (from a drive,
    // minutes): the bytes the check reads are counted (rchar in
    // /proc/self/io), not its time.
    iso_fixture iso;
    iso.primary(20, 2048);
    iso.record(iso.dots(20, 2048, 20, 2048), 0, 0, 0, "ONLY.TXT;1");
    const std::string image = dir / "big.iso";
    iso.save(image);
    ASSERT_EQ(truncate(image.c_str(), (off_t)4 << 30), 0);
    cdready.iso_test_flag = 1;  // as --iso: the image alone, no mounted tree
    const uint64_t before = bytes_read_so_far();
    EXPECT_EQ(check_iso_volume(image.c_str(), ""), 0);
    const uint64_t read = bytes_read_so_far() - before;
    EXPECT_GT(read, 0u) << "no reads counted: /proc/self/io";
    // the first 100 blocks and the tree, with room for larger reads
    EXPECT_LE(read, 1u << 20) << "bytes read of a 4 GiB medium";
    printf("%llu bytes read of a 4 GiB medium\n", (unsigned long long)read);

    // The program itself, as a user runs it, says so (well within its hang guard).
    const int hang_guard_s = 120;
    const run_result r = run_cdready({"--iso", "--debug", image}, {}, "", hang_guard_s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[/only.txt|BAD]\n"), std::string::npos) << r.out;
}

TEST_F(Walk, SessionsStartWhereSbsectorSays)
{
    // Two sessions in one image: the first at 0, the second at 200 with its
    // own descriptors at 216; extents are absolute, as on a disc.
    iso_fixture iso(260);
    iso.primary(20, 2048);
    iso.terminator(17);
    iso.record(iso.dots(20, 2048, 20, 2048), 0, 0, 0, "FIRST.TXT;1");
    iso.descriptor(216, 1, 230, 2048);
    iso.terminator(217);
    iso.record(iso.dots(230, 2048, 230, 2048), 0, 0, 0, "SECOND.TXT;1");
    const std::string image = dir / "two.iso";
    iso.save(image);
    struct Case {
        std::vector<std::string> args;
        const char* tested;
    };
    const Case cases[] = {
        {{}, "[/first.txt|BAD]\n"},
        {{"--sbsector", "0"}, "[/first.txt|BAD]\n"},
        {{"--sbsector", "200"}, "Session starts at block 200\n"},
        {{"--sbsector=200"}, "[/second.txt|BAD]\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--iso", "--debug", image};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result r = run_cdready(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(c.tested), std::string::npos) << r.out;
    }
}

TEST_F(Walk, WithoutConverterOnlyTheFirstEntryIsHandled)
{
    // Both flags 0: what is left when a Joliet tree has no converter. The
    // first named entry is still handled, then the walk ends.
    iso_fixture iso = plain_root();
    size_t off = iso.dots(20, 2048, 20, 2048);
    off += iso.record(off, 21, 2048, 0x02, "FIRST");
    iso.record(off, 0, 0, 0, "SECOND.TXT;1");
    off = iso.dots(21, 2048, 20, 2048);
    off += iso.record(off, 0, 0, 0, "INNER1.TXT;1");
    iso.record(off, 0, 0, 0, "INNER2.TXT;1");
    std::string err;
    EXPECT_EQ(walk_root(iso, mnt.path, nullptr, 0, 0, {}, &err), RC_NOJOLIET);
    EXPECT_EQ(err, "Could not find file " + mnt.path + "/first/inner1.txt\n");
}

TEST_F(Walk, EmptyJolietNamesNeverPass)
{
    iso_fixture iso = plain_root();
    iso.descriptor(17, 2, 22, 2048, "%/E");
    iso.terminator(18);
    size_t off = iso.dots(22, 2048, 22, 2048);
    off += iso.record(off, 0, 0, 0, iso_fixture::ucs2(".."));
    EXPECT_EQ(check(iso, mnt.path), RC_NOJOLIET);

    // A directory whose name decodes to nothing is not entered: its files
    // would otherwise be tested one level up.
    iso_fixture dir_iso = plain_root();
    dir_iso.descriptor(17, 2, 22, 2048, "%/E");
    dir_iso.terminator(18);
    off = dir_iso.dots(22, 2048, 22, 2048);
    dir_iso.record(off, 23, 2048, 0x03, iso_fixture::ucs2("..."));
    off = dir_iso.dots(23, 2048, 22, 2048);
    dir_iso.record(off, 0, 0, 0, iso_fixture::ucs2("here"));
    write_file(mnt / "here");
    EXPECT_EQ(check(dir_iso, mnt.path), RC_NOHIDDEN);
}

TEST_F(Walk, JolietNamesAsTheDriverShowsThem)
{
    // Without a mount in /proc/mounts the names are UTF-8, Debian's default.
    struct Case {
        const char* label;
        std::string ident;  // UTF-16 big-endian
        const char* file;   // made in the mounted tree
        int want;
        const char* message;  // standard error
    };
    const Case cases[] = {
        {"latin-1", std::string("\0G\0r\0\xF6\0\xDF\0e", 10), "Gr\xC3\xB6\xC3\x9F" "e", 0, ""},
        {"cjk", std::string("\x8a\xac\x66\x0e\x66\xf8", 6), "\xE8\xAA\xAC\xE6\x98\x8E\xE6\x9B\xB8", 0, ""},
        {"outside the BMP", std::string("\xD8\x3D\xDE\x00", 4), "\xF0\x9F\x98\x80", 0, ""},
        // The driver leaves the lone surrogate out: "ab" is shown, and opens,
        // but a program that asks for the recorded name finds nothing.
        {"lone surrogate", std::string("\0a\xD8\x00\0b", 6), "ab", RC_NOJOLIET, "Could not find file %s/a?b\n"},
        {"slash: no path addresses it", std::string("\0a\0/\0b", 6), "a", RC_NOJOLIET,
         "Could not find file %s/a?b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        temp_dir root;
        write_file(root / c.file, "x");
        iso_fixture iso = plain_root();
        iso.descriptor(17, 2, 22, 2048, "%/E");
        iso.terminator(18);
        iso.record(iso.dots(22, 2048, 22, 2048), 0, 0, 0, c.ident);
        std::string out, err;
        EXPECT_EQ(check_loud(iso, root.path, &out, &err), c.want);
        char message[PATH_BUF];
        snprintf(message, sizeof message, c.message, root.path.c_str());
        EXPECT_EQ(err, message);
    }
}

TEST_F(Walk, NamesThatShowAlikeOpenTheFirstRecord)
{
    // The driver looks a name up from the first record on: a later record
    // that shows alike is never opened under its name. The tree here holds
    // a file for every record and compares names exactly, so only that rule
    // can fail a record.
    struct Record {
        std::string ident;  // UTF-16 big-endian
        uint8_t flags;
    };
    struct Case {
        const char* label;
        std::vector<Record> records;
        const char* charset;
        lookup_rules rules;
        const char* missing;  // the name in the message, "" for none
    };
    lookup_rules joliet;
    joliet.ignore_case = true;
    joliet.trailing_dots = true;
    lookup_rules strict = joliet;
    strict.ignore_case = false;
    lookup_rules hide = joliet;
    hide.hide = true;
    lookup_rules showassoc = joliet;
    showassoc.showassoc = true;
    const std::string upper_e_acute("\0\xC9", 2), lower_e_acute("\0\xE9", 2);
    const auto u = iso_fixture::ucs2;
    const Case cases[] = {
        {"case differs, compared without case", {{u("Case.txt"), 0}, {u("CASE.TXT"), 0}}, "utf8", joliet, "CASE.TXT"},
        {"case differs, check=s", {{u("Case.txt"), 0}, {u("CASE.TXT"), 0}}, "utf8", strict, ""},
        {"a trailing dot", {{u("Notes"), 0}, {u("Notes."), 0}}, "utf8", joliet, "Notes"},
        // The kernel's tolower() works on bytes: Latin-1 capitals, not UTF-8 ones.
        {"e acute in UTF-8", {{upper_e_acute, 0}, {lower_e_acute, 0}}, "utf8", joliet, ""},
        {"e acute in ISO 8859-1", {{upper_e_acute, 0}, {lower_e_acute, 0}}, "iso8859-1", joliet, "\xE9"},
        {"one file of two extents", {{u("Big.dat"), 0x80}, {u("Big.dat"), 0}}, "utf8", joliet, ""},
        {"a hidden record is not looked up under hide", {{u("a.txt"), 0x01}, {u("A.TXT"), 0}}, "utf8", hide, ""},
        {"a hidden record is looked up without hide", {{u("a.txt"), 0x01}, {u("A.TXT"), 0}}, "utf8", joliet,
         "A.TXT"},
        {"an associated record is not looked up", {{u("a.txt"), 0x04}, {u("A.TXT"), 0}}, "utf8", joliet, ""},
        {"an associated record is looked up with showassoc", {{u("a.txt"), 0x04}, {u("A.TXT"), 0}}, "utf8",
         showassoc, "A.TXT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        joliet_charset charset;
        ASSERT_TRUE(charset.open(c.charset));
        temp_dir root;
        iso_fixture iso = plain_root();
        size_t off = iso.dots(20, 2048, 20, 2048);
        for (const auto& r : c.records) {
            off += iso.record(off, 0, 0, r.flags, r.ident);
            std::string shown, recorded;
            ASSERT_TRUE(joliet_name((const unsigned char*)r.ident.data(), (int)r.ident.size(), charset, &shown,
                                    &recorded));
            write_file(root / shown, "x");
        }
        std::string err;
        const int rc = walk_root(iso, root.path, &charset, 1, 1, c.rules, &err);
        if (*c.missing == '\0') {
            EXPECT_EQ(rc, 0) << err;
        } else {
            EXPECT_EQ(rc, RC_NOJOLIET);
            EXPECT_EQ(err, "Could not find file " + root.path + "/" + c.missing + "\n");
        }
    }
}

TEST_F(Walk, DamagedRecordsEndTheWalk)
{
    // A record shorter than 33 bytes and its identifier: the driver refuses
    // it and every name after it. One without the pad byte that an even
    // identifier length asks for is shown: the kernel VM listed it.
    struct Case {
        const char* label;
        uint8_t length;  // of the record of "BB.TXT;1", 8 bytes of identifier
        uint8_t ident_length;
        int want;
        const char* message;
    };
    const Case cases[] = {
        {"as written", 42, 8, 0, ""},
        {"identifier length past the record", 42, 40, RC_UNKNOWN_ERROR,
         "Error:  bad directory record at byte %d of directory /%s\n"},
        {"shorter than the fixed part", 20, 1, RC_UNKNOWN_ERROR,
         "Error:  bad directory record at byte %d of directory /%s\n"},
        {"no pad byte", 41, 8, 0, ""},
    };
    for (const auto& c : cases) {
        for (const char* where : {"", "sub/"}) {
            SCOPED_TRACE(std::string(c.label) + " in /" + where);
            temp_dir root;
            write_file(root / (std::string(where) + "bb.txt"), "x");
            write_file(root / (std::string(where) + "cc.txt"), "x");
            iso_fixture iso = plain_root();
            size_t off = iso.dots(20, 2048, 20, 2048);
            uint32_t extent = 20;
            if (*where) {
                iso.record(off, 21, 2048, 0x02, "SUB");
                off = iso.dots(21, 2048, 20, 2048);
                extent = 21;
            }
            const size_t at = off;
            off += iso.record(off, 0, 0, 0, "BB.TXT;1");
            iso.record(at + c.length, 0, 0, 0, "CC.TXT;1");
            iso.bytes[at] = c.length;
            iso.bytes[at + 32] = c.ident_length;
            std::string out, err;
            EXPECT_EQ(check_loud(iso, root.path, &out, &err), c.want) << err;
            char message[PATH_BUF];
            snprintf(message, sizeof message, c.message, (int)(at - extent * SECTOR), where);
            EXPECT_EQ(err, message);
        }
    }
}

TEST_F(Walk, MalformedDescriptorSets)
{
    struct Case {
        const char* label;
        size_t size;        // bytes kept of the image
        bool terminator;
        const char* message;
    };
    const Case cases[] = {
        {"ends before sector 16", 16 * SECTOR + 100, true, "Error 100 reading primary descriptor in "},
        {"empty file", 0, true, "Error 0 reading primary descriptor in "},
        {"ends inside sector 17", 17 * SECTOR + 5, true, "Error 5 reading supplementary descriptor in "},
        {"no terminator", 30 * SECTOR, false, "Error 0 reading supplementary descriptor in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        iso_fixture iso = plain_root();
        if (!c.terminator)
            iso.bytes[17 * SECTOR] = 0;
        iso.bytes.resize(c.size);
        std::string out, err;
        EXPECT_EQ(check_loud(iso, mnt.path, &out, &err), RC_UNKNOWN_ERROR);
        EXPECT_EQ(err.rfind(c.message + (dir / "image.iso"), 0), 0u) << err;
    }
}

TEST_F(Walk, CannotOpen)
{
    std::string out, err;
    cdready.quiet_flag = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_iso_volume((dir / "missing.iso").c_str(), ""), RC_CANNOT_OPEN_DEVICE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error opening: " + (dir / "missing.iso") + ": No such file or directory\n");
}

TEST_F(Walk, LoopsAndBrokenDirectories)
{
    struct Case {
        const char* label;
        uint32_t sub_extent;
        uint32_t sub_length;
        int want;
    };
    const Case cases[] = {
        {"entry points back at the root", 20, 2048, 0},
        {"entry points at its own directory", 21, 2048, 0},
        {"extent far past the end", 0x7FFFFFFF, 2048, RC_UNKNOWN_ERROR},
        {"extent beyond 4 GiB offsets", 0xFFFFFFFF, 2048, RC_UNKNOWN_ERROR},
        {"data length near 0xFFFFFFFF", 22, 0xFFFFFFF0, RC_UNKNOWN_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        temp_dir root;
        write_file(root / "a/b/inner.txt");
        iso_fixture iso = plain_root();
        size_t off = iso.dots(20, 2048, 20, 2048);
        iso.record(off, 21, 2048, 0x02, "A");
        off = iso.dots(21, 2048, 20, 2048);
        off += iso.record(off, c.sub_extent, c.sub_length, 0x02, "B");
        iso.record(off, 0, 0, 0, "A_FILE.TXT;1");  // after B: reached only when B's walk returns 0
        off = iso.dots(21, 2048, 20, 2048);
        write_file(root / "a/a_file.txt");
        EXPECT_EQ(check(iso, root.path), c.want);
    }
}

TEST_F(Walk, RecordsAcrossSectorBoundaries)
{
    // A record that runs over the end of a sector is read as it lies; the
    // walk ends and stays inside the image.
    iso_fixture iso;
    iso.primary(20, 4096);
    iso.terminator(17);
    size_t off = iso.dots(20, 4096, 20, 4096);
    for (char c = 'A'; off % SECTOR + 33 + 201 + 33 < SECTOR; ++c) {
        const std::string filler(201, c);
        off += iso.record(off, 0, 0, 0, filler);
        write_file(mnt / std::string(201, (char)(c | 0x20)));
    }
    off += iso.record(off, 0, 0, 0, "CROSSING.TXT;1", iso_fixture::nm(std::string(60, 'c')));
    ASSERT_GT(off, 21 * SECTOR);
    write_file(mnt / std::string(60, 'c'));
    EXPECT_EQ(check(iso, mnt.path), 0);
}

TEST_F(Walk, OverlongPathsAreFailures)
{
    // 20 nested directories of 220-character names (a record holds at most
    // 222) exceed the 4096-byte paths.
    iso_fixture iso = plain_root();
    const std::string name(220, 'D');
    for (uint32_t level = 0; level < 20; ++level) {
        const uint32_t extent = 20 + level;
        size_t off = iso.dots(extent, 2048, level ? extent - 1 : 20, 2048);
        iso.record(off, extent + 1, 2048, 0x02, name);
    }
    iso.dots(40, 2048, 39, 2048);
    std::string out, err;
    EXPECT_EQ(check_loud(iso, mnt.path, &out, &err), RC_UNKNOWN_ERROR);
    EXPECT_EQ(err.rfind("Error:  path too long under ", 0), 0u) << err.substr(0, 80);
}

TEST_F(Walk, OffsetsBeyondFourGiB)
{
    // The root lies at sector 0x200014, 4 GiB + 40 KiB into a sparse image;
    // 32-bit offsets would wrap to sector 20, which holds another directory.
    const uint32_t far_extent = 0x200014;
    iso_fixture iso;
    iso.primary(far_extent, 2048);
    iso.terminator(17);
    size_t off = iso.dots(20, 2048, 20, 2048);
    iso.record(off, 0, 0, 0, "NEAR.TXT;1");
    iso_fixture far;
    off = far.dots(0, 2048, 0, 2048);
    far.record(off, 0, 0, 0, "FAR.TXT;1");
    const std::string image = dir / "big.iso";
    iso.save(image);
    const int fd = open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, far.bytes.data(), SECTOR, (off_t)far_extent * 2048), (ssize_t)SECTOR);
    close(fd);
    write_file(mnt / "far.txt");
    EXPECT_EQ(check_iso_volume(image.c_str(), mnt.path.c_str()), 0);
    std::filesystem::remove(mnt / "far.txt");
    write_file(mnt / "near.txt");
    EXPECT_EQ(check_iso_volume(image.c_str(), mnt.path.c_str()), RC_NOJOLIET);
}

TEST_F(Walk, DepthIsBounded)
{
    // A chain of 1100 directories with one-letter names: the paths still fit,
    // the depth bound ends the walk with a failure instead of the stack.
    auto chain = [](uint32_t levels) {
        iso_fixture iso(20 + levels + 2);
        iso.primary(20, 2048);
        iso.terminator(17);
        for (uint32_t level = 0; level < levels; ++level) {
            const uint32_t extent = 20 + level;
            size_t off = iso.dots(extent, 2048, level ? extent - 1 : 20, 2048);
            iso.record(off, extent + 1, 2048, 0x02, "D");
        }
        size_t off = iso.dots(20 + levels, 2048, 19 + levels, 2048);
        iso.record(off, 0, 0, 0, "LAST.TXT;1");
        return iso;
    };
    std::string out, err;
    EXPECT_EQ(check_loud(chain(1100), mnt.path, &out, &err), RC_UNKNOWN_ERROR);
    EXPECT_EQ(err.rfind("Error:  directories nested deeper than 1024 levels at ", 0), 0u) << err.substr(0, 80);
    // 1000 levels are walked to the end: the file at the bottom is tested.
    std::string deep = mnt.path;
    for (int i = 0; i < 1000; ++i)
        deep += "/d";
    write_file(deep + "/last.txt");
    EXPECT_EQ(check(chain(1000), mnt.path), 0);
    std::filesystem::remove(deep + "/last.txt");
    EXPECT_EQ(check(chain(1000), mnt.path), RC_NOJOLIET);
}

// A crafted disc: the root (sector 20) names `dirs` directories whose
// extents start `stride` sectors apart in a pool of sectors that each hold
// one file record, and all run to the pool's end, so each overlaps every
// one after it (stride 0: all name the same sectors).
iso_fixture overlapping_directories(uint32_t dirs, uint32_t stride, uint32_t pool_sectors)
{
    const uint32_t per_sector = SECTOR / 38;  // 38-byte records with five-letter names
    const uint32_t root_sectors = (dirs + 2 + per_sector - 1) / per_sector;
    const uint32_t pool = 20 + root_sectors;
    iso_fixture iso(pool + pool_sectors);
    iso.primary(20, root_sectors * SECTOR);
    iso.terminator(17);
    size_t off = iso.dots(20, root_sectors * SECTOR, 20, root_sectors * SECTOR);
    for (uint32_t i = 0; i < dirs; ++i) {
        if (off % SECTOR + 38 > SECTOR)
            off += SECTOR - off % SECTOR;  // no record crosses a sector boundary
        const uint32_t first = i * stride;
        // Names of their own: a name shown twice opens the first directory only.
        char name[16];
        snprintf(name, sizeof name, "D%04u", i);
        off += iso.record(off, pool + first, (pool_sectors - first) * SECTOR, 0x02, name);
    }
    for (uint32_t s = 0; s < pool_sectors; ++s)
        iso.record((size_t)(pool + s) * SECTOR, 0, 0, 0, "F" + std::to_string(s) + ".TXT;1");
    return iso;
}

TEST_F(Walk, OverlappingDirectoriesAreWalkedOnce)
{
    struct Case {
        const char* label;
        uint32_t dirs;
        uint32_t stride;
        uint32_t pool_sectors;
    };
    const Case cases[] = {
        {"extents a sector apart", 40, 1, 40},
        {"extents three sectors apart", 20, 3, 61},
        {"identical extents", 30, 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string out, err;
        cdready.debug_flag = 1;
        cdready.iso_test_flag = 1;
        EXPECT_EQ(check_loud(overlapping_directories(c.dirs, c.stride, c.pool_sectors), "", &out, &err), 0);
        // Every file record in the pool is tested exactly once, under the
        // first directory; each later one is named on standard error.
        for (uint32_t s = 0; s < c.pool_sectors; ++s) {
            const std::string line = "[/d0000/f" + std::to_string(s) + ".txt|BAD]\n";
            const size_t at = out.find(line);
            EXPECT_NE(at, std::string::npos) << line;
            EXPECT_EQ(out.find(line, at + 1), std::string::npos) << line;
        }
        std::string skipped;
        for (uint32_t i = 1; i < c.dirs; ++i) {
            char line[96];
            snprintf(line, sizeof line, "Skipping directory d%04u/: its records overlap a directory already walked\n",
                     i);
            skipped += line;
        }
        EXPECT_EQ(err, skipped);
    }
}

TEST_F(Walk, CraftedOverlapsAreReadOnce)
{
    // 2000 directories 5 sectors apart in a 20 MB image: read once per
    // directory, that is 10 million sectors; read once, 10,000.
    const std::string image = dir / "crafted.iso";
    overlapping_directories(2000, 5, 10000).save(image);
    const uint64_t image_bytes = std::filesystem::file_size(image);
    cdready.iso_test_flag = 1;  // as --iso: the image alone, no mounted tree
    const uint64_t before = bytes_read_so_far();
    EXPECT_EQ(check_iso_volume(image.c_str(), ""), 0);
    const uint64_t read = bytes_read_so_far() - before;
    EXPECT_GT(read, 0u) << "no reads counted: /proc/self/io";
    // at most the whole image once, and a little for reading the count itself
    EXPECT_LE(read, image_bytes + 65536) << "bytes read of an image of " << image_bytes;
    printf("%llu bytes read of an image of %llu\n", (unsigned long long)read, (unsigned long long)image_bytes);

    // The program itself, as a user runs it, ends (well within its hang guard).
    const int hang_guard_s = 120;
    const run_result r = run_cdready({"--iso", "--quiet", image}, {}, "", hang_guard_s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
}

TEST_F(Walk, FindRrNameStaysInsideTheArea)
{
    const unsigned char* name = nullptr;
    int len = -1;
    // NM whose length byte claims 200 bytes in a 12-byte area: nothing taken.
    const unsigned char area[12] = {'N', 'M', 200, 1, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    find_rr_name(area, 12, &name, &len);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(len, -1);
    // The exact fit is taken.
    const unsigned char fit[8] = {'N', 'M', 8, 1, 0, 'a', 'b', 'c'};
    find_rr_name(fit, 8, &name, &len);
    EXPECT_EQ(name, fit + 5);
    EXPECT_EQ(len, 3);
}

}  // namespace
