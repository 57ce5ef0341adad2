// cdready fuzz target: the ISO check (descriptors, walk, names, dump) over an
// image whose first 16 sectors are zeros and whose rest is the input. The
// first input byte picks --debug and --iso.
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

#include "cdready.h"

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
    cdready = cdready_flags{};
    cdready.quiet_flag = 1;
    cdready.debug_flag = data[0] & 1;
    cdready.iso_test_flag = (data[0] >> 1) & 1;
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, 16 * SECTOR) != 0)
        return 0;
    if (size > 1 && pwrite(fd, data + 1, size - 1, 16 * SECTOR) != (ssize_t)(size - 1))
        return 0;
    check_iso_volume(path, cdready.iso_test_flag ? "" : "/nonexistent-cdready-root");
    fflush(stdout);
    return 0;
}
