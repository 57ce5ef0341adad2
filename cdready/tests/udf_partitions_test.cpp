// cdready tests: how a UDF volume's partitions map to the medium, read as
// the udf driver of Linux reads them: virtual partitions (a virtual
// allocation table at the last recorded block, UDF 1.50 and 2.00 forms),
// sparable partitions with their sparing tables, and where the anchor is
// looked for. Images are built byte by byte (udf_fixture.h) and by mkudffs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>

#include "reader.h"
#include "session.h"
#include "test_support.h"
#include "udf_fixture.h"

using namespace testsupport;

namespace {

class UdfPartitions : public testing::Test {
protected:
    void SetUp() override
    {
        cdready = cdready_flags{};
        cdready.quiet_flag = 1;
    }
    std::string image() const { return dir / "image.udf"; }
    int check(udf_fixture& f, const std::string& root)
    {
        f.save(image());
        return check_udf_volume(image().c_str(), root.c_str());
    }
    // The probe's answer and what it said.
    int probe(udf_fixture& f, std::string* err)
    {
        f.save(image());
        cdready.quiet_flag = 0;
        testing::internal::CaptureStderr();
        const int rc = probe_udf_volume(image().c_str());
        *err = testing::internal::GetCapturedStderr();
        cdready.quiet_flag = 1;
        return rc;
    }
    temp_dir dir;
};

// The tree of every layout: Top.txt and Sub/Deep File.txt, in partition
// `p`; Sub's entry at block `sub` of it.
std::string root_fids(uint16_t p, uint32_t sub = 2)
{
    return udf_fixture::parent({1, p}) + udf_fixture::fid(0, udf_fixture::cs0("Top.txt"), {900, p}) +
           udf_fixture::fid(FID_DIRECTORY, udf_fixture::cs0("Sub"), {sub, p});
}

std::string sub_fids(uint16_t p)
{
    return udf_fixture::parent({1, p}) + udf_fixture::fid(0, udf_fixture::cs0("Deep File.txt"), {901, p});
}

// A write-once volume: the physical partition 0 from block 300 and the
// virtual partition 1 over it. The file set, the root and Sub are virtual
// blocks 0, 1 and `sub`, recorded at partition blocks 50 to 52, their tags
// giving their virtual blocks; `table` writes the allocation table.
udf_fixture vat_volume(const std::function<void(udf_fixture&)>& table, uint16_t revision = 0x0201,
                       uint32_t sub = 2)
{
    udf_fixture f;
    f.anchor(256, 32);
    f.partition(32, 0, 300, 1100);
    f.logical_volume(33, {0, 1}, {udf_fixture::type1_map(0), udf_fixture::virtual_map(0, revision)});
    f.terminator(34);
    uint8_t* fsd = f.part_block(50);
    f.tag(fsd, TAG_FSD, 0, 512 - 16);
    udf_fixture::put32(fsd + 404, 1);
    udf_fixture::put16(fsd + 408, 1);
    const std::string r = root_fids(1, sub), s = sub_fids(1);
    f.entry_at(f.part_block(51), 1, 4, 3, r.size(), r, true);
    f.entry_at(f.part_block(52), sub, 4, 3, s.size(), s, true);
    table(f);
    return f;
}

// The last block of a udf_fixture's medium, where a table is looked for.
constexpr uint32_t LAST = 1399;

// A volume on one sparable partition 0 from block 300, packets of 32
// blocks, the sparing table's copies at 200 and 210; the standard tree at
// partition blocks 0 (file set), 1 (root) and 2 (Sub).
udf_fixture sparable_volume(const std::vector<uint32_t>& tables = {200, 210})
{
    udf_fixture f;
    f.anchor(256, 32);
    f.partition(32, 0, 300, 1000);
    f.logical_volume(33, {0, 0}, {udf_fixture::sparable_map(0, 32, tables)});
    f.terminator(34);
    f.fileset(0, {1, 0});
    f.directory(1, root_fids(0));
    f.directory(2, sub_fids(0));
    return f;
}

struct Layout {
    const char* label;
    std::function<udf_fixture()> build;
};

TEST_F(UdfPartitions, LayoutsTheDriverReads)
{
    const Layout layouts[] = {
        {"a virtual partition, the UDF 2.00 table in its entry",
         [] { return vat_volume([](udf_fixture& f) { f.vat(LAST, {50, 51, 52}); }); }},
        {"the UDF 1.50 form: words first, then the trailer",
         [] { return vat_volume([](udf_fixture& f) { f.vat(LAST, {50, 51, 52}, true); }, 0x0150); }},
        {"the table three blocks before the last, the blocks after it empty",
         [] { return vat_volume([](udf_fixture& f) { f.vat(LAST - 3, {50, 51, 52}); }); }},
        {"a table across two blocks of its own: the first holds the words after the header",
         [] {
             // 474 words fit in the first block after the 152-byte header;
             // Sub's word, the 551st, is the 77th of the second block.
             std::vector<uint32_t> words(600, 0xFFFFFFFF);
             words[0] = 50, words[1] = 51, words[550] = 52;
             return vat_volume(
                 [&](udf_fixture& f) {
                     const std::string data = udf_fixture::vat_bytes(words);
                     memcpy(f.part_block(60), data.data(), 2048);
                     memcpy(f.part_block(70), data.data() + 2048, data.size() - 2048);
                     f.entry(LAST - 300, 248, 0, data.size(),
                             udf_fixture::short_ad(2048, 60) + udf_fixture::short_ad((uint32_t)data.size() - 2048, 70),
                             true);
                 },
                 0x0201, 550);
         }},
        {"a sparable partition whose first packet was moved; the first copy of the table damaged",
         [] {
             udf_fixture f = sparable_volume();
             f.move_blocks(300, 1300, 32);
             f.sparing_table(200, {{0, 1300}, {64, 1332}});
             memcpy(f.block(200) + 17, "*UDF Sparing Tabel", 18);
             f.sparing_table(210, {{0, 1300}, {64, 1332}});
             return f;
         }},
        {"a sparing table with no packet moved",
         [] {
             udf_fixture f = sparable_volume();
             f.sparing_table(200, {});
             return f;
         }},
        {"a sparable partition without a readable table: no packet moved",
         [] { return sparable_volume({200, 210, 220}); }},
        {"a metadata partition on a sparable one, the metadata file's packet moved",
         [] {
             udf_fixture f;
             f.anchor(256, 32);
             f.partition(32, 0, 300, 1000);
             f.logical_volume(33, {0, 1},
                              {udf_fixture::sparable_map(0, 32, {200}),
                               udf_fixture::type2_map("*UDF Metadata Partition", 0, 500, 501)});
             f.terminator(34);
             f.entry(500, 250, 0, 8 * 2048, udf_fixture::short_ad(8 * 2048, 600));
             uint8_t* fsd = f.part_block(600);
             f.tag(fsd, TAG_FSD, 0, 512 - 16);
             udf_fixture::put32(fsd + 404, 1);
             udf_fixture::put16(fsd + 408, 1);
             const std::string r = root_fids(1), s = sub_fids(1);
             f.entry_at(f.part_block(601), 1, 4, 3, r.size(), r, true);
             f.entry_at(f.part_block(602), 2, 4, 3, s.size(), s, true);
             // Partition blocks 576 to 607 hold the metadata file's data.
             f.move_blocks(300 + 576, 1300, 32);
             f.sparing_table(200, {{576, 1300}});
             return f;
         }},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.label);
        temp_dir root;
        write_file(root / "Top.txt");
        write_file(root / "Sub/Deep File.txt");
        udf_fixture f = l.build();
        std::string err;
        EXPECT_EQ(probe(f, &err), 0) << err;
        EXPECT_EQ(check(f, root.path), 0);
        std::filesystem::remove(root / "Sub/Deep File.txt");
        EXPECT_EQ(check(f, root.path), RC_NOJOLIET);
    }
}

