// cdready: finds the UDF tree of a disc (anchor, volume descriptor sequence,
// partitions, file set, root).
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <linux/fs.h>
#include <memory>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "cdready.h"
#include "reader.h"
#include "udf.h"

namespace {

// The udf driver follows at most this many volume descriptor pointers.
constexpr unsigned MAX_SEQUENCE_POINTERS = 64;
// Real metadata files have a handful of extents; a crafted one must not
// make the map of the metadata partition grow without end.
constexpr size_t MAX_METADATA_EXTENTS = 65536;

std::string printable(const unsigned char* p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n && p[i]; ++i)
        s += (p[i] >= 0x20 && p[i] <= 0x7E) ? (char)p[i] : '?';
    return s;
}

}  // namespace

uint16_t crc_itu_t(const unsigned char* p, size_t n)
{
    static const auto table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = (uint16_t)(i << 8);
            for (int k = 0; k < 8; ++k)
                c = (uint16_t)((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
            t[i] = c;
        }
        return t;
    }();
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i)
        crc = (uint16_t)(crc << 8 ^ table[(crc >> 8 ^ p[i]) & 0xFF]);
    return crc;
}

bool parse_udf_entry(const unsigned char* b, int tag, uint32_t block_size, udf_entry* e)
{
    // File Entry (4/14.9) and Extended File Entry (4/14.17) differ only in
    // where the lengths and descriptors sit.
    const uint32_t lengths = tag == TAG_EFE ? 208 : 168;
    const uint32_t area = tag == TAG_EFE ? 216 : 176;
    const uint64_t ea = le32(b + lengths);
    const uint64_t ad = le32(b + lengths + 4);
    if (area + ea + ad > block_size)
        return false;
    e->file_type = b[27];
    e->ad_kind = le16(b + 34) & 7;
    e->info_length = le64(b + 56);
    e->ad_offset = (uint32_t)(area + ea);
    e->ad_length = (uint32_t)ad;
    return true;
}

int udf_volume::read_tagged(uint64_t block, uint32_t location, unsigned char* buf)
{
    if (block >= blocks_ || reader_.seek_set((off_t)(block * bs_)) < 0 ||
        reader_.read(buf, bs_) != (ssize_t)bs_) {
        why_ = "cannot read block " + std::to_string(block);
        return -1;
    }
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i)
        sum += i == 4 ? 0 : buf[i];
    const unsigned version = le16(buf + 2);
    const unsigned crc_length = le16(buf + 10);
    if ((sum & 0xFF) != buf[4] || (version != 2 && version != 3) || le32(buf + 12) != location ||
        (16 + crc_length <= bs_ && crc_itu_t(buf + 16, crc_length) != le16(buf + 8))) {
        why_ = "bad descriptor tag at block " + std::to_string(block);
        return -1;
    }
    return le16(buf);
}

const udf_volume::partition* udf_volume::find_partition(uint16_t number) const
{
    const auto it = partitions_.find(number);
    return it == partitions_.end() ? nullptr : &it->second;
}

bool udf_volume::map(udf_lb_addr a, uint64_t* block)
{
    if (a.partition >= maps_.size()) {
        why_ = "no partition map " + std::to_string(a.partition);
        return false;
    }
    const partition_map& m = maps_[a.partition];
    if (m.kind == partition_map::unreadable) {
        why_ = m.why;
        return false;
    }
    const partition* p = find_partition(m.number);
    if (!p) {
        why_ = "no descriptor for partition " + std::to_string(m.number);
        return false;
    }
    if (m.kind == partition_map::physical) {
        *block = (uint64_t)p->start + a.block;
        return true;
    }
    // The metadata partition (UDF 2.2.10): its blocks are those of the
    // metadata file, in the order of that file's extents.
    auto it = std::upper_bound(m.extents.begin(), m.extents.end(), a.block,
                               [](uint32_t b, const metadata_extent& x) { return b < x.first; });
    if (it == m.extents.begin() || a.block - std::prev(it)->first >= std::prev(it)->count) {
        why_ = "block " + std::to_string(a.block) + " is outside the metadata file";
        return false;
    }
    --it;
    *block = (uint64_t)p->start + it->physical + (a.block - it->first);
    return true;
}

