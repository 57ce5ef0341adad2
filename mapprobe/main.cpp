// mapprobe: tells whether the low range up to 16 MB and 4 MB at 0x65430000 are free in a fresh process.
#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr unsigned long low_start = 0x00110000;
constexpr unsigned long low_length = 0x00EF0000; // up to the 16 MB mark
constexpr unsigned long high_start = 0x65430000;
constexpr unsigned long high_length = 0x00400000;

// A hint, not MAP_FIXED: the system keeps the start only when the whole range is free.
void* request(int fd, unsigned long start, unsigned long length)
{
    return mmap(reinterpret_cast<void*>(start), length, PROT_READ | PROT_EXEC,
                MAP_PRIVATE | MAP_ANONYMOUS, fd, 0);
}

} // namespace

int main(int, char** argv)
{
    // Nothing is unmapped or closed: the process ends right after the checks.
    int fd = open("/dev/zero", O_RDONLY);
    if (fd == -1) {
        int error = errno;
        std::fprintf(stderr, "%s: open failed with %d\n", argv[0], error);
        return 1;
    }

    void* low = request(fd, low_start, low_length);
    if (low == MAP_FAILED) {
        int error = errno;
        std::fprintf(stderr, "%s: map failed with %d\n", argv[0], error);
        return 1;
    }
    if (low != reinterpret_cast<void*>(low_start)) {
        std::fprintf(stderr, "%s: low 16Mb area is not free (got %p)\n", argv[0], low);
        return 1;
    }

    void* high = request(fd, high_start, high_length);
    if (high == MAP_FAILED) {
        int error = errno;
        std::fprintf(stderr, "%s: map failed with %d\n", argv[0], error);
        return 1;
    }
    if (high != reinterpret_cast<void*>(high_start)) {
        std::fprintf(stderr, "%s: address %p is not available (got %p)\n", argv[0],
                     reinterpret_cast<void*>(high_start), high);
        return 1;
    }
    return 0;
}
