// cdready: finds the UDF tree of a disc (anchor, volume descriptor sequence,
// partitions, file set, root).
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <linux/cdrom.h>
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
// The same bound for the virtual allocation table's extents.
constexpr size_t MAX_VAT_EXTENTS = 65536;
// File types the driver takes for an entry (ECMA-167 4/14.6.6, UDF 2.3.5.2):
// a virtual allocation table is whatever such entry the last block holds.
bool known_file_type(int t)
{
    switch (t) {
    case 0: case 4: case 5: case 9: case 10: case 12: case 248: case 249: case 250: case 251: case 252:
        return true;
    default:
        return false;
    }
}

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

uint32_t udf_descriptor_size(int kind)
{
    return kind == 0 ? 8 : kind == 1 ? 16 : 0;
}

std::string udf_descriptor_refusal(int kind)
{
    if (kind == 2)
        return "extended allocation descriptors are not read by cdready";
    return "allocation descriptors of kind " + std::to_string(kind) + " are not read by cdready";
}

bool udf_volume::map(udf_lb_addr a, uint32_t offset, uint64_t* block)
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
    if (!m.described) {
        why_ = "no descriptor for partition " + std::to_string(m.number);
        return false;
    }
    // Block numbers are 32-bit on the disc and in the driver: a sum past
    // that wraps there as here.
    const uint32_t b = a.block + offset;
    switch (m.kind) {
    case partition_map::physical:
        *block = (uint64_t)m.start + b;
        return true;
    case partition_map::sparable:
        // UDF 2.2.12: a packet listed in the sparing table was moved; the
        // table is in order of original location, ended by the unused
        // entries (0xFFFFFFF0 and above), as the driver reads it.
        for (const sparing_entry& s : m.sparing) {
            const uint32_t packet = b & ~(uint32_t)(m.packet - 1);
            if (s.original >= 0xFFFFFFF0 || s.original > packet)
                break;
            if (s.original == packet) {
                *block = (uint64_t)s.mapped + (b & (m.packet - 1));
                return true;
            }
        }
        *block = (uint64_t)m.start + b;
        return true;
    case partition_map::virtual_table: {
        uint32_t physical;
        if (!vat_word(a.block, &physical))
            return false;
        // The table's entries lie in the physical partition, which maps
        // without a table: one level deeper at most.
        ++depth_;
        const bool ok = depth_ <= 2 && map({physical, m.physical_ref}, offset, block);
        --depth_;
        return ok;
    }
    case partition_map::metadata: {
        // The metadata partition (UDF 2.2.10): its blocks are those of the
        // metadata file, in the order of that file's extents.
        auto it = std::upper_bound(m.extents.begin(), m.extents.end(), a.block,
                                   [](uint32_t v, const metadata_extent& x) { return v < x.first; });
        if (it == m.extents.begin() || a.block - std::prev(it)->first >= std::prev(it)->count) {
            why_ = "block " + std::to_string(a.block) + " is outside the metadata file";
            return false;
        }
        --it;
        ++depth_;
        const bool ok = depth_ <= 2 && map({it->physical, m.physical_ref}, a.block - it->first + offset, block);
        --depth_;
        return ok;
    }
    default:
        why_ = m.why;
        return false;
    }
}

