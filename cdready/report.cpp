// cdready: command line, the order of the steps and the result report.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <getopt.h>

#include "cdready.h"

// print_warnings walks these rows in this order, not in bit order. The tests expect 1 as
// RC_UNKNOWN_ERROR, 32 as RC_BAD_PARAMETER, 64 as RC_CANNOT_OPEN_DEVICE and 512 as RC_NOT_ISO, and
// they compare the messages byte for byte.
const warning_row warnings[11] = {
    {RC_UNKNOWN_ERROR, "Unknown error"},
    {RC_NOHIDDEN, "NOHIDDEN:  A hidden file is on the CD but cannot be found on the file system"},
    {RC_NOJOLIET, "NOJOLIET:  A file is on the CD but cannot be found on the file system"},
    {RC_NO_DEVICE, "Could not find the device corresponding to the CD Rom"},
    {RC_NO_SUPERMOUNT_ENTRY, "Could not find a supertmount entry in /etc/fstab"},
    {RC_BAD_PARAMETER, "Bad Parameter"},
    {RC_CANNOT_OPEN_DEVICE, "Cannot open CD device file to test for problems"},
    {RC_NOT_ROOT, "Only root can mount CD device"},
    {RC_NO_WRITE_ACCESS, "No write access to the CD device"},
    {RC_NOT_ISO, "File given is not an ISO device"},
    {RC_SUPERMOUNT, "CD System is using Supermount"},
};

// The tests compare this text byte for byte, so any change here goes with the same change to
// help_text in cli_test.cpp.
void print_help()
{
    printf("Usage:\n");
    printf("    cdready [--quiet] [--debug] [--help] file-spec\n");
    printf("\n");
    printf("cdready will attempt to verify that a given CD file path is ready\n");
    printf("for use by Wine.  It tests the device for write capability, and\n");
    printf("to see if there are any hidden or long file names that can't be\n");
    printf("seen by the Linux isofs driver.\n");
    printf("\n");
    printf("    --quiet     keeps cdready from printing as many messages as possible\n");
    printf("    --debug     prints extra messages\n");
    printf("    --iso       The file is an ISO image, just for testing\n");
    printf("    --sbsector N  with --iso: the session to check starts at block N\n");
    printf("    --help      generates this help\n");
}

// One line for each row whose bit is set in rc; rc 0 prints nothing.
void print_warnings(int rc)
{
    for (const warning_row& w : warnings)
        if ((unsigned)rc & w.bit)
            printf("%s\n", w.message);
}

namespace {

// Above any char value, so getopt_long cannot confuse it with a short option letter.
enum : int { OPT_SBSECTOR = 256 };

// At most 10 digits keep v below 10^10, so the sum cannot overflow 64 bits, and the bound below
// then keeps it to 32 bits. Example: "4294967296" has 10 digits but exceeds UINT32_MAX and fails;
// "-1" fails on its '-'.
bool block_number(const char* text, int64_t* value)
{
    if (!*text || strlen(text) > 10)
        return false;
    int64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
    }
    if (v > UINT32_MAX)
        return false;
    *value = v;
    return true;
}

// The file path from the command line, or nullptr with *rc what to exit with.
const char* parse_command_line(int argc, char** argv, int* rc)
{
    static const option long_options[] = {
        {"quiet", no_argument, nullptr, 'q'},
        {"debug", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {"iso", no_argument, nullptr, 'i'},
        {"sbsector", required_argument, nullptr, OPT_SBSECTOR},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    // GNU getopt_long moves options that follow the path ahead of it, so "image -i" works. An
    // unknown option makes it print its own message and return '?', which falls to default.
    while ((c = getopt_long(argc, argv, "qdhi", long_options, nullptr)) != -1) {
        switch (c) {
        case 'd':
            cdready.debug_flag = 1;
            break;
        case 'i':
            cdready.iso_test_flag = 1;
            break;
        case 'q':
            cdready.quiet_flag = 1;
            break;
        // Help returns at once with 0, before the paths are counted, so "-h a b" prints help. An
        // error in an earlier argument still wins, as with "--bogus --help".
        case 'h':
            print_help();
            *rc = 0;
            return nullptr;
        case OPT_SBSECTOR:
            // A block number as the kernel's sbsector= takes it, 32 bits.
            if (!block_number(optarg, &cdready.sbsector)) {
                fprintf(stderr, "Error:  --sbsector takes a block number, not [%s]\n", optarg);
                *rc = RC_BAD_PARAMETER;
                return nullptr;
            }
            break;
        default:
            fprintf(stderr, "Error:  unknown argument, specify --help for usage.\n");
            *rc = RC_BAD_PARAMETER;
            return nullptr;
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "Error:  you must supply a file path; specify --help for usage\n");
        *rc = RC_BAD_PARAMETER;
        return nullptr;
    }
    // Checked after all options are read, so --sbsector and --iso may come in either order; a
    // value of 0 or more counts as given.
    if (cdready.sbsector >= 0 && !cdready.iso_test_flag) {
        // A mounted disc's session is the one its mount shows.
        fprintf(stderr, "Error:  --sbsector goes with --iso only\n");
        *rc = RC_BAD_PARAMETER;
        return nullptr;
    }
    const char* path = argv[optind++];
    if (optind < argc) {
        fprintf(stderr, "Error:  you can only supply one file path\n");
        *rc = RC_BAD_PARAMETER;
        return nullptr;
    }
    return path;
}

}  // namespace

int cdready_main(int argc, char** argv)
{
    int rc = 0;
    const char* path = parse_command_line(argc, argv, &rc);
    if (!path)
        return rc;

    // Left empty unless locate_cd fills them, so --iso runs and early failures report empty
    // DEVICE_NAME and MOUNT_POINT.
    char device_name[PATH_BUF] = "";
    char mount_point[PATH_BUF] = "";
    int mounted = 0;
    int tree = TREE_ISO9660;
    if (cdready.iso_test_flag) {
        rc = check_iso_volume(path, mount_point);
    } else {
        // locate_cd's bits are kept and the check's are OR-ed on. 0x2FF covers every bit but 256
        // and 1024: rc 1280 leaves 0, so the tree is checked, while rc 512 leaves 512 and it is
        // not.
        rc = locate_cd(path, device_name, mount_point, &mounted, &tree);
        // Bits 256 and 1024 alone still let the disc be read. The tree read
        // is the one whose names the mount shows.
        if ((rc & 0x2FF) == 0)
            rc |= tree == TREE_UDF ? check_udf_volume(device_name, mount_point)
                                   : check_iso_volume(device_name, mount_point);
    }
    // Quiet mode prints no report; the status is still rc.
    if (cdready.quiet_flag)
        return rc;
    // The RC line shows rc in full. The tests expect an exit status of 0 for rc 512, since only
    // its low 8 bits reach the status.
    printf("DEVICE_NAME=%s\n", device_name);
    printf("MOUNT_POINT=%s\n", mount_point);
    printf("MOUNTED=%d\n", mounted);
    printf("RC=%d\n", rc);
    print_warnings(rc);
    return rc;
}
