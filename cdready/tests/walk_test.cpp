// cdready tests: the directory walk, visibility test and volume descriptors on
// images built byte by byte, checked against real directory trees.
#include <gtest/gtest.h>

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
    };
    const Descriptor joliet3{"%/E", 22}, joliet1{"%/@", 22}, joliet2{"%/C", 22}, second_joliet{"%/E", 24},
        enhanced{nullptr, 23}, unknown_level{"%/X", 22};
    const Case cases[] = {
        {"joliet level 3", {joliet3}, "Joliet One.txt"},
        {"joliet level 1", {joliet1}, "Joliet One.txt"},
        {"joliet, then a 1999 descriptor", {joliet3, enhanced}, "Joliet One.txt"},
        {"1999 descriptor, then joliet", {enhanced, joliet2}, "Joliet One.txt"},
        {"1999 descriptor alone: the primary tree", {enhanced}, "primary.txt"},
        {"two joliet descriptors: the first", {joliet2, second_joliet}, "Joliet One.txt"},
        {"escape with an unknown level: the primary tree", {unknown_level}, "primary.txt"},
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
        EXPECT_EQ(found, c.supplementary.size()) << "one debug line for every supplementary descriptor";
        EXPECT_NE(out.find("[" + root.path + "/" + c.shown + "|OK]\n"), std::string::npos) << out;
    }
}

TEST_F(Walk, SectorSixteenIsTakenAsPrimaryWhateverItsType)
{
    iso_fixture iso = plain_root();
    size_t off = iso.dots(20, 2048, 20, 2048);
    iso.record(off, 0, 0, 0, "GONE.TXT;1");
    iso.bytes[16 * SECTOR] = 0x42;
    memset(iso.at(16 * SECTOR + 1), 'x', 5);
    EXPECT_EQ(check(iso, mnt.path), RC_NOJOLIET);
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
    const std::string image = dir / "image.iso";
    iso.save(image);
    const int fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    iso_reader reader(fd);
    int check_names = 0, joliet_found = 0;
    cdready.quiet_flag = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(walk_directory(reader, 20, 2048, mnt.path.c_str(), "", NO_CONVERTER, &check_names, &joliet_found),
              RC_NOJOLIET);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not find file " + mnt.path + "/first/inner1.txt\n");
    close(fd);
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

TEST_F(Walk, JolietNameOutsideAsciiEndsTheWalk)
{
    iso_fixture iso = plain_root();
    iso.descriptor(17, 2, 22, 2048, "%/E");
    iso.terminator(18);
    size_t off = iso.dots(22, 2048, 22, 2048);
    iso.record(off, 0, 0, 0, std::string("\x00\xE9\x00" "a", 4));
    std::string out, err;
    EXPECT_EQ(check_loud(iso, mnt.path, &out, &err), RC_UNKNOWN_ERROR);
    EXPECT_EQ(err.rfind("Error:  could not convert file name: ", 0), 0u) << err;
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
    // 20 nested directories of 250-character names exceed the 4096-byte paths.
    iso_fixture iso = plain_root();
    const std::string name(250, 'D');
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
    const uint32_t per_sector = SECTOR / 34;  // 34-byte records with one-letter names
    const uint32_t root_sectors = (dirs + 2 + per_sector - 1) / per_sector;
    const uint32_t pool = 20 + root_sectors;
    iso_fixture iso(pool + pool_sectors);
    iso.primary(20, root_sectors * SECTOR);
    iso.terminator(17);
    size_t off = iso.dots(20, root_sectors * SECTOR, 20, root_sectors * SECTOR);
    for (uint32_t i = 0; i < dirs; ++i) {
        if (off % SECTOR + 34 > SECTOR)
            off += SECTOR - off % SECTOR;  // no record crosses a sector boundary
        const uint32_t first = i * stride;
        off += iso.record(off, pool + first, (pool_sectors - first) * SECTOR, 0x02, "D");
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
            const std::string line = "[/d/f" + std::to_string(s) + ".txt|BAD]\n";
            const size_t at = out.find(line);
            EXPECT_NE(at, std::string::npos) << line;
            EXPECT_EQ(out.find(line, at + 1), std::string::npos) << line;
        }
        std::string skipped;
        for (uint32_t i = 1; i < c.dirs; ++i)
            skipped += "Skipping directory d/: its records overlap a directory already walked\n";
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