bool udf_volume::vat_word(uint32_t n, uint32_t* word)
{
    // As the driver: entry n of a table of N entries is looked up for n up
    // to N, the one after the last included.
    if (n > vat_.entries) {
        why_ = "block " + std::to_string(n) + " is past the end of the virtual allocation table";
        return false;
    }
    unsigned char w[4];
    if (vat_.in_entry) {
        // The driver takes the table's words from the start of the entry's
        // area after its fixed part, extended attributes or not.
        const uint64_t at = (le16(vat_.entry.data()) == TAG_EFE ? 216 : 176) + (uint64_t)vat_.header + 4 * (uint64_t)n;
        if (at + 4 > bs_) {
            why_ = "block " + std::to_string(n) + " is past the end of the virtual allocation table";
            return false;
        }
        memcpy(w, vat_.entry.data() + at, 4);
    } else {
        // The driver's arithmetic: the first block holds the words after
        // the header, each later block a block's worth.
        const uint32_t per_block = bs_ / 4;
        uint64_t file_block_no = 0;
        uint64_t index;
        const uint64_t first = vat_.header <= bs_ ? (bs_ - vat_.header) / 4 : 0;
        if (vat_.header <= bs_ && n >= first) {
            file_block_no = 1 + (n - first) / per_block;
            index = (n - first) % per_block;
        } else {
            index = vat_.header / 4 + (uint64_t)n;
        }
        uint64_t block;
        if (index >= per_block) {
            why_ = "block " + std::to_string(n) + " is past the end of the virtual allocation table";
            return false;
        }
        if (!vat_.refusal.empty()) {
            why_ = vat_.refusal;
            return false;
        }
        if (!file_block(vat_.extents, file_block_no, &block))
            return false;
        if (reader_.seek_set((off_t)(block * bs_ + index * 4)) < 0 || reader_.read(w, 4) != 4) {
            why_ = "cannot read block " + std::to_string(block);
            return false;
        }
    }
    *word = le32(w);
    if (*word == 0xFFFFFFFF) {
        why_ = "block " + std::to_string(n) + " of the virtual partition is not recorded";
        return false;
    }
    return true;
}

bool udf_volume::file_block(const std::vector<udf_extent>& extents, uint64_t n, uint64_t* block)
{
    // Extents are counted in bytes, as the driver counts them: one whose
    // length is not a whole number of blocks moves the ones after it.
    const uint64_t at = n * bs_;
    uint64_t start = 0;
    for (const udf_extent& x : extents) {
        if (at < start + x.length) {
            if (x.kind != 0) {
                why_ = "block " + std::to_string(n) + " of the virtual allocation table is not recorded";
                return false;
            }
            return map(x.start, (uint32_t)((at - start) / bs_), block);
        }
        start += x.length;
    }
    why_ = "block " + std::to_string(n) + " of the virtual allocation table is not recorded";
    return false;
}

int udf_allocation::next(udf_extent* e, const std::function<bool(uint64_t)>& claim)
{
    const uint32_t size = udf_descriptor_size(kind_);
    if (size == 0) {
        volume_.set_why(udf_descriptor_refusal(kind_));
        return -1;
    }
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

int udf_volume::read_extents(const unsigned char* entry, const udf_entry& e, uint16_t ref, size_t limit,
                             std::vector<udf_extent>* out)
{
    std::set<uint64_t> continuations;
    const auto claim = [&](uint64_t c) { return continuations.insert(c).second; };
    udf_allocation ads(*this, entry + e.ad_offset, e.ad_length, e.ad_kind, ref);
    out->clear();
    udf_extent x;
    int r;
    while ((r = ads.next(&x, claim)) == 1) {
        if (out->size() >= limit) {
            why_ = "too many extents";
            return 1;
        }
        out->push_back(x);
    }
    if (r == UDF_CLAIMED)
        why_ = "its continuation extents loop";
    return r == 0 ? 0 : 1;
}

int udf_volume::open(int fd, uint32_t session_start, uint32_t last_block, uint32_t anchor)
{
    session_ = session_start;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why_ = "cannot get its status";
        return 1;
    }
    uint64_t bytes = (uint64_t)st.st_size;
    uint32_t first = 512;
    long last_written = 0;
    if (S_ISBLK(st.st_mode)) {
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            bytes = 0;
        int sector = 0;
        if (ioctl(fd, BLKSSZGET, &sector) == 0 && sector >= 512 && sector <= 4096)
            first = (uint32_t)sector;
        // On an optical drive the driver takes the last block from the
        // drive (the track's last written block), not from the medium's
        // size; a virtual allocation table is found there.
        if (ioctl(fd, CDROM_LAST_WRITTEN, &last_written) != 0 || last_written < 0)
            last_written = 0;
    }
    // As the driver: the device's sector size first, then doubled up to 4096.
    std::string first_failure;
    for (uint32_t bs = first; bs <= 4096; bs <<= 1) {
        bs_ = bs;
        blocks_ = bytes / bs;
        if (blocks_ <= 256)
            continue;
        last_ = last_block ? last_block : (last_written > 0 ? (uint64_t)last_written : blocks_) - 1;
        const int r = find_anchor(session_, last_, anchor);
        if (r == 0)
            return 0;
        if (r == 1 && first_failure.empty())
            first_failure = why_;
    }
    why_ = first_failure.empty() ? "no anchor volume descriptor" : first_failure;
    return 1;
}

