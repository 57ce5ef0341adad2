// cdready: positioned reads of a disc or image with a small sector cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

// The walk makes several small reads per directory record. On a seekable
// descriptor they are served from a few cached 16 KiB blocks read with pread;
// the return values (short reads at the end, -1 with errno) are those read()
// would give. A descriptor that cannot seek (a pipe) is used directly.
static_assert(sizeof(off_t) == 8, "discs beyond 4 GiB need 64-bit file offsets");

class iso_reader {
public:
    explicit iso_reader(int fd);
    iso_reader(const iso_reader&) = delete;
    iso_reader& operator=(const iso_reader&) = delete;

    off_t seek_set(off_t offset);   // as lseek(fd, offset, SEEK_SET)
    off_t seek_cur(off_t delta);    // as lseek(fd, delta, SEEK_CUR)
    ssize_t read(void* buf, size_t count);  // as read(fd, buf, count)

private:
    static constexpr size_t BLOCK = 16384;
    static constexpr int SLOTS = 8;
    struct slot {
        off_t start = -1;
        size_t length = 0;
        unsigned last_use = 0;
        std::unique_ptr<unsigned char[]> data;  // allocated on first use
    };
    slot* fill(off_t block_start);

    int fd_;
    bool direct_;
    off_t pos_ = 0;
    unsigned clock_ = 0;
    slot slots_[SLOTS];
};

// The device or image a step opened, closed when the step ends.
struct fd_owner {
    int fd;
    ~fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
};
