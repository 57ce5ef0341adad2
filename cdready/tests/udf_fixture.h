// cdready tests: a builder that writes UDF structures (ECMA-167 with the
// OSTA UDF rules) into a byte buffer, tags sealed with their checksum and
// CRC, so that a test states only the layout it needs.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "udf.h"

namespace testsupport {

struct udf_fixture {
    uint32_t bs;
    uint32_t part_start;  // medium block of partition block 0
    std::vector<uint8_t> bytes;
    struct tag_spot {
        size_t offset;
        uint32_t crc_length;
    };
    std::vector<tag_spot> tags;  // sealed by save()

    explicit udf_fixture(uint32_t block_size = 2048, uint32_t partition_start = 300, uint32_t blocks = 1400)
        : bs(block_size), part_start(partition_start), bytes((size_t)blocks * block_size)
    {
    }

    uint8_t* block(uint64_t n)
    {
        const size_t need = (size_t)(n + 1) * bs;
        if (bytes.size() < need)
            bytes.resize(need);
        return bytes.data() + n * bs;
    }
    uint8_t* part_block(uint32_t n) { return block((uint64_t)part_start + n); }
    static void put16(uint8_t* p, uint32_t v)
    {
        p[0] = (uint8_t)v;
        p[1] = (uint8_t)(v >> 8);
    }
    static void put32(uint8_t* p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = (uint8_t)(v >> (8 * i));
    }
    static void put64(uint8_t* p, uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            p[i] = (uint8_t)(v >> (8 * i));
    }
    // A tag at the start of p (within bytes), sealed later over crc_length bytes.
    void tag(uint8_t* p, int id, uint32_t location, uint32_t crc_length)
    {
        put16(p, (uint32_t)id);
        put16(p + 2, 2);
        put32(p + 12, location);
        tags.push_back({(size_t)(p - bytes.data()), crc_length});
    }
    static void seal_at(uint8_t* p, uint32_t crc_length)
    {
        put16(p + 8, crc_itu_t(p + 16, crc_length));
        put16(p + 10, crc_length);
        unsigned sum = 0;
        for (int i = 0; i < 16; ++i)
            sum += i == 4 ? 0 : p[i];
        p[4] = (uint8_t)sum;
    }