int udf_volume::find_anchor(uint32_t session, uint64_t last, uint32_t anchor)
{
    // The driver's order (ECMA-167 3/8.4.2.1 and the places drives misreport
    // the last block): 256 blocks into the session; the last block, one
    // before, one after, two, 150 and 152 before, each also 256 blocks
    // earlier; 512 blocks into the session, where an open disc has it. The
    // first anchor found decides for this block size.
    std::vector<uint64_t> spots;
    if (anchor)
        spots.push_back(anchor);  // the mount's anchor= comes first
    spots.push_back((uint64_t)session + 256);
    std::vector<uint64_t> lasts = {last};
    if (last >= 1)
        lasts.push_back(last - 1);
    lasts.push_back(last + 1);
    for (uint64_t back : {2, 150, 152})
        if (last >= back)
            lasts.push_back(last - back);
    for (uint64_t l : lasts) {
        if (l >= blocks_)
            continue;
        spots.push_back(l);
        if (l >= 256)
            spots.push_back(l - 256);
    }
    spots.push_back((uint64_t)session + 512);
    std::vector<unsigned char> b(bs_);
    std::set<uint64_t> tried;
    for (uint64_t spot : spots) {
        if (spot > UINT32_MAX || !tried.insert(spot).second)
            continue;
        if (read_tagged(spot, (uint32_t)spot, b.data()) == TAG_AVDP)
            return load_anchor(spot);
    }
    why_.clear();  // no anchor here is no reason yet
    return 2;
}

int udf_volume::load_anchor(uint64_t block)
{
    std::vector<unsigned char> b(bs_);
    if (read_tagged(block, (uint32_t)block, b.data()) != TAG_AVDP)
        return 1;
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
    vat_ = vat_table{};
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
            // UDF 2.2.8 to 2.2.10: the identifier says which kind.
            m.number = le16(l + p + 38);
            m.why = "partition map \"" + printable(l + p + 5, 23) + "\" is not read by cdready";
            if (memcmp(l + p + 5, "*UDF Metadata Partition", 23) == 0) {
                m.kind = partition_map::metadata;
                m.file = le32(l + p + 40);
                m.mirror = le32(l + p + 44);
            } else if (memcmp(l + p + 5, "*UDF Virtual Partition", 22) == 0) {
                // The revision in the identifier's suffix picks the table's
                // form: before 2.00 the words come first, a trailer after.
                m.kind = partition_map::virtual_table;
                m.vat15 = le16(l + p + 28) < 0x0200;
            } else if (memcmp(l + p + 5, "*UDF Sparable Partition", 23) == 0) {
                m.kind = partition_map::sparable;
                if (load_sparable(m, l + p) != 0)
                    return 1;
            }
        }
        maps_.push_back(std::move(m));
        p += length;
    }

    // As the driver: each partition descriptor gives its start and length to
    // the first physical or sparable map of its number, then to the first
    // virtual or metadata map of that number, whose blocks lie in the first.
    for (const auto& [number, pd] : partitions_) {
        size_t physical = 0;
        while (physical < maps_.size() &&
               !(maps_[physical].number == number && (maps_[physical].kind == partition_map::physical ||
                                                      maps_[physical].kind == partition_map::sparable)))
            ++physical;
        if (physical == maps_.size())
            continue;
        maps_[physical].described = true;
        maps_[physical].start = pd.start;
        maps_[physical].length = pd.length;
        for (partition_map& m : maps_) {
            if (m.number != number ||
                (m.kind != partition_map::virtual_table && m.kind != partition_map::metadata))
                continue;
            m.described = true;
            m.start = pd.start;
            m.length = pd.length;
            m.physical_ref = (uint16_t)physical;
            if (m.kind == partition_map::metadata)
                load_metadata(m);
            else if (load_vat(m) != 0)
                return 1;
            break;
        }
    }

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

