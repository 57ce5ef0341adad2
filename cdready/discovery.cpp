// cdready: from a path to the mounted disc's top directory and block device,
// or to the supermount line of /etc/fstab; whether a user may mount a path.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <libgen.h>
#include <mntent.h>
#include <sys/stat.h>

#include "cdready.h"

int find_mount_root(const char* path, char* mount_point, dev_t dev)
{
    char resolved[PATH_BUF];
    if (!realpath(path, resolved))
        return 1;
    struct stat st;
    if (stat(resolved, &st) != 0)
        return 1;
    char current[PATH_BUF];
    if (S_ISDIR(st.st_mode)) {
        strcpy(current, resolved);
    } else {
        char copy[PATH_BUF];
        strcpy(copy, resolved);
        strcpy(current, dirname(copy));
        if (stat(current, &st) != 0)
            return 1;
    }
    if (st.st_dev != dev)
        return 1;
    for (;;) {
        char copy[PATH_BUF];
        char parent[PATH_BUF];
        strcpy(copy, current);
        strcpy(parent, dirname(copy));
        if (stat(parent, &st) != 0)
            return 1;
        if (st.st_dev != dev) {
            strcpy(mount_point, current);
            return 0;
        }
        strcpy(current, parent);
        if (strcmp(current, "/") == 0) {
            strcpy(mount_point, "/");
            return 0;
        }
    }
}

int find_block_device(dev_t dev, char* device_name)
{
    DIR* d = opendir("/dev");
    if (!d)
        return -1;
    while (const dirent* e = readdir(d)) {
        char name[PATH_BUF];
        snprintf(name, sizeof name, "/dev/%s", e->d_name);
        struct stat st;
        // stat follows links: a link such as /dev/cdrom names the device it points to.
        if (stat(name, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) {
            strcpy(device_name, name);
            closedir(d);
            return 0;
        }
    }
    closedir(d);
    return -1;
}

int find_supermount_entry(char* device_name, char* mount_point)
{
    FILE* f = fopen("/etc/fstab", "r");
    if (!f) {
        perror("Could not parse /etc/fstab to look for supermount volumes");
        return RC_UNKNOWN_ERROR;
    }
    char line[PATH_BUF];
    while (!feof(f) && !ferror(f)) {
        memset(line, 0, sizeof line);
        if (!fgets(line, sizeof line, f))
            break;
        char* fields[4];
        int count = 0;
        char* save = nullptr;
        for (char* t = strtok_r(line, " \t", &save); t && count < 4; t = strtok_r(nullptr, " \t", &save))
            fields[count++] = t;
        if (count < 4)
            continue;
        if (!strstr(fields[2], "supermount"))
            continue;
        char* dev = strstr(fields[3], "dev=");
        if (!dev)
            continue;
        dev += 4;
        dev[strcspn(dev, ",")] = '\0';
        // When "dev=" ends the line the newline is not part of the device name.
        dev[strcspn(dev, "\n")] = '\0';
        strcpy(device_name, dev);
        strcpy(mount_point, fields[1]);
        fclose(f);
        return 0;
    }
    fclose(f);
    return RC_NO_SUPERMOUNT_ENTRY;
}

int dir_has_entries(const char* path)
{
    DIR* d = opendir(path);
    if (!d)
        return 0;
    int found = 0;
    while (const dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

namespace {

// util-linux lets a user mount an entry that has one of these whole options.
bool has_user_option(const char* options)
{
    static const char* const allowing[] = {"user", "users", "owner", "group"};
    for (const char* p = options; *p;) {
        const size_t len = strcspn(p, ",");
        for (const char* a : allowing)
            if (len == strlen(a) && strncmp(p, a, len) == 0)
                return true;
        p += len;
        if (*p == ',')
            ++p;
    }
    return false;
}

}  // namespace

int fstab_allows_user_mount(const char* path)
{
    FILE* f = setmntent("/etc/fstab", "re");
    if (!f)
        return 0;
    char resolved[PATH_BUF];
    const bool have_resolved = realpath(path, resolved) != nullptr;
    // As mount looks the entry up: the first whose mount point is the path as
    // written, else the first that names the same directory once resolved.
    int literal = -1, same_dir = -1;
    while (const mntent* m = getmntent(f)) {
        if (literal < 0 && strcmp(m->mnt_dir, path) == 0)
            literal = has_user_option(m->mnt_opts);
        if (same_dir < 0 && have_resolved) {
            char entry[PATH_BUF];
            if (realpath(m->mnt_dir, entry) && strcmp(entry, resolved) == 0)
                same_dir = has_user_option(m->mnt_opts);
        }
    }
    endmntent(f);
    return literal >= 0 ? literal : same_dir > 0;
}