    // Anchor at `at` pointing to a main sequence (and a reserve one, if given).
    void anchor(uint64_t at, uint32_t main, uint32_t reserve = 0, uint32_t length = 16)
    {
        uint8_t* a = block(at);
        tag(a, TAG_AVDP, (uint32_t)at, 512 - 16);
        put32(a + 16, length * bs);
        put32(a + 20, main);
        put32(a + 24, reserve ? length * bs : 0);
        put32(a + 28, reserve);
    }
    void partition(uint32_t at, uint16_t number, uint32_t start, uint32_t length, uint32_t sequence = 1)
    {
        uint8_t* d = block(at);
        tag(d, TAG_PD, at, 512 - 16);
        put32(d + 16, sequence);
        put16(d + 22, number);
        memcpy(d + 25, "+NSR02", 6);
        put32(d + 188, start);
        put32(d + 192, length);
    }
    static std::string type1_map(uint16_t number)
    {
        std::string m(6, '\0');
        m[0] = 1, m[1] = 6, m[4] = (char)number, m[5] = (char)(number >> 8);
        return m;
    }
    static std::string type2_map(const char* ident, uint16_t number, uint32_t file = 0, uint32_t mirror = 0)
    {
        std::string m(64, '\0');
        m[0] = 2, m[1] = 64;
        memcpy(&m[5], ident, strlen(ident));
        m[38] = (char)number, m[39] = (char)(number >> 8);
        put32((uint8_t*)&m[40], file);
        put32((uint8_t*)&m[44], mirror);
        return m;
    }
    // A virtual partition map (UDF 2.2.8); the revision in the identifier's
    // suffix chooses the table's form (below 0x0200: the UDF 1.50 form).
    static std::string virtual_map(uint16_t number, uint16_t revision = 0x0201)
    {
        std::string m = type2_map("*UDF Virtual Partition", number);
        put16((uint8_t*)&m[28], revision);
        return m;
    }
    // A sparable partition map (UDF 2.2.9): packet length, the copies of the
    // sparing table at medium blocks, the table's size in bytes.
    static std::string sparable_map(uint16_t number, uint16_t packet, const std::vector<uint32_t>& tables,
                                    uint32_t table_size = 56 + 8 * 8)
    {
        std::string m = type2_map("*UDF Sparable Partition", number);
        put16((uint8_t*)&m[28], 0x0201);
        put16((uint8_t*)&m[40], packet);
        m[42] = (char)tables.size();
        put32((uint8_t*)&m[44], table_size);
        for (size_t i = 0; i < tables.size() && i < 4; ++i)
            put32((uint8_t*)&m[48 + 4 * i], tables[i]);
        return m;
    }
    // A sparing table (UDF 2.2.12) at a medium block: the moved packets
    // (original partition block, medium block), then unused entries up to
    // `count`, as a formatter leaves the spare packets it has not used.
    void sparing_table(uint64_t at, const std::vector<std::pair<uint32_t, uint32_t>>& moved, uint16_t count = 8)
    {
        uint8_t* d = block(at);
        tag(d, 0, (uint32_t)at, (uint32_t)(56 + 8 * count - 16));
        memcpy(d + 17, "*UDF Sparing Table", 18);
        put16(d + 48, count);
        for (uint16_t k = 0; k < count; ++k) {
            const bool used = k < moved.size();
            put32(d + 56 + 8 * k, used ? moved[k].first : 0xFFFFFFFF);
            put32(d + 60 + 8 * k, used ? moved[k].second : 5000u + k);
        }
    }
    // A virtual allocation table (UDF 2.2.11) whose entry lies at a medium
    // block, its words (the partition blocks of virtual blocks 0, 1, ...)
    // held in the entry: the UDF 2.00 form (an Extended File Entry of file
    // type 248, a 152-byte header first) or the 1.50 form (a File Entry of
    // file type 0, a 36-byte trailer after the words).
    void vat(uint64_t at, const std::vector<uint32_t>& words, bool form150 = false)
    {
        const std::string data = vat_bytes(words, form150);
        entry_at(block(at), (uint32_t)(at - part_start), form150 ? 0 : 248, 3, data.size(), data, !form150);
    }
    static std::string vat_bytes(const std::vector<uint32_t>& words, bool form150 = false, uint16_t header = 152)
    {
        std::string w(4 * words.size(), '\0');
        for (size_t i = 0; i < words.size(); ++i)
            put32((uint8_t*)&w[4 * i], words[i]);
        if (form150) {
            std::string trailer(36, '\0');
            memcpy(&trailer[1], "*UDF Virtual Alloc Tbl", 22);
            put16((uint8_t*)&trailer[24], 0x0150);
            return w + trailer;
        }
        std::string h(header, '\0');
        put16((uint8_t*)&h[0], header);
        return h + w;
    }
    void logical_volume(uint32_t at, udf_lb_addr fileset, const std::vector<std::string>& maps,
                        uint32_t block_size = 0, uint32_t sequence = 2)
    {
        uint8_t* d = block(at);
        std::string table;
        for (const auto& m : maps)
            table += m;
        tag(d, TAG_LVD, at, (uint32_t)(440 + table.size() - 16));
        put32(d + 16, sequence);
        put32(d + 212, block_size ? block_size : bs);
        memcpy(d + 217, "*OSTA UDF Compliant", 19);
        put32(d + 248, bs);
        put32(d + 252, fileset.block);
        put16(d + 256, fileset.partition);
        put32(d + 264, (uint32_t)table.size());
        put32(d + 268, (uint32_t)maps.size());
        memcpy(d + 440, table.data(), table.size());
    }
    void terminator(uint32_t at)
    {
        tag(block(at), TAG_TD, at, 512 - 16);
    }
    void pointer(uint32_t at, uint32_t next, uint32_t length = 16)
    {
        uint8_t* d = block(at);
        tag(d, TAG_VDP, at, 512 - 16);
        put32(d + 20, length * bs);
        put32(d + 24, next);
    }
    void fileset(uint32_t part_lbn, udf_lb_addr root)
    {
        uint8_t* d = part_block(part_lbn);
        tag(d, TAG_FSD, part_lbn, 512 - 16);
        put32(d + 400, bs);
        put32(d + 404, root.block);
        put16(d + 408, root.partition);
    }