int udf_allocation::next(udf_extent* e, const std::function<bool(uint64_t)>& claim)
{
    const uint32_t size = kind_ == 0 ? 8 : 16;
    for (;;) {
        if ((uint64_t)pos_ + size > length_)
            return 0;
        const unsigned char* ad = area_ + pos_;
        pos_ += size;
        const uint32_t word = le32(ad);
        const uint32_t length = word & 0x3FFFFFFF;
        // Short descriptors stay in the partition of the entry (4/14.14.1).
        const udf_lb_addr at{le32(ad + 4), kind_ == 0 ? partition_ : le16(ad + 8)};
        if (length == 0)
            return 0;  // a zero length ends the descriptors (4/12.1)
        if (word >> 30 != 3) {
            *e = {(int)(word >> 30), length, at};
            return 1;
        }
        const uint32_t bs = volume_.block_size();
        uint64_t block;
        if (!volume_.map(at, &block))
            return -1;
        if (!claim(block))
            return UDF_CLAIMED;
        continuation_.resize(bs);
        if (volume_.read_tagged(block, at.block, continuation_.data()) != TAG_AED)
            return -1;
        area_ = continuation_.data() + 24;
        length_ = std::min<uint32_t>(le32(continuation_.data() + 20), bs - 24);
        pos_ = 0;
    }
}

int udf_volume::open(int fd, uint32_t session_start)
{
    session_ = session_start;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why_ = "cannot get its status";
        return 1;
    }
    uint64_t bytes = (uint64_t)st.st_size;
    uint32_t first = 512;
    if (S_ISBLK(st.st_mode)) {
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            bytes = 0;
        int sector = 0;
        if (ioctl(fd, BLKSSZGET, &sector) == 0 && sector >= 512 && sector <= 4096)
            first = (uint32_t)sector;
    }
    // As the driver: the device's sector size first, then doubled up to 4096.
    std::string first_failure;
    for (uint32_t bs = first; bs <= 4096; bs <<= 1) {
        bs_ = bs;
        blocks_ = bytes / bs;
        if (blocks_ <= 256)
            continue;
        // The anchor sits at block 256, at the last block or 256 before it
        // (ECMA-167 3/8.4.2.1), or at 512 on a disc left open.
        const uint64_t last = blocks_ - 1;
        std::vector<uint64_t> spots = {256, last};
        if (last >= 512)
            spots.push_back(last - 256);
        spots.push_back(512);
        for (size_t i = 0; i < spots.size(); ++i) {
            if (spots[i] >= blocks_ || std::find(spots.begin(), spots.begin() + i, spots[i]) != spots.begin() + i)
                continue;
            if (load_anchor(spots[i]) == 0)
                return 0;
            if (first_failure.empty() && !why_.empty())
                first_failure = why_;
        }
    }
    why_ = first_failure.empty() ? "no anchor volume descriptor" : first_failure;
    return 1;
}

int udf_volume::load_anchor(uint64_t block)
{
    std::vector<unsigned char> b(bs_);
    if (read_tagged(block, (uint32_t)block, b.data()) != TAG_AVDP) {
        why_.clear();  // no anchor here is no reason yet
        return 1;
    }
    // The main sequence, else its reserve copy (3/10.2).
    if (load_sequence(le32(b.data() + 16), le32(b.data() + 20)) == 0)
        return 0;
    const std::string main_failure = why_;
    if (load_sequence(le32(b.data() + 24), le32(b.data() + 28)) == 0)
        return 0;
    why_ = main_failure;
    return 1;
}

int udf_volume::load_sequence(uint32_t length, uint32_t location)
{
    partitions_.clear();
    lvd_.clear();
    std::vector<unsigned char> b(bs_);
    uint64_t block = location;
    uint64_t end = (uint64_t)location + length / bs_;
    // The stretches of the sequence read so far: a pointer back into one of
    // them would read the same descriptors again, for ever.
    std::vector<std::pair<uint64_t, uint64_t>> read;
    uint64_t stretch = block;
    while (block < end) {
        const int tag = read_tagged(block, (uint32_t)block, b.data());
        if (tag < 0)
            return 1;
        if (tag == TAG_TD)
            break;
        if (tag == TAG_VDP) {
            read.emplace_back(stretch, block + 1);
            if (read.size() > MAX_SEQUENCE_POINTERS) {
                why_ = "too many volume descriptor pointers";
                return 1;
            }
            stretch = block = le32(b.data() + 24);
            end = block + le32(b.data() + 20) / bs_;
            for (const auto& r : read) {
                if (block < r.second && r.first < end) {
                    why_ = "its volume descriptor pointers loop";
                    return 1;
                }
            }
            continue;
        }
        const uint32_t sequence = le32(b.data() + 16);
        if (tag == TAG_PD) {
            const partition p{le16(b.data() + 22), sequence, le32(b.data() + 188), le32(b.data() + 192)};
            const auto it = partitions_.find(p.number);
            if (it == partitions_.end() || p.sequence >= it->second.sequence)
                partitions_[p.number] = p;
        } else if (tag == TAG_LVD && (lvd_.empty() || sequence >= lvd_sequence_)) {
            lvd_ = b;
            lvd_sequence_ = sequence;
        }
        ++block;
    }
    if (lvd_.empty()) {
        why_ = "no logical volume descriptor";
        return 1;
    }
    return load_logical_volume();
}

