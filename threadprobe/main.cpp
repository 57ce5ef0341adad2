// threadprobe: tells which threading variant of Wine fits the host's C library.
#include <cstring>

#include "threadprobe.h"

int main(int argc, char** argv)
{
    if (argc < 2)
        return run_all_tests();
    if (std::strcmp(argv[1], "-h") == 0) {
        print_usage(argv[0]);
        return 0;
    }
    if (std::strcmp(argv[1], "-t") == 0)
        return print_variant();
    print_usage(argv[0]);
    return 1;
}
