// cdready tests: the device step and its lookups on this machine's real file
// systems, inside a private mount namespace (test mounts, a test /etc/fstab
// bound over the real one, loop devices), and the isofs and supermount
// branches through a preloaded statfs/stat stand-in.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include "test_support.h"
#include "udf_fixture.h"

using namespace testsupport;

namespace {

// Set only by main, and only when it runs as root, unshare gives this process its own mount
// namespace, and every mount under / is made private. Each test that mounts or binds anything
// checks it first, so no test mount can reach the host's view of the file systems.
bool in_private_namespace = false;

// GTEST_SKIP returns from the test body, so this macro has to be used directly in a TEST_F body
// and not in a helper. The do/while wrapper lets it stand as one statement after an if.
#define REQUIRE_NAMESPACE()                                                   \
    do {                                                                      \
        if (!in_private_namespace)                                            \
            GTEST_SKIP() << "needs root and a private mount namespace";       \
    } while (0)

// Builds the exact standard output the checker prints: four KEY=value lines, then the warning
// lines. For example, report("", "", 0, 128, "Only root can mount CD device\n") gives
// "DEVICE_NAME=\nMOUNT_POINT=\nMOUNTED=0\nRC=128\nOnly root can mount CD device\n".
std::string report(const std::string& dev, const std::string& mnt, int mounted, int rc, const std::string& lines)
{
    return "DEVICE_NAME=" + dev + "\nMOUNT_POINT=" + mnt + "\nMOUNTED=" + std::to_string(mounted) +
           "\nRC=" + std::to_string(rc) + "\n" + lines;
}

// fstab fields escape blanks and tabs as octal.
std::string fstab_escape(const std::string& s)
{
    // A blank or tab would end the fstab field, so each is written as an octal escape: "mnt
    // ro,noauto" becomes "mnt\040ro,noauto". Every other character passes through unchanged.
    std::string o;
    for (char c : s) {
        if (c == ' ')
            o += "\\040";
        else if (c == '\t')
            o += "\\011";
        else
            o += c;
    }
    return o;
}

// Each test starts from default flags with quiet set. It records every mount and loop device it
// makes so that TearDown can undo them, even when an assertion ends the test early.
class Device : public testing::Test {
protected:
    void SetUp() override
    {
        // cdready is a process-wide global and several tests call the checker's functions in this
        // process, so flags left by an earlier test must not carry over.
        cdready = cdready_flags{};
        cdready.quiet_flag = 1;
    }
    void TearDown() override
    {
        // Mounts come off newest first, so anything stacked on top goes before what lies under it
        // (an inner tmpfs inside an outer one, or an fstab bind over a tmpfs on /etc). MNT_DETACH
        // detaches them even while busy. Loop devices are released only after that, once no mount
        // still uses them.
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
        for (const auto& loop : loops)
            run({"losetup", "-d", loop});
    }
    // Binds a file with the given text over /etc/fstab, in this namespace only.
    void use_fstab(const std::string& text)
    {
        // A bind mount shows the file itself, so rewriting a file that is already bound would
        // change what the earlier bind shows. Numbering by the count of mounts gives a fresh file
        // while earlier binds are still in place.
        const std::string file = dir / ("fstab." + std::to_string(mounts.size()));
        write_file(file, text);
        // Checker processes started by this test inherit this namespace, so they read this text as
        // /etc/fstab.
        ASSERT_EQ(mount(file.c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        mounts.push_back("/etc/fstab");
    }
    void mount_tmpfs(const std::string& where)
    {
        std::filesystem::create_directories(where);
        // Each tmpfs starts empty, which mount_if_empty treats as a folder showing nothing.
        ASSERT_EQ(mount("tmpfs", where.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
        mounts.push_back(where);
    }
    std::string attach_loop(const std::string& image)
    {
        // losetup -f --show attaches the image to the first free loop device and prints that
        // device's path. A failure returns an empty string, which callers take as a reason to
        // skip.
        const run_result r = run({"losetup", "-f", "--show", image});
        if (r.status != 0)
            return "";
        std::string dev = r.out.substr(0, r.out.find('\n'));
        loops.push_back(dev);
        return dev;
    }
    temp_dir dir;
    std::vector<std::string> mounts;
    std::vector<std::string> loops;
};

// Runs the real mount against three directories set up through a test fstab, one for each way
// mount_if_empty can end.
TEST_F(Device, MountAttempts)
{
    REQUIRE_NAMESPACE();
    const std::string refused = dir / "refused";
    const std::string broken = dir / "broken";
    const std::string tmpfs = dir / "tmpfs";
    for (const auto& d : {refused, broken, tmpfs})
        std::filesystem::create_directories(d);
    // No entry for "refused": mount ends with 1. "broken": a device that does
    // not exist, mount ends with 32. "tmpfs": refuses unhide, then mounts.
    use_fstab("/dev/cdready-no-such-device " + broken + " iso9660 noauto 0 0\n" + "tmpfs " + tmpfs +
              " tmpfs size=1m 0 0\n");
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int status;
        std::string out;
        const char* err_has;  // nullptr: stderr must be empty
    };
    const Case cases[] = {
        {"mount refuses: 128", {refused}, 128, report("", "", 0, 128, "Only root can mount CD device\n"),
         "can't find in /etc/fstab"},
        {"mount refuses, quiet: mount's words discarded", {"--quiet", refused}, 128, "", nullptr},
        {"mount fails otherwise: both tries, then 512", {broken}, 0,
         report("", "", 0, 512, "File given is not an ISO device\n"), "iso9660"},
        {"second try mounts: mounted, then 512", {"-q", tmpfs}, 0, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const run_result r = run_cdready(c.args);
        // The exit code is the low eight bits of RC, so 128 stays 128 while 512 becomes 0.
        EXPECT_EQ(r.exit_code(), c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.err_has)
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
    // The last case left tmpfs mounted read-only in this namespace.
    mounts.push_back(tmpfs);
    struct statfs sfs;
    ASSERT_EQ(statfs(tmpfs.c_str(), &sfs), 0);
    EXPECT_EQ((unsigned long)sfs.f_type, 0x01021994ul);
    // The tmpfs type shows the second, plain mount landed on this directory, and nothing is in it.
    EXPECT_EQ(access((tmpfs + "/x").c_str(), F_OK), -1);
    // Unmounting leaves an empty directory again, so the next run mounts it itself and reports
    // MOUNTED=1.
    umount2(tmpfs.c_str(), MNT_DETACH);

    // The report says it mounted.
    const run_result r = run_cdready({tmpfs});
    mounts.push_back(tmpfs);
    // The mount succeeded, but tmpfs is neither isofs nor udf, so the result is still 512.
    EXPECT_EQ(r.out, report("", "", 1, 512, "File given is not an ISO device\n"));
}

// Every device named here is missing, so mount fails with 32 whether it refuses the user or tries
// and fails. RC then depends only on getuid and fstab_allows_user_mount.
TEST_F(Device, UserRefusedByUtilLinuxMount)
{
    REQUIRE_NAMESPACE();
    // This machine's util-linux mount, setuid root as Debian ships it. It
    // refuses a user with 32, as it ends any failed mount; none of these
    // devices exists, so every mount it tries fails with 32 as well.
    chmod(dir.path.c_str(), 0755);
    // Per the cases below: user, users, owner and group make an entry one a user may mount.
    // nouser, user=name and defaults do not.
    const char* const options[] = {"ro,noauto", "ro,noauto,user", "ro,noauto,nouser", "users,ro", "owner",
                                   "group,ro", "ro,user=alice,noauto", "defaults"};
    std::string fstab;
    for (const char* o : options) {
        // Each mount point name contains a blank, so its fstab field carries \040. Matching it to
        // the path given means undoing that escape.
        const std::string where = dir / ("mnt " + std::string(o));
        std::filesystem::create_directories(where);
        fstab += "/dev/cdready-no-such-device " + fstab_escape(where) + " iso9660 " + o + " 0 0\n";
    }
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_symlink(dir / "mnt ro,noauto", dir / "link");
    use_fstab(fstab);
    // Sets real and effective uid and gid to 65534 and drops supplementary groups. Both mount and
    // the checker's getuid then see a caller that is not root.
    const std::vector<std::string> player = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    struct Case {
        const char* label;
        std::string path;
        bool as_player;
        int rc;
        const char* mount_says;
    };
    const std::string refused = report("", "", 0, 128, "Only root can mount CD device\n");
    const std::string not_iso = report("", "", 0, 512, "File given is not an ISO device\n");
    // As root a 32 is just a failed mount (512). owner and group are refused by mount itself, yet
    // still count as user-mountable (512). A trailing slash or a link path matches no fstab field
    // as written (128).
    const Case cases[] = {
        {"entry without user", dir / "mnt ro,noauto", true, 128, "must be superuser"},
        {"the same as root", dir / "mnt ro,noauto", false, 512, "iso9660"},
        {"user entry", dir / "mnt ro,noauto,user", true, 512, "iso9660"},
        {"nouser is no user", dir / "mnt ro,noauto,nouser", true, 128, "must be superuser"},
        {"users entry", dir / "mnt users,ro", true, 512, "iso9660"},
        // owner and group let a user mount only a device of theirs; the entry
        // still counts as one a user may mount.
        {"owner entry", dir / "mnt owner", true, 512, "must be superuser"},
        {"group entry", dir / "mnt group,ro", true, 512, "must be superuser"},
        {"user=name is no whole token", dir / "mnt ro,user=alice,noauto", true, 128, "must be superuser"},
        {"defaults", dir / "mnt defaults", true, 128, "must be superuser"},
        {"mount point with a slash added", dir / "mnt ro,noauto/", true, 128, "must be superuser"},
        {"mount point through a link", dir / "link", true, 128, "must be superuser"},
        {"no entry: mount says 1", dir / "elsewhere", true, 128, "can't find in /etc/fstab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> argv = c.as_player ? player : std::vector<std::string>{};
        argv.push_back(cdready_binary());
        argv.push_back(c.path);
        const run_result r = run(argv);
        // Without --quiet, mount's own words stay on standard error, which the last check looks
        // for.
        EXPECT_EQ(r.out, c.rc == 128 ? refused : not_iso) << r.err;
        EXPECT_EQ(r.exit_code(), c.rc & 0xFF);
        EXPECT_NE(r.err.find(c.mount_says), std::string::npos) << r.err;
    }
}

// Each name would, if a shell read it, run touch and create "pwned" in the working directory.
// "-rw" looks like a mount option, which run_mount guards with "--".
TEST_F(Device, PathsNeverReachAShell)
{
    REQUIRE_NAMESPACE();
    const char* names[] = {
        "a\"; touch pwned; \"b", "$(touch pwned)", "x;touch pwned", "`touch pwned`", "q' > pwned '", "-rw",
        "with blank", "end\\",
    };
    std::string fstab;
    for (const char* n : names) {
        std::filesystem::create_directories(dir / n);
        // A tmpfs line for every name means mount succeeds only if the exact directory name
        // reaches it as one argument.
        fstab += "tmpfs " + fstab_escape(dir / n) + " tmpfs size=1m 0 0\n";
    }
    use_fstab(fstab);
    for (const char* n : names) {
        SCOPED_TRACE(n);
        // Given relative to the directory, so the odd name is the whole operand.
        const run_result r = run_cdready({"--", n}, {}, dir.path);
        // Recorded before the checks, so that TearDown unmounts it even when an ASSERT below ends
        // the test.
        mounts.push_back(dir / n);
        EXPECT_EQ(r.out, report("", "", 1, 512, "File given is not an ISO device\n")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
        struct statfs sfs;
        ASSERT_EQ(statfs((dir / n).c_str(), &sfs), 0);
        // The tmpfs type shows the mount landed on exactly that directory and not on some part of
        // its name.
        EXPECT_EQ((unsigned long)sfs.f_type, 0x01021994ul) << "mounted exactly that directory";
    }
}

// The real mount cannot be made to end on a signal, or to record how it was
// called: a stand-in script named mount, found first in PATH, does both.
TEST_F(Device, MountCommandAndItsStatus)
{
    // No namespace is needed, because the script named mount mounts nothing. It appends each
    // argument followed by "|" and one newline per call. It then writes to both streams and either
    // exits with FAKE_MOUNT_MODE or kills itself with SIGKILL.
    const std::string bin = dir / "bin";
    const std::string log = dir / "mount.log";
    write_file(bin + "/mount",
               "#!/bin/sh\n"
               "printf '%s|' \"$@\" >>\"$FAKE_MOUNT_LOG\"; echo >>\"$FAKE_MOUNT_LOG\"\n"
               "echo mount-stdout; echo mount-stderr >&2\n"
               "case $FAKE_MOUNT_MODE in kill) kill -9 $$;; *) exit $FAKE_MOUNT_MODE;; esac\n");
    chmod((bin + "/mount").c_str(), 0755);
    // The quote and $(x) in the name must reach mount as written; the log shows them unchanged.
    const std::string empty = dir / "empty dir \"$(x)\"";
    std::filesystem::create_directories(empty);
    struct Case {
        const char* label;
        const char* mode;
        bool quiet;
        int rc;
        int mounted;
        std::string calls;
    };
    const std::string first = "-r|-o|unhide|" + empty + "|\n";
    const std::string second = "-r|" + empty + "|\n";
    // Mode 0 makes a single call and mounts, then gives 512 because the directory is no disc. Exit
    // 1 gives 128. Exit 32 goes on to 512 here. A kill leaves a signal in the wait status, giving
    // RC_UNKNOWN_ERROR.
    const Case cases[] = {
        {"first try mounts", "0", false, 512, 1, first},
        {"exit code 1: 128", "1", false, 128, 0, first + second},
        {"exit code 1, quiet", "1", true, 128, 0, first + second},
        {"other exit code: go on", "32", false, 512, 0, first + second},
        {"killed: 1", "kill", false, 1, 0, first + second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The script only appends, so the log is removed to hold just this case's calls.
        std::filesystem::remove(log);
        std::vector<std::string> args = {empty};
        if (c.quiet)
            args.insert(args.begin(), "--quiet");
        // bin comes first in PATH, so posix_spawnp finds the script before the system's mount.
        const run_result r = run_cdready(args, {"PATH=" + bin + ":/usr/bin:/bin", "FAKE_MOUNT_LOG=" + log,
                                                std::string("FAKE_MOUNT_MODE=") + c.mode});
        EXPECT_EQ(read_file(log), c.calls);
        EXPECT_EQ(r.exit_code(), c.rc & 0xFF);
        // Under --quiet, run_mount opens /dev/null on descriptor 1 and duplicates it onto 2, so
        // even the script's own output disappears.
        if (c.quiet) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.out.find("MOUNTED=" + std::to_string(c.mounted) + "\nRC=" + std::to_string(c.rc) + "\n"),
                      std::string::npos) << r.out;
            EXPECT_NE(r.err.find("mount-stderr"), std::string::npos);
        }
    }
    // No mount to start at all: 1.
    const run_result r = run_cdready({empty}, {"PATH=" + dir.path + "/nowhere"});
    EXPECT_EQ(r.out, report("", "", 0, 1, "Unknown error\n"));
}

TEST_F(Device, FindMountRoot)
{
    REQUIRE_NAMESPACE();
    const std::string outer = dir / "outer";
    const std::string inner = dir / "outer/a/b/inner";
    // inner is mounted three levels inside outer, so climbing from a file in inner must stop at
    // inner's root. Climbing in outer must pass over the nested mount.
    mount_tmpfs(outer);
    mount_tmpfs(inner);
    write_file(outer + "/a/b/file.txt", "x");
    write_file(inner + "/c/d/deep.txt", "x");
    std::filesystem::create_symlink(inner + "/c", dir / "link");
    struct stat outer_st, inner_st, root_st;
    ASSERT_EQ(stat(outer.c_str(), &outer_st), 0);
    ASSERT_EQ(stat(inner.c_str(), &inner_st), 0);
    ASSERT_EQ(stat("/", &root_st), 0);
    struct Case {
        const char* label;
        std::string path;
        dev_t dev;
        int want;
        std::string mount_point;
    };
    // Each device number comes from stat of the matching mount. A path on another device, or one
    // that does not exist, gives 1.
    const Case cases[] = {
        {"file three levels down", inner + "/c/d/deep.txt", inner_st.st_dev, 0, inner},
        {"the mount point itself", inner, inner_st.st_dev, 0, inner},
        {"outer mount around a nested one", outer + "/a/b/file.txt", outer_st.st_dev, 0, outer},
        {"directory in the outer mount", outer + "/a/b", outer_st.st_dev, 0, outer},
        {"through a symbolic link", dir / "link/d", inner_st.st_dev, 0, inner},
        {"root file system climbs to /", "/etc", root_st.st_dev, 0, "/"},
        {"wrong device", outer + "/a", inner_st.st_dev, 1, ""},
        {"missing path", dir / "nope", inner_st.st_dev, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The buffer starts empty, so an empty result shows find_mount_root wrote nothing when it
        // failed.
        char mp[PATH_BUF] = "";
        EXPECT_EQ(find_mount_root(c.path.c_str(), mp, c.dev), c.want);
        EXPECT_EQ(std::string(mp), c.mount_point);
    }
}

TEST_F(Device, FindBlockDeviceOnALoopDevice)
{
    REQUIRE_NAMESPACE();
    const std::string image = dir / "disk.ext2";
    ASSERT_TRUE(tool({"truncate", "-s", "2M", image}));
    ASSERT_TRUE(tool({"mkfs.ext2", "-q", "-F", image}));
    const std::string loop = attach_loop(image);
    if (loop.empty())
        GTEST_SKIP() << "no free loop device";
    const std::string where = dir / "ext2";
    std::filesystem::create_directories(where);
    ASSERT_EQ(mount(loop.c_str(), where.c_str(), "ext2", MS_RDONLY, nullptr), 0) << strerror(errno);
    mounts.push_back(where);
    struct stat st;
    // mkfs.ext2 creates lost+found, so stat of it gives the device number of the mounted loop
    // device.
    ASSERT_EQ(stat((where + "/lost+found").c_str(), &st), 0);
    char name[PATH_BUF] = "";
    EXPECT_EQ(find_block_device(st.st_dev, name), 0);
    EXPECT_EQ(std::string(name), loop);
    char none[PATH_BUF] = "";
    // A device number with no node in /dev gives -1 and leaves the name untouched.
    EXPECT_EQ(find_block_device(makedev(4095, 1048575), none), -1);
    EXPECT_STREQ(none, "");
}

TEST_F(Device, FindSupermountEntry)
{
    REQUIRE_NAMESPACE();
    struct Case {
        const char* label;
        std::string fstab;
        int want;
        const char* device;
        const char* mount_point;
    };
    // Fields are split on blanks or tabs. A type field merely containing "supermount" matches.
    // dev= is taken from anywhere in the options, without its newline. Lines without dev= or with
    // three fields are passed over, comment lines are not, and the first match wins.
    const Case cases[] = {
        {"the usual line", "none /mnt/cdrom supermount dev=/dev/hdc,fs=auto,ro 0 0\n", 0, "/dev/hdc", "/mnt/cdrom"},
        {"tabs separate too", "none\t/mnt/cd\tsupermount\tro,dev=/dev/sr0\t0 0\n", 0, "/dev/sr0", "/mnt/cd"},
        {"no dev= passed over, later line taken",
         "none /mnt/a supermount fs=auto 0 0\nnone /mnt/b subfs,supermount ro,dev=/dev/hdd 0 0\n", 0, "/dev/hdd",
         "/mnt/b"},
        {"dev= ending the line keeps no newline", "none /mnt/cdrom supermount ro,dev=/dev/hdc\n", 0, "/dev/hdc",
         "/mnt/cdrom"},
        {"dev= ending the last line without newline", "none /mnt/cdrom supermount dev=/dev/hdc", 0, "/dev/hdc",
         "/mnt/cdrom"},
        {"a comment line is split like any other", "# /mnt/c supermount dev=/dev/x\n", 0, "/dev/x", "/mnt/c"},
        {"three fields are passed over", "/dev/hdc /mnt/cdrom supermount\n", RC_NO_SUPERMOUNT_ENTRY, "", ""},
        {"first match wins", "a /m1 supermount dev=/d1\nb /m2 supermount dev=/d2\n", 0, "/d1", "/m1"},
        {"no supermount line", "/dev/sda1 / ext4 defaults 0 1\n", RC_NO_SUPERMOUNT_ENTRY, "", ""},
        {"empty file", "", RC_NO_SUPERMOUNT_ENTRY, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        use_fstab(c.fstab);
        char device[PATH_BUF] = "", mp[PATH_BUF] = "";
        EXPECT_EQ(find_supermount_entry(device, mp), c.want);
        EXPECT_STREQ(device, c.device);
        EXPECT_STREQ(mp, c.mount_point);
        // This case's bind comes off at once, so the next case's fstab is the only one bound.
        umount2("/etc/fstab", MNT_DETACH);
        mounts.pop_back();
    }
    // No /etc/fstab at all: an empty tmpfs over /etc in this namespace.
    mount_tmpfs("/etc");
    char device[PATH_BUF] = "", mp[PATH_BUF] = "";
    testing::internal::CaptureStderr();
    EXPECT_EQ(find_supermount_entry(device, mp), RC_UNKNOWN_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not parse /etc/fstab to look for supermount volumes: No such file or directory\n");
}

TEST_F(Device, DirHasEntries)
{
    std::filesystem::create_directories(dir / "empty");
    write_file(dir / "one/file", "");
    EXPECT_EQ(dir_has_entries((dir / "empty").c_str()), 0);
    EXPECT_EQ(dir_has_entries((dir / "one").c_str()), 1);
    // A directory that does not exist counts as empty.
    EXPECT_EQ(dir_has_entries((dir / "missing").c_str()), 0);
}

// This kernel has neither isofs nor supermount: a preloaded stand-in makes
// statfs report their type numbers under one directory, and stat the device
// number of a loop device that holds a real ISO image. What is real: the
// image, the loop device, /dev, /etc/fstab (a test copy) and the tree.
class StandIn : public Device {
protected:
    // Builds a Rock Ridge image with Hidden.dat marked hidden, plus a plain copy of the same tree
    // at cdrom. The checker walks that copy as the mounted disc while reading the volume from the
    // loop device.
    void SetUp() override
    {
        Device::SetUp();
        // Without the namespace no image is built; each test then skips through REQUIRE_NAMESPACE.
        if (!in_private_namespace)
            return;
        for (const char* f : {"Setup.exe", "Data/Read Me.txt", "Data/Hidden.dat"})
            write_file(dir / (std::string("src/") + f), "x");
        image = dir / "disc.iso";
        ASSERT_TRUE(tool({"genisoimage", "-quiet", "-R", "-hidden", "Hidden.dat", "-o", image,
                          dir / "src"}));
        std::filesystem::copy(dir / "src", dir / "cdrom", std::filesystem::copy_options::recursive);
        mount_point = dir / "cdrom";
    }
    // The preloaded library changes answers only for paths under the prefix. The type is the
    // statfs number in hex, matching device.cpp's constants, and the device is given as
    // major:minor.
    std::vector<std::string> env(const char* type, const std::string& devno)
    {
        return {std::string("LD_PRELOAD=") + CDREADY_FAKE_FS, "CDREADY_FAKE_FS_PREFIX=" + mount_point,
                std::string("CDREADY_FAKE_FS_TYPE=") + type, "CDREADY_FAKE_FS_DEV=" + devno};
    }
    std::string image;
    std::string mount_point;
};

TEST_F(StandIn, IsoBranch)
{
    REQUIRE_NAMESPACE();
    const std::string loop = attach_loop(image);
    if (loop.empty())
        GTEST_SKIP() << "no free loop device";
    struct stat st;
    ASSERT_EQ(stat(loop.c_str(), &st), 0);
    // The loop node's own device number, which stat under the prefix reports as st_dev, so
    // find_block_device finds that node.
    const std::string devno = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));

    // Every file on the image is present in the copy, so RC is 0, and an isofs type is never
    // mounted over (MOUNTED=0).
    run_result r = run_cdready({mount_point + "/Data/Read Me.txt"}, env("9660", devno));
    EXPECT_EQ(r.out, report(loop, mount_point, 0, 0, "")) << r.err;
    EXPECT_EQ(r.exit_code(), 0);

    std::filesystem::remove(mount_point + "/Data/Hidden.dat");
    std::filesystem::remove(mount_point + "/Setup.exe");
    // Data/ comes first: its result (2) ends the walk before Setup.exe.
    r = run_cdready({mount_point}, env("9660", devno));
    EXPECT_EQ(r.out, report(loop, mount_point, 0, 2,
                            "NOHIDDEN:  A hidden file is on the CD but cannot be found on the file system\n"));
    EXPECT_EQ(r.exit_code(), 2);
    EXPECT_EQ(r.err, "Could not find file Hidden " + mount_point + "/Data/Hidden.dat\n");

    // A disc whose device has no node in /dev.
    r = run_cdready({mount_point}, env("9660", "4095:1048575"));
    EXPECT_EQ(r.out, report("", "", 0, 8, "Could not find the device corresponding to the CD Rom\n"));
    // Only the prefix and suffix are compared, since the errno value between them can vary.
    EXPECT_EQ(r.err.rfind("Error -1 (errno ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("):  could not find a CD device for [" + mount_point + "]\n"), std::string::npos);
}

// The udf driver's type number, as a disc mounted as UDF shows it.
TEST_F(StandIn, UdfBranch)
{
    REQUIRE_NAMESPACE();
    const std::string bridge = dir / "bridge.iso";
    // A bridge image holds both a Joliet and a UDF tree. Only the UDF record of Hidden.dat is
    // marked hidden.
    ASSERT_TRUE(tool({"genisoimage", "-quiet", "-J", "-udf", "-o", bridge, dir / "src"}));
    ASSERT_TRUE(hide_udf_identifier(bridge, "Hidden.dat"));
    const std::string loop = attach_loop(bridge);
    // This image has no UDF tree, so probe_udf_volume can fail on it.
    const std::string plain = attach_loop(image);
    if (loop.empty() || plain.empty())
        GTEST_SKIP() << "no free loop device";
    auto devno = [](const std::string& node) {
        struct stat st;
        stat(node.c_str(), &st);
        return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    };

    run_result r = run_cdready({mount_point + "/Data/Read Me.txt"}, env("15013346", devno(loop)));
    EXPECT_EQ(r.out, report(loop, mount_point, 0, 0, "")) << r.err;
    EXPECT_EQ(r.exit_code(), 0);
    r = run_cdready({"--debug", mount_point}, env("15013346", devno(loop)));
    EXPECT_NE(r.out.find("UDF tree found, block size 2048\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[(hidden) " + mount_point + "/Data/Hidden.dat|OK]\n"), std::string::npos) << r.out;

    // Mounted without unhide: the file the UDF tree marks hidden is missing.
    std::filesystem::remove(mount_point + "/Data/Hidden.dat");
    r = run_cdready({mount_point}, env("15013346", devno(loop)));
    EXPECT_EQ(r.out, report(loop, mount_point, 0, 2,
                            "NOHIDDEN:  A hidden file is on the CD but cannot be found on the file system\n"));
    EXPECT_EQ(r.err, "Could not find file Hidden " + mount_point + "/Data/Hidden.dat\n");

    // No UDF tree to read on the device: the answer such a disc always had,
    // why on standard error only.
    r = run_cdready({mount_point}, env("15013346", devno(plain)));
    EXPECT_EQ(r.out, report("", "", 0, 512, "File given is not an ISO device\n"));
    EXPECT_EQ(r.err, "Error:  cannot read the UDF tree of " + plain + ": no anchor volume descriptor\n");
    r = run_cdready({"--quiet", mount_point}, env("15013346", devno(plain)));
    EXPECT_EQ(r.out + r.err, "");
    // 512 & 0xFF is 0.
    EXPECT_EQ(r.exit_code(), 512 & 0xFF);

    // A disc mounted as UDF with nothing in it is no empty mount point:
    // nothing is mounted over it (mount here only writes down its call).
    const std::string empty = dir / "empty udf";
    std::filesystem::create_directories(empty);
    write_file(dir / "bin/mount", "#!/bin/sh\necho \"$@\" >>\"$FAKE_MOUNT_LOG\"\n");
    chmod((dir / "bin/mount").c_str(), 0755);
    std::vector<std::string> e = env("15013346", devno(loop));
    // e[1] is the prefix entry in env()'s order, pointed here at the empty directory.
    e[1] = "CDREADY_FAKE_FS_PREFIX=" + empty;
    e.push_back("PATH=" + dir / "bin" + ":/usr/bin:/bin");
    e.push_back("FAKE_MOUNT_LOG=" + dir / "mount.log");
    r = run_cdready({empty}, e);
    EXPECT_EQ(r.out, report(loop, empty, 0, 6,
                            "NOHIDDEN:  A hidden file is on the CD but cannot be found on the file system\n"
                            "NOJOLIET:  A file is on the CD but cannot be found on the file system\n"))
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "mount.log"));

    // A UDF disc whose device has no node in /dev: as for isofs.
    r = run_cdready({mount_point}, env("15013346", "4095:1048575"));
    EXPECT_EQ(r.out, report("", "", 0, 8, "Could not find the device corresponding to the CD Rom\n"));
}

TEST_F(StandIn, SupermountBranch)
{
    REQUIRE_NAMESPACE();
    // The disc is read from the device named by "dev=": here the image itself.
    use_fstab("none " + mount_point + " supermount fs=auto,dev=" + image + "\n");
    run_result r = run_cdready({mount_point + "/Data"}, env("9FA1", "7:0"));
    EXPECT_EQ(r.out, report(image, mount_point, 0, 1024, "CD System is using Supermount\n")) << r.err;
    // 1024 is RC_SUPERMOUNT alone; find_supermount_entry added nothing.
    EXPECT_EQ(r.exit_code(), 0);  // 1024: the low eight bits are 0

    std::filesystem::remove(mount_point + "/Setup.exe");
    r = run_cdready({mount_point}, env("9FA1", "7:0"));
    // Missing Setup.exe adds RC_NOJOLIET: 1024 | 4 = 1028, exit 4.
    EXPECT_EQ(r.out, report(image, mount_point, 0, 1028,
                            "NOJOLIET:  A file is on the CD but cannot be found on the file system\n"
                            "CD System is using Supermount\n"));
    EXPECT_EQ(r.exit_code(), 4);

    use_fstab("/dev/sda1 / ext4 defaults 0 1\n");
    r = run_cdready({mount_point}, env("9FA1", "7:0"));
    // No supermount line adds RC_NO_SUPERMOUNT_ENTRY: 1024 | 16 = 1040, exit 16.
    EXPECT_EQ(r.out, report("", "", 0, 1040,
                            "Could not find a supertmount entry in /etc/fstab\nCD System is using Supermount\n"));
    EXPECT_EQ(r.exit_code(), 16);

    mount_tmpfs("/etc");
    r = run_cdready({mount_point}, env("9FA1", "7:0"));
    // An unreadable fstab adds RC_UNKNOWN_ERROR: 1024 | 1 = 1025.
    EXPECT_EQ(r.out, report("", "", 0, 1025, "Unknown error\nCD System is using Supermount\n"));
    EXPECT_EQ(r.err, "Could not parse /etc/fstab to look for supermount volumes: No such file or directory\n");
}

}  // namespace

int main(int argc, char** argv)
{
    // Runs before the namespace is made, so gtest removes its own flags from argv first.
    testing::InitGoogleTest(&argc, argv);
    // Every mount these tests make stays inside this process's own namespace.
    if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        in_private_namespace = true;
    return RUN_ALL_TESTS();
}