int udf_volume::load_logical_volume()
{
    const unsigned char* l = lvd_.data();
    if (le32(l + 212) != bs_) {
        why_ = "logical block size " + std::to_string(le32(l + 212)) + " is not " + std::to_string(bs_);
        return 1;
    }
    const uint32_t table = le32(l + 264);
    const uint32_t count = le32(l + 268);
    if (table > bs_ - 440) {
        why_ = "partition maps run past their descriptor";
        return 1;
    }
    maps_.clear();
    const uint32_t end = 440 + table;
    uint32_t p = 440;
    for (uint32_t i = 0; i < count; ++i) {
        if (p + 2 > end || l[p + 1] < 2 || p + l[p + 1] > end) {
            why_ = "bad partition map table";
            return 1;
        }
        const unsigned type = l[p];
        const unsigned length = l[p + 1];
        partition_map m;
        m.kind = partition_map::unreadable;
        m.why = "partition map of type " + std::to_string(type) + " is not read by cdready";
        if (type == 1 && length >= 6) {
            m.kind = partition_map::physical;
            m.number = le16(l + p + 4);
        } else if (type == 2 && length >= 64) {
            // UDF 2.2.8 to 2.2.10: the identifier says which kind. Virtual
            // (VAT) and sparable partitions are not read here.
            m.number = le16(l + p + 38);
            m.why = "partition map \"" + printable(l + p + 5, 23) + "\" is not read by cdready";
            if (memcmp(l + p + 5, "*UDF Metadata Partition", 23) == 0) {
                m.kind = partition_map::metadata;
                m.file = le32(l + p + 40);
                m.mirror = le32(l + p + 44);
            }
        }
        maps_.push_back(std::move(m));
        p += length;
    }
    for (partition_map& m : maps_)
        if (m.kind == partition_map::metadata)
            load_metadata(m);

    // The file set descriptor, then the root directory's entry (UDF 2.2.4.4, 2.3.2).
    std::vector<unsigned char> b(bs_);
    const udf_lb_addr fileset{le32(l + 252), le16(l + 256)};
    uint64_t block;
    if (!map(fileset, &block))
        return 1;
    if (read_tagged(block, fileset.block, b.data()) != TAG_FSD) {
        why_ = "no file set descriptor";
        return 1;
    }
    root_ = {le32(b.data() + 404), le16(b.data() + 408)};
    if (!map(root_, &block))
        return 1;
    const int tag = read_tagged(block, root_.block, b.data());
    udf_entry e;
    if ((tag != TAG_FE && tag != TAG_EFE) || !parse_udf_entry(b.data(), tag, bs_, &e) || e.file_type != 4) {
        why_ = "the root directory's entry cannot be read";
        return 1;
    }
    return 0;
}

void udf_volume::load_metadata(partition_map& m)
{
    // The metadata file's short descriptors point into the physical
    // partition of the same number, through that partition's own map.
    uint16_t physical_ref = 0;
    while (physical_ref < maps_.size() &&
           !(maps_[physical_ref].kind == partition_map::physical && maps_[physical_ref].number == m.number))
        ++physical_ref;
    // The metadata file, else its mirror (UDF 2.2.13).
    if (physical_ref < maps_.size() &&
        (load_metadata_file(m, physical_ref, m.file) == 0 || load_metadata_file(m, physical_ref, m.mirror) == 0))
        return;
    m.kind = partition_map::unreadable;
    m.why = "the metadata partition's file cannot be read";
}

int udf_volume::load_metadata_file(partition_map& m, uint16_t physical_ref, uint32_t location)
{
    std::vector<unsigned char> b(bs_);
    uint64_t block;
    if (!map({location, physical_ref}, &block))
        return 1;
    const int tag = read_tagged(block, location, b.data());
    udf_entry e;
    if ((tag != TAG_FE && tag != TAG_EFE) || !parse_udf_entry(b.data(), tag, bs_, &e) ||
        (e.file_type != 250 && e.file_type != 251) || (e.ad_kind != 0 && e.ad_kind != 1))
        return 1;
    std::set<uint64_t> continuations;
    const auto claim = [&](uint64_t c) { return continuations.insert(c).second; };
    udf_allocation ads(*this, b.data() + e.ad_offset, e.ad_length, e.ad_kind, physical_ref);
    m.extents.clear();
    uint64_t first = 0;
    udf_extent x;
    int r;
    size_t seen = 0;
    while ((r = ads.next(&x, claim)) == 1) {
        if (++seen > MAX_METADATA_EXTENTS)
            return 1;
        const uint64_t count = (x.length + bs_ - 1) / bs_;
        if (first + count > UINT32_MAX)
            break;  // the partition's block numbers end there
        if (x.kind == 0 && x.start.partition == physical_ref)
            m.extents.push_back({(uint32_t)first, (uint32_t)count, x.start.block});
        first += count;
    }
    return r < 0 ? 1 : 0;
}
