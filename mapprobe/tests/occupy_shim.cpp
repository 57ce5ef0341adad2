// Preloaded into mapprobe to shape its address space before main() runs.
// MAPPROBE_TEST_OCCUPY: colon-separated addresses, one page mapped at each.
// MAPPROBE_TEST_HEADROOM: bytes of address space left beyond what the process
//   already holds (RLIMIT_AS), so that a later request fails.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

unsigned long mapped_bytes()
{
    unsigned long total = 0;
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps)
        return 0;
    unsigned long start, end;
    char line[512];
    while (std::fgets(line, sizeof line, maps))
        if (std::sscanf(line, "%lx-%lx", &start, &end) == 2)
            total += end - start;
    std::fclose(maps);
    return total;
}

__attribute__((constructor)) void shape_address_space()
{
    if (const char* list = std::getenv("MAPPROBE_TEST_OCCUPY")) {
        const char* p = list;
        while (*p) {
            char* next;
            unsigned long address = std::strtoul(p, &next, 0);
            if (next == p)
                break;
            void* got = mmap(reinterpret_cast<void*>(address), 4096, PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (got != reinterpret_cast<void*>(address))
                std::fprintf(stderr, "occupy_shim: cannot map %#lx (got %p)\n", address, got);
            p = *next == ':' ? next + 1 : next;
        }
    }
    if (const char* headroom = std::getenv("MAPPROBE_TEST_HEADROOM")) {
        // /proc/self/maps, not VmSize: the limit counts every mapping, guard pages included.
        rlim_t limit = mapped_bytes() + std::strtoul(headroom, nullptr, 0);
        rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0)
            std::perror("occupy_shim: setrlimit");
    }
}

} // namespace
