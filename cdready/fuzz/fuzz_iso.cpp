// cdready fuzz target: the ISO check (descriptors, sessions, walk, names,
// dump) over an image whose first 16 sectors are zeros, and the reading of
// /proc/mounts. The first input byte picks --debug (bit 0), --iso (bit 1)
// and how the rest is read (bits 2 to 4): by default the rest is the image
// from sector 16 on; with bit 2, a list of record runs that the target
// expands into a directory tree, so that a short input can describe
// thousands of directories whose extents overlap, nest or repeat; with bit
// 3, a session start and that session's image; with bit 4, mount options.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "cdready.h"
#include "session.h"

namespace {

constexpr uint32_t POOL = 20;            // first sector of the generated tree
constexpr size_t MAX_RECORDS = 16384;    // keeps one run well under a second

void put_both32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = (unsigned char)(v >> (8 * i));
        p[7 - i] = (unsigned char)(v >> (8 * i));
    }
}

// Each 8-byte run: count (16 bits, little-endian), first extent as a sector
// offset from sector 20 (16 bits), extent step in sectors, data length in
// sectors, file flags, identifier byte. Each run's records start on a sector
// of their own, from sector 20 on, none across a sector boundary. The root
// is the first run; directory records reach the later runs (or any stretch
// of sectors, overlapping or not) through their extents and lengths. A
// record's identifier is the run's byte and the record's number in the run,
// so that the records of a run do not all show alike (the walk enters only
// the first of those).
std::vector<unsigned char> expand(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> image(5 * SECTOR);  // sectors 16 to 20
    size_t off = (POOL - 16) * SECTOR;
    size_t records = 0;
    uint32_t root_length = 0;
    for (; size >= 8 && records < MAX_RECORDS; data += 8, size -= 8) {
        const uint32_t count = data[0] | data[1] << 8;
        const uint32_t first = data[2] | data[3] << 8;
        if (off % SECTOR)
            off += SECTOR - off % SECTOR;
        for (uint32_t i = 0; i < count && records < MAX_RECORDS; ++i, ++records) {
            if (off % SECTOR + 36 > SECTOR)
                off += SECTOR - off % SECTOR;
            if (image.size() < off + SECTOR)
                image.resize(off + SECTOR);
            unsigned char* r = image.data() + off;
            r[0] = 36;
            put_both32(r + 2, POOL + first + i * data[4]);
            put_both32(r + 10, (uint32_t)data[5] * SECTOR);
            r[25] = data[6];
            r[32] = 3;
            r[33] = data[7];
            r[34] = (unsigned char)('A' + i % 26);
            r[35] = (unsigned char)('A' + i / 26 % 26);
            off += 36;
        }
        if (root_length == 0)
            root_length = (uint32_t)(off - (POOL - 16) * SECTOR);
    }
    unsigned char* primary = image.data();
    primary[0] = 1;
    memcpy(primary + 1, "CD001", 5);
    primary[156] = 34;
    put_both32(primary + 156 + 2, POOL);
    put_both32(primary + 156 + 10, root_length);
    primary[156 + 25] = 0x02;
    primary[156 + 32] = 1;
    unsigned char* terminator = image.data() + SECTOR;
    terminator[0] = 255;
    memcpy(terminator + 1, "CD001", 5);
    return image;
}

// Bit 4 of the first byte: the rest is a drive's answers (a flags byte,
// two 16-bit starts) and the text of /proc/mounts, for the reading of the
// mount options and the choice of the session.
void mounts(const uint8_t* data, size_t size)
{
    if (size < 5)
        return;
    drive_answers drive;
    drive.toc_read = data[0] & 1;
    drive.toc_data_track = data[0] & 2;
    drive.multisession_read = data[0] & 4;
    drive.xa = data[0] & 8;
    drive.toc_start = (uint32_t)(data[1] | data[2] << 8);
    drive.multisession_start = (uint32_t)(data[3] | data[4] << 8);
    const disc_mount m = parse_disc_mount(std::string((const char*)data + 5, size - 5), "/media/cd rom");
    const uint32_t iso = iso_session_start(m, drive);
    const uint32_t udf = udf_session_start(m, drive);
    if (m.sbsector > (int64_t)UINT32_MAX || m.session > (int64_t)UINT32_MAX || (m.sbsector >= 0 && iso != m.sbsector) ||
        (m.session >= 0 && udf != m.session))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int fd = -1;
    static char path[64];
    if (fd < 0) {
        fd = memfd_create("cdready-fuzz-image", 0);
        if (fd < 0)
            return 0;
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    if (size == 0)
        return 0;
    if (data[0] & 16) {
        mounts(data + 1, size - 1);
        return 0;
    }
    cdready = cdready_flags{};
    cdready.quiet_flag = 1;
    cdready.debug_flag = data[0] & 1;
    cdready.iso_test_flag = (data[0] >> 1) & 1;
    const bool generated = (data[0] >> 2) & 1;
    // Bit 3: a session of a raw image starts at the block that the next two
    // bytes name (--iso --sbsector); its descriptors are written 16 blocks on.
    size_t at = 1;
    off_t descriptors = 16 * SECTOR;
    if ((data[0] & 8) && !generated && size >= 3) {
        cdready.iso_test_flag = 1;
        cdready.sbsector = data[1] | data[2] << 8;
        descriptors = (cdready.sbsector + 16) * (off_t)SECTOR;
        at = 3;
    }
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, descriptors) != 0)
        return 0;
    if (generated) {
        const std::vector<unsigned char> image = expand(data + 1, size - 1);
        if (pwrite(fd, image.data(), image.size(), 16 * SECTOR) != (ssize_t)image.size())
            return 0;
    } else if (size > at && pwrite(fd, data + at, size - at, descriptors) != (ssize_t)(size - at)) {
        return 0;
    }
    check_iso_volume(path, cdready.iso_test_flag ? "" : "/nonexistent-cdready-root");
    fflush(stdout);
    return 0;
}