int udf_volume::load_sparable(partition_map& m, const unsigned char* map)
{
    // UDF 2.2.9: packet length, up to four copies of the sparing table, each
    // at a medium block. The driver refuses the volume for a packet length
    // that is no power of two, more than four copies or a table larger than
    // a block; it takes the first copy that reads as a sparing table.
    m.packet = le16(map + 40);
    if (m.packet == 0 || (m.packet & (m.packet - 1)) != 0) {
        why_ = "sparable partition's packet length " + std::to_string(m.packet) + " is not a power of two";
        return 1;
    }
    const unsigned copies = map[42];
    if (copies > 4) {
        why_ = "sparable partition has " + std::to_string(copies) + " sparing tables, more than 4";
        return 1;
    }
    if (le32(map + 44) > bs_) {
        why_ = "sparing table of " + std::to_string(le32(map + 44)) + " bytes is larger than a block";
        return 1;
    }
    std::vector<unsigned char> b(bs_);
    for (unsigned i = 0; i < copies; ++i) {
        const uint32_t at = le32(map + 48 + 4 * i);
        // The table's tag identifier is 0 (UDF 2.2.12); a table whose
        // entries run past its block is passed over, as Debian's kernel
        // passes it over (measured: a copy of 250 entries is not used).
        if (read_tagged(at, at, b.data()) != 0 || memcmp(b.data() + 17, "*UDF Sparing Table", 18) != 0 ||
            56 + 8 * (uint32_t)le16(b.data() + 48) > bs_)
            continue;
        for (uint32_t k = 0; k < le16(b.data() + 48); ++k)
            m.sparing.push_back({le32(b.data() + 56 + 8 * k), le32(b.data() + 60 + 8 * k)});
        break;
    }
    return 0;
}

bool udf_volume::read_vat_entry(uint32_t at, uint16_t ref)
{
    std::vector<unsigned char> b(bs_);
    uint64_t block;
    udf_entry e;
    if (!map({at, ref}, &block))
        return false;
    const int tag = read_tagged(block, at, b.data());
    if ((tag != TAG_FE && tag != TAG_EFE) || !parse_udf_entry(b.data(), tag, bs_, &e) ||
        !known_file_type(e.file_type))
        return false;
    const unsigned strategy = le16(b.data() + 20);
    if (strategy != 4 && strategy != 4096)
        return false;
    // Data held in the entry fills the descriptors' length exactly.
    if (e.ad_kind == 3 && e.ad_length != e.info_length)
        return false;
    vat_ = vat_table{};
    vat_.partition = ref;
    vat_.size = e.info_length;
    if (e.ad_kind == 3) {
        vat_.in_entry = true;
        vat_.entry = std::move(b);
    } else if (udf_descriptor_size(e.ad_kind) == 0) {
        vat_.refusal = udf_descriptor_refusal(e.ad_kind);
    } else if (read_extents(b.data(), e, ref, MAX_VAT_EXTENTS, &vat_.extents) != 0) {
        vat_.refusal = "the virtual allocation table's extents cannot be read: " + why_;
    }
    return true;
}

