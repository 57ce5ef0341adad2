// cdready fuzz target: the UDF side (anchor, volume descriptors, partitions,
// the walk and its names) over an image that the input lists block by block.
// The first input byte picks --debug (bit 0), 2048-byte blocks instead of 512
// (bit 1) and whether the target seals every descriptor tag it meets at the
// start of a listed block (bit 2), so that mutations behind a tag still pass
// the checksum and CRC the reader demands. The rest is a list of blocks, each
// a 16-bit little-endian block number and the block's bytes; blocks not
// listed are zeros. The image ends after the highest block listed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "cdready.h"
#include "udf.h"

namespace {

bool known_tag(unsigned id)
{
    return (id >= 1 && id <= 9) || (id >= 256 && id <= 266);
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
    if (ftruncate(fd, 0) != 0)
        return 0;
    uint64_t blocks = 257;  // room for the anchor at 256
    std::vector<unsigned char> block(bs);
    for (size_t at = 1; at + 2 <= size; at += 2 + bs) {
        const uint32_t number = data[at] | data[at + 1] << 8;
        const size_t n = size - at - 2 < bs ? size - at - 2 : bs;
        memset(block.data(), 0, bs);
        memcpy(block.data(), data + at + 2, n);
        if (sealed && known_tag(le16(block.data())))
            seal(block.data(), bs);
        if (pwrite(fd, block.data(), bs, (off_t)number * bs) != (ssize_t)bs)
            return 0;
        if (number + 1u > blocks)
            blocks = number + 1u;
    }
    if (ftruncate(fd, (off_t)(blocks * bs)) != 0)
        return 0;
    probe_udf_volume(path);
    check_udf_volume(path, "/nonexistent-cdready-root");
    fflush(stdout);
    return 0;
}
