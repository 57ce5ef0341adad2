// cdready: reads the ISO 9660 volume descriptors, picks the tree to walk and
// prepares the Joliet name converter.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "cdready.h"
#include "reader.h"

namespace {

struct fd_owner {
    int fd;
    ~fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct converter_owner {
    iconv_t cd = NO_CONVERTER;
    ~converter_owner()
    {
        if (cd != NO_CONVERTER)
            iconv_close(cd);
    }
};

// Joliet escape sequences: %/@, %/C, %/E for levels 1 to 3; 0 for none.
int joliet_escape_level(const unsigned char* descriptor)
{
    if (descriptor[88] != 0x25 || descriptor[89] != 0x2F)
        return 0;
    switch (descriptor[90]) {
    case 0x40:
        return 1;
    case 0x43:
        return 2;
    case 0x45:
        return 3;
    default:
        return 0;
    }
}

// Reads the descriptors from sector 16 to the set terminator and takes the
// root record of the tree that the driver shows. 0, or 1 on a read error.
int find_root_record(iso_reader& reader, const char* path, unsigned char* root_record, int* joliet_level,
                     int* joliet_found)
{
    unsigned char descriptor[SECTOR];
    if (reader.seek_set(16 * (off_t)SECTOR) < 0) {
        gated_perror("Error seeking to primary descriptor in %s", path);
        return 1;
    }
    ssize_t got = reader.read(descriptor, SECTOR);
    if (got != (ssize_t)SECTOR) {
        gated_perror("Error %d reading primary descriptor in %s", (int)got, path);
        return 1;
    }
    // Sector 16 is taken as the primary descriptor whatever its type byte says.
    memcpy(root_record, descriptor + 156, 33);

    for (off_t sector = 17;; ++sector) {
        if (reader.seek_set(sector * (off_t)SECTOR) < 0) {
            gated_perror("Error seeking to supplementary descriptor in %s", path);
            return 1;
        }
        got = reader.read(descriptor, SECTOR);
        if (got != (ssize_t)SECTOR) {
            gated_perror("Error %d reading supplementary descriptor in %s", (int)got, path);
            return 1;
        }
        if (descriptor[0] == 2) {
            if (cdready.debug_flag)
                printf("Supplementary record found\n");
            *joliet_found = 1;
            // The driver takes its names from the first Joliet tree, else from
            // the primary tree; it never shows a supplementary tree without a
            // Joliet escape (such as ISO 9660:1999's enhanced descriptor, whose
            // 8-bit names are no UCS-2), so such a tree is never walked here.
            const int level = joliet_escape_level(descriptor);
            if (level > 0 && *joliet_level == 0) {
                memcpy(root_record, descriptor + 156, 33);
                *joliet_level = level;
            }
        }
        if (descriptor[0] == 255)
            return 0;
    }
}

}  // namespace

int check_iso_volume(const char* path, const char* mount_root)
{
    fd_owner file{open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        gated_perror("Error opening: %s", path);
        return RC_CANNOT_OPEN_DEVICE;
    }
    auto reader = std::make_unique<iso_reader>(file.fd);
    unsigned char root_record[33];
    int joliet_level = 0;
    int check_names = 1;
    int joliet_found = 0;
    if (find_root_record(*reader, path, root_record, &joliet_level, &joliet_found) != 0)
        return 1;

    converter_owner converter;
    if (joliet_found == 1 && joliet_level > 0) {
        converter.cd = iconv_open("ASCII", "UCS-2BE");
        if (converter.cd == NO_CONVERTER)
            converter.cd = iconv_open("ASCII", "UCS2");
        if (converter.cd == NO_CONVERTER) {
            if (!cdready.quiet_flag)
                perror("Error opening iconv converter");
            joliet_found = 0;
            check_names = 0;
        }
    }
    return walk_directory(*reader, le32(root_record + 2), le32(root_record + 10), mount_root, "",
                          converter.cd, &check_names, &joliet_found);
}