    // The usual volume: anchor at 256, sequence at 32 (PD, LVD, TD), one
    // type 1 partition 0, file set at partition block 0, root entry at 1.
    void standard()
    {
        anchor(256, 32);
        partition(32, 0, part_start, 1000);
        logical_volume(33, {0, 0}, {type1_map(0)});
        terminator(34);
        fileset(0, {1, 0});
    }

    // A File Entry (or Extended File Entry) at a partition block, whose
    // allocation descriptors (or, for kind 3, data) are `area`.
    uint8_t* entry_at(uint8_t* e, uint32_t location, int file_type, int ad_kind, uint64_t info_length,
                      const std::string& area, bool extended = false)
    {
        const uint32_t lengths = extended ? 208 : 168;
        const uint32_t start = extended ? 216 : 176;
        tag(e, extended ? TAG_EFE : TAG_FE, location, (uint32_t)(start + area.size() - 16));
        put16(e + 20, 4);  // strategy 4
        e[27] = (uint8_t)file_type;
        put16(e + 34, (uint32_t)ad_kind);
        put64(e + 56, info_length);
        put32(e + lengths, 0);
        put32(e + lengths + 4, (uint32_t)area.size());
        memcpy(e + start, area.data(), area.size());
        return e;
    }
    uint8_t* entry(uint32_t part_lbn, int file_type, int ad_kind, uint64_t info_length, const std::string& area,
                   bool extended = false)
    {
        return entry_at(part_block(part_lbn), part_lbn, file_type, ad_kind, info_length, area, extended);
    }
    // A directory whose identifiers are held in its entry.
    void directory(uint32_t part_lbn, const std::string& fids, bool extended = false)
    {
        entry(part_lbn, 4, 3, fids.size(), fids, extended);
    }
    // A directory whose identifiers lie in the partition blocks from `data` on (short descriptors).
    void directory_in_blocks(uint32_t part_lbn, uint32_t data, const std::string& fids)
    {
        part_block(data + (uint32_t)((fids.size() + bs - 1) / bs));  // grows the buffer first
        memcpy(part_block(data), fids.data(), fids.size());
        entry(part_lbn, 4, 0, fids.size(), short_ad((uint32_t)fids.size(), data));
    }

    static std::string short_ad(uint32_t length, uint32_t position, int type = 0)
    {
        std::string a(8, '\0');
        put32((uint8_t*)&a[0], length | (uint32_t)type << 30);
        put32((uint8_t*)&a[4], position);
        return a;
    }
    static std::string long_ad(uint32_t length, udf_lb_addr at, int type = 0)
    {
        std::string a(16, '\0');
        put32((uint8_t*)&a[0], length | (uint32_t)type << 30);
        put32((uint8_t*)&a[4], at.block);
        put16((uint8_t*)&a[8], at.partition);
        return a;
    }
    // An allocation extent descriptor holding `ads`, at a partition block.
    void continuation(uint32_t part_lbn, const std::string& ads)
    {
        uint8_t* d = part_block(part_lbn);
        tag(d, TAG_AED, part_lbn, (uint32_t)(24 + ads.size() - 16));
        put32(d + 20, (uint32_t)ads.size());
        memcpy(d + 24, ads.data(), ads.size());
    }

