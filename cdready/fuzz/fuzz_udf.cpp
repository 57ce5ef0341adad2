// cdready fuzz target: the UDF side (anchor, volume descriptors, partitions
// with their virtual allocation and sparing tables, the walk and its names)
// over an image that the input lists block by block. The first input byte
// picks --debug (bit 0), 2048-byte blocks instead of 512 (bit 1), whether the
// target seals every descriptor tag it meets at the start of a listed block
// (bit 2), so that mutations behind a tag still pass the checksum and CRC the
// reader demands, and whether a 16-bit little-endian session start follows
// (bit 3), where the anchor is looked for as on a disc mounted at that
// session. The rest is a list of blocks, each a 16-bit little-endian block
// number and the block's bytes; blocks not listed are zeros. The image ends
// after the highest block listed, where a virtual allocation table is found.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "cdready.h"
#include "reader.h"
#include "udf.h"

namespace {

bool known_tag(const unsigned char* b)
{
    const unsigned id = le16(b);
    // A sparing table's tag identifier is 0; its own identifier tells it.
    return (id >= 1 && id <= 9) || (id >= 256 && id <= 266) ||
           (id == 0 && memcmp(b + 17, "*UDF Sparing Table", 18) == 0);
}

void seal(unsigned char* p, uint32_t block_size)
{
    const uint32_t crc_length = le16(p + 10);
    if (16 + crc_length <= block_size) {
        const uint16_t crc = crc_itu_t(p + 16, crc_length);
        p[8] = (unsigned char)crc;
        p[9] = (unsigned char)(crc >> 8);
    }
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i)
        sum += i == 4 ? 0 : p[i];
    p[4] = (unsigned char)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int fd = -1;
    static char path[64];
    if (fd < 0) {
        fd = memfd_create("cdready-fuzz-udf", 0);
        if (fd < 0)
            return 0;
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    if (size == 0)
        return 0;
    cdready = cdready_flags{};
    cdready.quiet_flag = 1;
    cdready.debug_flag = data[0] & 1;
    const uint32_t bs = (data[0] & 2) ? 2048 : 512;
    const bool sealed = data[0] & 4;
    size_t at = 1;
    uint32_t session = 0;
    if ((data[0] & 8) && size >= 3) {
        session = data[1] | data[2] << 8;
        at = 3;
    }
    if (ftruncate(fd, 0) != 0)
        return 0;
    uint64_t blocks = session + 257;  // room for the anchor 256 blocks into the session
    std::vector<unsigned char> block(bs);
    for (; at + 2 <= size; at += 2 + bs) {
        const uint32_t number = data[at] | data[at + 1] << 8;
        const size_t n = size - at - 2 < bs ? size - at - 2 : bs;
        memset(block.data(), 0, bs);
        memcpy(block.data(), data + at + 2, n);
        if (sealed && known_tag(block.data()))
            seal(block.data(), bs);
        if (pwrite(fd, block.data(), bs, (off_t)number * bs) != (ssize_t)bs)
            return 0;
        if (number + 1u > blocks)
            blocks = number + 1u;
    }
    if (ftruncate(fd, (off_t)(blocks * bs)) != 0)
        return 0;
    if (data[0] & 8) {
        // The steps of check_udf_volume, with the session a mount would give.
        iso_reader reader(fd);
        udf_volume volume(reader);
        if (volume.open(fd, session) == 0)
            walk_udf_tree(volume, reader, "/nonexistent-cdready-root");
    } else {
        probe_udf_volume(path);
        check_udf_volume(path, "/nonexistent-cdready-root");
    }
    fflush(stdout);
    return 0;
}