int udf_volume::load_vat(partition_map& m)
{
    // UDF 2.2.11: the table's entry is the last block written. As the
    // driver: the last block and three before it, then, if that was not the
    // medium's end, the medium's last block and three before it.
    auto find = [&](uint64_t from) {
        for (uint64_t b = from; b + 3 >= from && b >= m.start; --b) {
            if (b - m.start <= UINT32_MAX && read_vat_entry((uint32_t)(b - m.start), m.physical_ref))
                return true;
            if (b == 0)
                break;
        }
        return false;
    };
    if (!find(last_) && (last_ == blocks_ - 1 || !find(blocks_ - 1))) {
        why_ = "no virtual allocation table at the last recorded block (" + std::to_string(last_) + ")";
        return 1;
    }
    // The driver takes the size as signed: one past 2^63 is too short.
    const int64_t size = (int64_t)vat_.size;
    if (m.vat15) {
        // Entries, then a 36-byte trailer (an identifier and the previous table's place).
        if (size < 36) {
            why_ = "the virtual allocation table is too short";
            return 1;
        }
        vat_.header = 0;
        vat_.entries = (uint32_t)((size - 36) >> 2);
        return 0;
    }
    // The 2.00 form: a header whose first two bytes give its length, read
    // where the driver reads them (from the entry's area after its fixed
    // part, or from the table's first block).
    unsigned char h[2];
    if (vat_.in_entry) {
        memcpy(h, vat_.entry.data() + (le16(vat_.entry.data()) == TAG_EFE ? 216 : 176), 2);
    } else {
        uint64_t block;
        if (!vat_.refusal.empty()) {
            why_ = vat_.refusal;
            return 1;
        }
        if (!file_block(vat_.extents, 0, &block))
            return 1;
        if (reader_.seek_set((off_t)(block * bs_)) < 0 || reader_.read(h, 2) != 2) {
            why_ = "cannot read block " + std::to_string(block);
            return 1;
        }
    }
    vat_.header = le16(h);
    if ((int64_t)vat_.header > size) {
        why_ = "the virtual allocation table's header is longer than the table";
        return 1;
    }
    vat_.entries = (uint32_t)((size - vat_.header) >> 2);
    return 0;
}

void udf_volume::load_metadata(partition_map& m)
{
    // The metadata file's short descriptors point into the physical
    // partition of the same number, through that partition's own map.
    // The metadata file, else its mirror (UDF 2.2.13).
    if (load_metadata_file(m, m.file) == 0 || load_metadata_file(m, m.mirror) == 0)
        return;
    m.kind = partition_map::unreadable;
    m.why = "the metadata partition's file cannot be read";
}

int udf_volume::load_metadata_file(partition_map& m, uint32_t location)
{
    std::vector<unsigned char> b(bs_);
    uint64_t block;
    if (!map({location, m.physical_ref}, &block))
        return 1;
    const int tag = read_tagged(block, location, b.data());
    udf_entry e;
    std::vector<udf_extent> extents;
    if ((tag != TAG_FE && tag != TAG_EFE) || !parse_udf_entry(b.data(), tag, bs_, &e) ||
        (e.file_type != 250 && e.file_type != 251) || udf_descriptor_size(e.ad_kind) == 0 ||
        read_extents(b.data(), e, m.physical_ref, MAX_METADATA_EXTENTS, &extents) != 0)
        return 1;
    m.extents.clear();
    uint64_t first = 0;
    for (const udf_extent& x : extents) {
        const uint64_t count = (x.length + bs_ - 1) / bs_;
        if (first + count > UINT32_MAX)
            break;  // the partition's block numbers end there
        if (x.kind == 0 && x.start.partition == m.physical_ref)
            m.extents.push_back({(uint32_t)first, (uint32_t)count, x.start.block});
        first += count;
    }
    return 0;
}
