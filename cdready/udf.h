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

// The bytes one allocation descriptor of a kind takes: short (0) 8, long (1)
// 16; 0 for every other kind, which no reader here takes (2, extended, and
// 4 to 7, which ECMA-167 reserves). why() of the reader then says so.
uint32_t udf_descriptor_size(int kind);
std::string udf_descriptor_refusal(int kind);

class udf_volume {
public:
    explicit udf_volume(iso_reader& reader) : reader_(reader) {}

    // Finds the anchor, the volume descriptor sequence, the partitions, the
    // file set and the root directory's entry, as the udf driver does on a
    // read-only mount: 0, or 1 with the reason in why(). session_start: the
    // first block of the session that the driver read (udf_session_start);
    // the anchor is looked for 256 and 512 blocks after it. last_block and
    // anchor: the mount's lastblock= and anchor= (0: not given), which the
    // driver takes for the last recorded block and looks at first.
    int open(int fd, uint32_t session_start = 0, uint32_t last_block = 0, uint32_t anchor = 0);
    // The medium block behind a partition's logical block plus `offset`
    // blocks; false, with the reason in why(), when no partition that can be
    // read holds it. As in the driver, the offset is added after the
    // translation: a virtual block is looked up in the allocation table and
    // the blocks after it follow it on the medium.
    bool map(udf_lb_addr a, uint32_t offset, uint64_t* block);
    bool map(udf_lb_addr a, uint64_t* block) { return map(a, 0, block); }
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
    struct sparing_entry {
        uint32_t original;  // first block of a packet, in the partition
        uint32_t mapped;    // where it was moved, on the medium
    };
    // The virtual allocation table (UDF 2.2.11): the entry of virtual block
    // n is the n-th 32-bit word after the header.
    struct vat_table {
        uint16_t partition = 0;       // the reference of the map its entry lies in
        uint32_t header = 0;          // bytes before the first word (0 in the UDF 1.50 form)
        uint32_t entries = 0;
        uint64_t size = 0;            // the table's information length
        bool in_entry = false;        // the words in the entry's own block
        std::vector<unsigned char> entry;  // that block
        std::vector<udf_extent> extents;   // else where the table's bytes lie
        std::string refusal;               // why those bytes cannot be read
    };
    struct partition_map {
        enum { physical, sparable, virtual_table, metadata, unreadable } kind = unreadable;
        uint16_t number = 0;
        std::string why;    // why an unreadable map cannot be read
        bool described = false;  // a partition descriptor gave start and length
        uint32_t start = 0;
        uint32_t length = 0;
        uint16_t physical_ref = 0;  // virtual and metadata maps: the map their blocks lie in
        bool vat15 = false;
        uint16_t packet = 0;        // sparable maps
        std::vector<sparing_entry> sparing;
        uint32_t file = 0;  // metadata file and its mirror, in the physical partition
        uint32_t mirror = 0;
        std::vector<metadata_extent> extents;
    };

    int find_anchor(uint32_t session, uint64_t last, uint32_t anchor);
    int load_anchor(uint64_t block);
    int load_sequence(uint32_t length, uint32_t location);
    int load_logical_volume();
    int load_sparable(partition_map& m, const unsigned char* map);
    int load_vat(partition_map& m);
    bool read_vat_entry(uint32_t block, uint16_t ref);
    bool vat_word(uint32_t n, uint32_t* word);
    bool file_block(const std::vector<udf_extent>& extents, uint64_t n, uint64_t* block);
    int read_extents(const unsigned char* entry, const udf_entry& e, uint16_t ref, size_t limit,
                     std::vector<udf_extent>* out);
    void load_metadata(partition_map& m);
    int load_metadata_file(partition_map& m, uint32_t location);

    iso_reader& reader_;
    uint32_t bs_ = 0;
    uint32_t session_ = 0;
    uint64_t blocks_ = 0;
    uint64_t last_ = 0;  // the last recorded block, as the driver takes it
    udf_lb_addr root_{};
    std::string why_;
    std::map<uint16_t, partition> partitions_;
    std::vector<unsigned char> lvd_;
    uint32_t lvd_sequence_ = 0;
    std::vector<partition_map> maps_;
    vat_table vat_;
    int depth_ = 0;  // of map(): a virtual or metadata block goes through one more map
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