TEST_F(UdfPartitions, VolumesTheDriverRefuses)
{
    struct Case {
        const char* label;
        std::function<udf_fixture()> build;
        const char* why;
    };
    const Case cases[] = {
        {"no table at the end of the medium", [] { return vat_volume([](udf_fixture&) {}); },
         "no virtual allocation table at the last recorded block (1399)"},
        {"the table four blocks before the last",
         [] { return vat_volume([](udf_fixture& f) { f.vat(LAST - 4, {50, 51, 52}); }); },
         "no virtual allocation table at the last recorded block (1399)"},
        {"a UDF 1.50 table shorter than its trailer",
         [] {
             return vat_volume(
                 [](udf_fixture& f) { f.entry(LAST - 300, 0, 3, 20, std::string(20, '\0')); }, 0x0150);
         },
         "the virtual allocation table is too short"},
        {"a header longer than the table",
         [] {
             return vat_volume([](udf_fixture& f) {
                 std::string data = udf_fixture::vat_bytes({50, 51, 52});
                 udf_fixture::put16((uint8_t*)&data[0], 400);
                 f.entry(LAST - 300, 248, 3, data.size(), data, true);
             });
         },
         "the virtual allocation table's header is longer than the table"},
        {"an empty table: the word after it is read, as the driver reads it, and names no file set",
         [] { return vat_volume([](udf_fixture& f) { f.vat(LAST, {}); }); }, "no file set descriptor"},
        {"a virtual block not recorded",
         [] { return vat_volume([](udf_fixture& f) { f.vat(LAST, {0xFFFFFFFF, 51, 52}); }); },
         "block 0 of the virtual partition is not recorded"},
        {"a table whose blocks are not recorded",
         [] {
             return vat_volume([](udf_fixture& f) {
                 f.entry(LAST - 300, 248, 0, 2048, udf_fixture::short_ad(2048, 60, 1), true);
             });
         },
         "block 0 of the virtual allocation table is not recorded"},
        {"a table in extended allocation descriptors",
         [] {
             return vat_volume([](udf_fixture& f) { f.entry(LAST - 300, 248, 2, 2048, std::string(20, '\1'), true); });
         },
         "extended allocation descriptors are not read by cdready"},
        {"a table in descriptors of a reserved kind",
         [] {
             return vat_volume([](udf_fixture& f) {
                 f.entry(LAST - 300, 248, 5, 2048, udf_fixture::long_ad(2048, {60, 0}), true);
             });
         },
         "allocation descriptors of kind 5 are not read by cdready"},
        {"a packet length that is no power of two",
         [] {
             udf_fixture f;
             f.anchor(256, 32);
             f.partition(32, 0, 300, 1000);
             f.logical_volume(33, {0, 0}, {udf_fixture::sparable_map(0, 24, {200})});
             f.terminator(34);
             return f;
         },
         "sparable partition's packet length 24 is not a power of two"},
        {"five copies of the sparing table",
         [] {
             udf_fixture f;
             f.anchor(256, 32);
             f.partition(32, 0, 300, 1000);
             std::string m = udf_fixture::sparable_map(0, 32, {200});
             m[42] = 5;
             f.logical_volume(33, {0, 0}, {m});
             f.terminator(34);
             return f;
         },
         "sparable partition has 5 sparing tables, more than 4"},
        {"a sparing table larger than a block",
         [] {
             udf_fixture f;
             f.anchor(256, 32);
             f.partition(32, 0, 300, 1000);
             f.logical_volume(33, {0, 0}, {udf_fixture::sparable_map(0, 32, {200}, 4096)});
             f.terminator(34);
             return f;
         },
         "sparing table of 4096 bytes is larger than a block"},
        {"a table whose entries run past its block is not used: the packet is read where it was",
         [] {
             udf_fixture f = sparable_volume({200});
             f.move_blocks(300, 1300, 32);
             f.sparing_table(200, {{0, 1300}}, 250);
             return f;
         },
         "no file set descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        udf_fixture f = c.build();
        std::string err;
        EXPECT_EQ(probe(f, &err), 1);
        EXPECT_EQ(err, "Error:  cannot read the UDF tree of " + image() + ": " + c.why + "\n");
    }
}

TEST_F(UdfPartitions, AnExtentOfVirtualBlocksFollowsItsFirstOnTheMedium)
{
    // Sub's identifiers fill two blocks, one extent from virtual block 10.
    // The driver looks up only the extent's first block in the table and
    // reads the second after it on the medium (partition block 61), not
    // where the table puts virtual block 11 (90, where other names lie).
    std::string records = udf_fixture::parent({1, 1});
    std::vector<std::string> names;
    for (int i = 0; records.size() < 2048 + 200; ++i) {
        names.push_back("file" + std::to_string(i));
        records += udf_fixture::fid(0, udf_fixture::cs0(names.back()), {900, 1});
    }
    std::string decoy = records.substr(2048);
    for (size_t at = decoy.find("file"); at != std::string::npos; at = decoy.find("file", at + 1))
        decoy[at] = 'F';
    udf_fixture f = vat_volume([&](udf_fixture& v) {
        v.vat(LAST, {50, 51, 52, 0, 0, 0, 0, 0, 0, 0, 60, 90});
        v.part_block(90);  // grows the buffer first
        memcpy(v.part_block(60), records.data(), records.size());
        memcpy(v.part_block(90), decoy.data(), decoy.size());
        v.entry_at(v.part_block(52), 2, 4, 0, records.size(), udf_fixture::short_ad((uint32_t)records.size(), 10),
                   true);
    });
    temp_dir root;
    write_file(root / "Top.txt");
    for (const std::string& n : names)
        write_file(root / ("Sub/" + n));
    EXPECT_EQ(check(f, root.path), 0);
}

TEST_F(UdfPartitions, ADirectoryPastTheTableEndsTheWalk)
{
    // Sub is virtual block 5 of a table of three words.
    udf_fixture f = vat_volume([](udf_fixture& v) { v.vat(LAST, {50, 51, 52}); }, 0x0201, 5);
    f.save(image());
    temp_dir root;
    write_file(root / "Top.txt");
    cdready.quiet_flag = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_udf_volume(image().c_str(), root.path.c_str()), RC_UNKNOWN_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error:  cannot read directory /Sub/: block 5 is past the end of the virtual allocation table\n");
}

TEST_F(UdfPartitions, WhereTheAnchorIsLookedFor)
{
    // The udf driver's places: 256 blocks into the session; the last block
    // (1399 here), one and two before it, 150 and 152 before it, each of
    // these less 256; 512 blocks into the session.
    struct Case {
        uint32_t anchor;
        uint32_t session;
        bool found;
    };
    const Case cases[] = {
        {256, 0, true},   {1399, 0, true}, {1398, 0, true}, {1397, 0, true}, {1249, 0, true},
        {1247, 0, true},  {1143, 0, true}, {1142, 0, true}, {1141, 0, true}, {993, 0, true},
        {991, 0, true},   {512, 0, true},  {1396, 0, false}, {1248, 0, false}, {300, 0, false},
        {656, 400, true}, {912, 400, true}, {256, 400, false}, {512, 400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("anchor at " + std::to_string(c.anchor) + ", session at " + std::to_string(c.session));
        udf_fixture f;
        f.anchor(c.anchor, 32);
        f.partition(32, 0, 300, 1000);
        f.logical_volume(33, {0, 0}, {udf_fixture::type1_map(0)});
        f.terminator(34);
        f.fileset(0, {1, 0});
        f.directory(1, udf_fixture::parent({1, 0}));
        f.save(image());
        fd_owner file{open(image().c_str(), O_RDONLY)};
        iso_reader reader(file.fd);
        udf_volume volume(reader);
        EXPECT_EQ(volume.open(file.fd, c.session), c.found ? 0 : 1) << volume.why();
    }
}

TEST_F(UdfPartitions, TheMountsLastBlockAndAnchor)
{
    // The udf driver shows lastblock= and anchor= in /proc/mounts when a
    // mount names them; it takes the first for the last recorded block (a
    // write-once image need not end at its table then) and looks at the
    // second first.
    const disc_mount m = parse_disc_mount(
        "/dev/sr0 /media/cdrom0 iso9660 ro 0 0\n"
        "/dev/loop3 /media/cd\\040rom udf ro,relatime,session=400,lastblock=1299,anchor=700,iocharset=utf8 0 0\n",
        "/media/cd rom");
    EXPECT_EQ(m.fstype, "udf");
    EXPECT_EQ(m.session, 400);
    EXPECT_EQ(m.lastblock, 1299);
    EXPECT_EQ(m.anchor, 700);
    EXPECT_EQ(parse_disc_mount("/dev/loop3 /m udf ro 0 0\n", "/m").lastblock, -1);

    auto open_with = [this](udf_fixture& f, uint32_t last_block, uint32_t anchor) {
        f.save(image());
        fd_owner file{open(image().c_str(), O_RDONLY)};
        iso_reader reader(file.fd);
        udf_volume volume(reader);
        const int r = volume.open(file.fd, 0, last_block, anchor);
        return r == 0 ? std::string() : std::string(volume.why());
    };
    udf_fixture uncut = vat_volume([](udf_fixture& f) { f.vat(1299, {50, 51, 52}); });
    EXPECT_EQ(open_with(uncut, 0, 0), "no virtual allocation table at the last recorded block (1399)");
    EXPECT_EQ(open_with(uncut, 1299, 0), "");
    EXPECT_EQ(open_with(uncut, 1301, 0), "");  // three blocks before it are looked at too

    udf_fixture elsewhere;
    elsewhere.anchor(700, 32);
    elsewhere.partition(32, 0, 300, 1000);
    elsewhere.logical_volume(33, {0, 0}, {udf_fixture::type1_map(0)});
    elsewhere.terminator(34);
    elsewhere.fileset(0, {1, 0});
    elsewhere.directory(1, udf_fixture::parent({1, 0}));
    EXPECT_EQ(open_with(elsewhere, 0, 0), "no anchor volume descriptor");
    EXPECT_EQ(open_with(elsewhere, 0, 700), "");
}

TEST_F(UdfPartitions, TheFirstAnchorFoundDecides)
{
    // An anchor at 256 whose sequences cannot be read ends the search at this
    // block size, as in the driver, though the last block holds a good one.
    udf_fixture f;
    f.anchor(256, 40);
    f.anchor(LAST, 32);
    f.partition(32, 0, 300, 1000);
    f.logical_volume(33, {0, 0}, {udf_fixture::type1_map(0)});
    f.terminator(34);
    f.fileset(0, {1, 0});
    f.directory(1, udf_fixture::parent({1, 0}));
    std::string err;
    EXPECT_EQ(probe(f, &err), 1);
    EXPECT_EQ(err, "Error:  cannot read the UDF tree of " + image() + ": bad descriptor tag at block 40\n");
}

}  // namespace
