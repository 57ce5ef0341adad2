// cdready: the UDF side of a disc (ECMA-167 read with the OSTA UDF rules):
// where its tree starts, how partition blocks map to the medium, and where
// an entry's data lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class iso_reader;

// Descriptor tag identifiers (ECMA-167 3/7.2.1 and 4/7.2.1).
enum : int {
    TAG_AVDP = 2,
    TAG_VDP = 3,
    TAG_PD = 5,
    TAG_LVD = 6,
    TAG_TD = 8,
    TAG_FSD = 256,
    TAG_FID = 257,
    TAG_AED = 258,
    TAG_FE = 261,
    TAG_EFE = 266,
};

// File characteristics of a file identifier (ECMA-167 4/14.4.3).
enum : unsigned {
    FID_HIDDEN = 0x01,
    FID_DIRECTORY = 0x02,
    FID_DELETED = 0x04,
    FID_PARENT = 0x08,
};

inline uint16_t le16(const unsigned char* p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

inline uint64_t le64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// CRC-ITU-T, polynomial 0x1021 from 0 (ECMA-167 1/7.2.6), as the descriptor CRC.
uint16_t crc_itu_t(const unsigned char* p, size_t n);

// A logical block of a partition, by its partition reference number.
struct udf_lb_addr {
    uint32_t block;
    uint16_t partition;
};

// One extent of an entry's data. Kinds: 0 recorded; 1 and 2 not recorded
// (reads as zeros).
struct udf_extent {
    int kind;
    uint32_t length;
    udf_lb_addr start;
};

// What the walk uses of a File Entry or Extended File Entry.
struct udf_entry {
    int file_type;         // ICB tag (4/14.6.6): 4 directory, 250 and 251 the metadata files
    int ad_kind;           // 0 short, 1 long, 2 extended descriptors, 3 data in the entry itself
    uint64_t info_length;
    uint32_t ad_offset;    // allocation descriptors (or the data) within the entry's block
    uint32_t ad_length;
};

// Reads the fields above from an entry's block; false when they do not fit.
bool parse_udf_entry(const unsigned char* block, int tag, uint32_t block_size, udf_entry* e);

class udf_volume {
public:
    explicit udf_volume(iso_reader& reader) : reader_(reader) {}

    // Finds the anchor, the volume descriptor sequence, the partitions, the
    // file set and the root directory's entry: 0, or 1 with the reason in why().
    // session_start: the first block of the session that the udf driver
    // read (udf_session_start), where its anchor search begins.
    int open(int fd, uint32_t session_start = 0);
    // The medium block behind a partition's logical block; false, with the
    // reason in why(), when no partition that can be read holds it.
    bool map(udf_lb_addr a, uint64_t* block);
    // Reads one block and checks its tag as the udf driver does before it
    // trusts a descriptor: checksum, version 2 or 3, CRC, recorded location.
    // Returns the tag identifier, or -1.
    int read_tagged(uint64_t block, uint32_t location, unsigned char* buf);

    uint32_t block_size() const { return bs_; }
    uint32_t session_start() const { return session_; }
    uint64_t medium_blocks() const { return blocks_; }
    udf_lb_addr root() const { return root_; }
    const char* why() const { return why_.c_str(); }
    void set_why(std::string why) { why_ = std::move(why); }

private:
    struct partition {
        uint16_t number;
        uint32_t sequence;  // volume descriptor sequence number: the highest prevails
        uint32_t start;
        uint32_t length;
    };
    struct metadata_extent {
        uint32_t first;     // first block of the metadata partition it holds
        uint32_t count;
        uint32_t physical;  // where, in the physical partition
    };
    struct partition_map {
        enum { physical, metadata, unreadable } kind = unreadable;
        uint16_t number = 0;
        std::string why;    // why an unreadable map cannot be read
        uint32_t file = 0;  // metadata file and its mirror, in the physical partition
        uint32_t mirror = 0;
        std::vector<metadata_extent> extents;
    };

    int load_anchor(uint64_t block);
    int load_sequence(uint32_t length, uint32_t location);
    int load_logical_volume();
    void load_metadata(partition_map& m);
    int load_metadata_file(partition_map& m, uint16_t physical_ref, uint32_t location);
    const partition* find_partition(uint16_t number) const;

    iso_reader& reader_;
    uint32_t bs_ = 0;
    uint32_t session_ = 0;
    uint64_t blocks_ = 0;
    udf_lb_addr root_{};
    std::string why_;
    std::map<uint16_t, partition> partitions_;
    std::vector<unsigned char> lvd_;
    uint32_t lvd_sequence_ = 0;
    std::vector<partition_map> maps_;
};

enum : int { UDF_CLAIMED = -2 };

// Walks an entry's allocation descriptors (4/14.14), following continuation
// extents (allocation extent descriptors, 4/14.5). `claim` is asked for each
// continuation block and refuses one already used, so a chain cannot loop.
class udf_allocation {
public:
    udf_allocation(udf_volume& volume, const unsigned char* area, uint32_t length, int kind, uint16_t partition)
        : volume_(volume), area_(area), length_(length), kind_(kind), partition_(partition)
    {
    }
    // 1 with the next extent in *e, 0 at the end, -1 on a failure (why()
    // says), UDF_CLAIMED when claim refused a continuation block.
    int next(udf_extent* e, const std::function<bool(uint64_t)>& claim);

private:
    udf_volume& volume_;
    const unsigned char* area_;
    uint32_t length_;
    uint32_t pos_ = 0;
    int kind_;
    uint16_t partition_;
    std::vector<unsigned char> continuation_;
};

// Walks the tree from the root, testing every file against the mounted tree
// as the ISO 9660 walk does; returns the same result bits.
int walk_udf_tree(udf_volume& volume, iso_reader& reader, const char* mount_root);