    static std::string cs0(const std::string& latin1)
    {
        return "\x08" + latin1;
    }
    static std::string cs0_16(const std::u16string& utf16)
    {
        std::string s = "\x10";
        for (char16_t c : utf16) {
            s += (char)(c >> 8);
            s += (char)(c & 0xFF);
        }
        return s;
    }
    // A file identifier descriptor; its checksum and CRC are left unset, as
    // the driver does not check them, unless the test seals it itself.
    static std::string fid(unsigned characteristics, const std::string& name, udf_lb_addr icb,
                           uint16_t impl_use = 0)
    {
        std::string f(38 + impl_use + name.size(), '\0');
        uint8_t* p = (uint8_t*)f.data();
        put16(p, TAG_FID);
        put16(p + 2, 2);
        put16(p + 16, 1);
        p[18] = (uint8_t)characteristics;
        p[19] = (uint8_t)name.size();
        put32(p + 20, 2048);
        put32(p + 24, icb.block);
        put16(p + 28, icb.partition);
        put16(p + 36, impl_use);
        memcpy(p + 38 + impl_use, name.data(), name.size());
        f.resize((f.size() + 3) & ~(size_t)3, '\0');
        // The driver takes the tag's CRC length for the identifier's length.
        put16((uint8_t*)&f[10], (uint32_t)(f.size() - 16));
        return f;
    }
    static std::string parent(udf_lb_addr icb) { return fid(FID_DIRECTORY | FID_PARENT, "", icb); }
    static std::string file(const std::string& name, unsigned characteristics = 0)
    {
        return fid(characteristics, cs0(name), {900, 0});
    }
    static std::string dir(const std::string& name, uint32_t part_lbn, unsigned characteristics = 0)
    {
        return fid(FID_DIRECTORY | characteristics, cs0(name), {part_lbn, 0});
    }

    // Moves `count` blocks from one medium block to another, tags and all,
    // as a drive moves a packet to its spare area; the old place is zeroed.
    void move_blocks(uint64_t from, uint64_t to, uint32_t count)
    {
        block(to + count - 1);  // grows the buffer first
        memcpy(block(to), block(from), (size_t)count * bs);
        memset(block(from), 0, (size_t)count * bs);
        for (tag_spot& t : tags)
            if (t.offset >= from * bs && t.offset < (from + count) * bs)
                t.offset += (to - from) * bs;
    }

    void save(const std::string& path)
    {
        for (const tag_spot& t : tags)
            seal_at(bytes.data() + t.offset, t.crc_length);
        std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    }
};

// Sets the hidden bit of the UDF file identifier named `name` (8-bit CS0)
// and seals its tag again, as a writer that marks it hidden would; false when
// the image holds no such identifier.
inline bool hide_udf_identifier(const std::string& image, const std::string& name)
{
    std::ifstream in(image, std::ios::binary);
    std::string b(std::istreambuf_iterator<char>(in), {});
    const std::string ident = udf_fixture::cs0(name);
    // genisoimage writes no implementation use: the identifier follows the
    // 38 bytes of the descriptor's head, whose byte 19 holds its length.
    size_t at = 0;
    for (size_t p = b.find(ident); p != std::string::npos; p = b.find(ident, p + 1)) {
        if (p >= 38 && le16((const unsigned char*)&b[p - 38]) == TAG_FID && (size_t)(uint8_t)b[p - 19] == ident.size())
            at = p - 38;
    }
    if (at == 0)
        return false;
    b[at + 18] = (char)(b[at + 18] | FID_HIDDEN);
    const size_t length = (38 + ident.size() + 3) & ~(size_t)3;
    udf_fixture::seal_at((uint8_t*)&b[at], (uint32_t)(length - 16));
    std::ofstream(image, std::ios::binary) << b;
    return true;
}

}  // namespace testsupport
