// cdready benchmark floor: one access(R_OK) per file path listed on standard
// input (an isoinfo -f listing), the least any visibility check must do.
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main()
{
    char line[4096];
    long files = 0, found = 0;
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        // Directories are listed as "/dNNN"; only files ("/dNNN/fNNN") are tested.
        if (!strchr(line + 1, '/'))
            continue;
        ++files;
        if (access(line, R_OK) == 0)
            ++found;
    }
    printf("%ld files, %ld found\n", files, found);
    return 0;
}
