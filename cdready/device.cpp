// cdready: works out what the given path is (mounted disc, supermount point,
// empty mount point) and mounts an empty mount point read-only.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cdready.h"

extern char** environ;

namespace {

constexpr long ISOFS_MAGIC = 0x9660;
constexpr long SUPERMOUNT_MAGIC = 0x9FA1;
constexpr long UDF_SUPER_MAGIC = 0x15013346;

}  // namespace

// Starts mount without a shell, so that no character of the path can run
// anything; returns a wait status, or -1 when mount could not be started.
int run_mount(bool with_unhide, const char* path)
{
    const char* argv[8];
    int argc = 0;
    argv[argc++] = "mount";
    argv[argc++] = "-r";
    if (with_unhide) {
        argv[argc++] = "-o";
        argv[argc++] = "unhide";
    }
    if (path[0] == '-')
        argv[argc++] = "--";  // a path that looks like an option is still the operand
    argv[argc++] = path;
    argv[argc] = nullptr;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (cdready.quiet_flag) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid;
    const int err = posix_spawnp(&pid, "mount", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

namespace {

bool stat_path(const char* path, struct stat* st)
{
    const int r = stat(path, st);
    if (r != 0 && !cdready.quiet_flag)
        fprintf(stderr, "Error %d (errno %d):  could not stat [%s]\n", r, errno, path);
    return r == 0;
}

bool statfs_path(const char* path, struct statfs* sfs)
{
    const int r = statfs(path, sfs);
    if (r != 0 && !cdready.quiet_flag)
        fprintf(stderr, "Error %d (errno %d):  could not statfs [%s]\n", r, errno, path);
    return r == 0;
}

// Mounts a folder that shows nothing, as its fstab line allows. 0 to go on,
// mounted or not; else the bits that end the check.
int mount_if_empty(const char* path, int* mounted)
{
    // The second look gives an automounter the chance to show the disc.
    if (dir_has_entries(path) || dir_has_entries(path))
        return 0;
    int status = run_mount(true, path);
    if (status != 0)
        status = run_mount(false, path);
    if (status == 0) {
        *mounted = 1;
        return 0;
    }
    if (status == -1 || (status & 0x7F) != 0)
        return RC_UNKNOWN_ERROR;
    const int code = (status >> 8) & 0xFF;
    if (code == 1)
        return RC_NOT_ROOT;
    // util-linux (2.21 on) refuses a user with 32, the code of any failed
    // mount: it was a refusal when the caller is not root (mount judges by the
    // real uid) and the entry lets no user mount. A user-mountable entry
    // failed for its own reasons (no disc) and goes on as any other failure.
    if (code == 32 && getuid() != 0 && !fstab_allows_user_mount(path))
        return RC_NOT_ROOT;
    return 0;
}

// The device and mount root of a disc that path lies on.
int locate_disc(const char* path, dev_t dev, bool udf, char* device_name, char* mount_point, int* tree)
{
    const int r = find_block_device(dev, device_name);
    if (r != 0) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Error %d (errno %d):  could not find a CD device for [%s]\n", r, errno, path);
        return RC_NO_DEVICE;
    }
    const int result = find_mount_root(path, mount_point, dev) != 0 ? (int)RC_UNKNOWN_ERROR : 0;
    if (udf) {
        *tree = TREE_UDF;
        // A UDF tree that cannot be read from the device (a layout not read
        // here) gets the answer such a disc always had, report values and
        // all; why goes to standard error only. One that cannot be opened is
        // the ISO check's 64, as for isofs.
        if (probe_udf_volume(device_name, mount_point) == 1) {
            device_name[0] = '\0';
            mount_point[0] = '\0';
            return RC_NOT_ISO;
        }
    }
    return result;
}

}  // namespace

int locate_cd(const char* path, char* device_name, char* mount_point, int* mounted, int* tree)
{
    struct stat st;
    struct statfs sfs;
    if (!stat_path(path, &st) || !statfs_path(path, &sfs))
        return RC_UNKNOWN_ERROR;

    // A disc already mounted is never mounted over, even with nothing in it.
    if (sfs.f_type != ISOFS_MAGIC && sfs.f_type != UDF_SUPER_MAGIC && S_ISDIR(st.st_mode)) {
        const int refused = mount_if_empty(path, mounted);
        if (refused != 0)
            return refused;
        if (!statfs_path(path, &sfs) || !stat_path(path, &st))
            return RC_UNKNOWN_ERROR;
    }

    if (sfs.f_type == SUPERMOUNT_MAGIC)
        return RC_SUPERMOUNT | find_supermount_entry(device_name, mount_point);
    // A disc is what the isofs driver or the udf driver mounted from a block
    // device. Taking isofs alone was right while /etc/fstab said iso9660;
    // Debian's installer writes "udf,iso9660" for the drive, and mount tries
    // udf first, so a disc with both trees (a UDF bridge disc, as most
    // software discs are) is mounted as UDF, and the udf driver shows the
    // names of the UDF tree.
    if (sfs.f_type == ISOFS_MAGIC || sfs.f_type == UDF_SUPER_MAGIC)
        return locate_disc(path, st.st_dev, sfs.f_type == UDF_SUPER_MAGIC, device_name, mount_point, tree);
    return RC_NOT_ISO;
}
