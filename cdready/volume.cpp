// cdready: reads the ISO 9660 volume descriptors of the session that the
// mount shows, picks the tree to walk and the character set of its names.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "cdready.h"
#include "names.h"
#include "reader.h"
#include "session.h"

namespace {

// Joliet escape sequences: %/@, %/C, %/E for levels 1 to 3; 0 for none.
int joliet_escape_level(const unsigned char* descriptor)
{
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

// Reads the descriptors as the isofs driver does: blocks 16 to 99 of the
// session, passing over every block that does not say CD001 (a UDF volume
// recognition sequence, anything else), until a terminator or the first
// supplementary descriptor with an escape beginning %/. The first primary
// gives the root; a Joliet descriptor gives it instead (the walk reads the
// Joliet tree when there is one). A block that cannot be read before the
// scan ends fails it, as the driver then refuses to mount; so a primary
// without a terminator counts only when all of blocks 16 to 99 are there.
// 0, or 1 with the reason written.
int find_root_record(iso_reader& reader, const char* path, uint32_t session, unsigned char* root_record,
                     int* joliet_level, int* joliet_found)
{
    unsigned char descriptor[SECTOR];
    bool primary = false;
    for (uint64_t block = (uint64_t)session + 16; block < (uint64_t)session + 100; ++block) {
        const bool first = block == (uint64_t)session + 16;
        if (reader.seek_set((off_t)(block * SECTOR)) < 0) {
            if (first)
                gated_perror("Error seeking to primary descriptor in %s", path);
            else
                gated_perror("Error seeking to supplementary descriptor in %s", path);
            return 1;
        }
        const ssize_t got = reader.read(descriptor, SECTOR);
        if (got != (ssize_t)SECTOR) {
            if (first)
                gated_perror("Error %d reading primary descriptor in %s", (int)got, path);
            else
                gated_perror("Error %d reading supplementary descriptor in %s", (int)got, path);
            return 1;
        }
        if (memcmp(descriptor + 1, "CD001", 5) != 0)
            continue;
        if (descriptor[0] == 255)
            break;
        if (descriptor[0] == 1 && !primary) {
            memcpy(root_record, descriptor + 156, 33);
            primary = true;
        } else if (descriptor[0] == 2) {
            if (cdready.debug_flag)
                printf("Supplementary record found\n");
            *joliet_found = 1;
            // A supplementary descriptor without the escape (such as ISO
            // 9660:1999's enhanced one, whose 8-bit names are no UCS-2) is
            // passed over; one with it ends the scan, whatever its level.
            if (descriptor[88] == 0x25 && descriptor[89] == 0x2F) {
                *joliet_level = joliet_escape_level(descriptor);
                if (*joliet_level > 0)
                    memcpy(root_record, descriptor + 156, 33);
                break;
            }
        }
    }
    if (!primary && *joliet_level == 0) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Error:  no primary volume descriptor in blocks %u to %u of %s\n", session + 16,
                    session + 99, path);
        return 1;
    }
    return 0;
}

}  // namespace

int check_iso_volume(const char* path, const char* mount_root)
{
    fd_owner file{open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        gated_perror("Error opening: %s", path);
        return RC_CANNOT_OPEN_DEVICE;
    }
    disc_mount mount;
    uint32_t session = 0;
    if (cdready.iso_test_flag) {
        session = cdready.sbsector > 0 ? (uint32_t)cdready.sbsector : 0;
    } else {
        mount = read_disc_mount(mount_root);
        if (mount.fstype != "iso9660")
            mount = disc_mount{};  // a supermount line, or none: the driver's defaults
        session = iso_session_start(mount, ask_drive(file.fd, mount.session >= 0 ? (int)mount.session + 1 : 0));
    }
    if (cdready.debug_flag && session != 0)
        printf("Session starts at block %u\n", session);

    auto reader = std::make_unique<iso_reader>(file.fd);
    unsigned char root_record[33] = {};
    int joliet_level = 0;
    int check_names = 1;
    int joliet_found = 0;
    if (find_root_record(*reader, path, session, root_record, &joliet_level, &joliet_found) != 0)
        return 1;

    // Joliet names are shown in the mount's iocharset=; without a mount, in UTF-8.
    joliet_charset charset;
    const joliet_charset* joliet = nullptr;
    if (joliet_found == 1 && joliet_level > 0) {
        if (charset.open(mount.iocharset)) {
            joliet = &charset;
        } else {
            if (!cdready.quiet_flag)
                perror("Error opening iconv converter");
            joliet_found = 0;
            check_names = 0;
        }
    }
    lookup_rules rules;
    // The driver compares Joliet names without case unless check=s says otherwise.
    rules.ignore_case = mount.check ? mount.check == 'r' : joliet_level > 0;
    rules.trailing_dots = joliet_level > 0;
    rules.hide = mount.hide;
    rules.showassoc = mount.showassoc;
    return walk_directory(*reader, le32(root_record + 2), le32(root_record + 10), mount_root, "", joliet,
                          &check_names, &joliet_found, rules);
}
