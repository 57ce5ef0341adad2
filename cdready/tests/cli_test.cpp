// cdready tests: the real binary's command line, report, help text, exit
// statuses and --debug output, byte for byte.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace testsupport;

namespace {

// Must equal print_help's output byte for byte; the two change together.
const std::string help_text =
    "Usage:\n"
    "    cdready [--quiet] [--debug] [--help] file-spec\n"
    "\n"
    "cdready will attempt to verify that a given CD file path is ready\n"
    "for use by Wine.  It tests the device for write capability, and\n"
    "to see if there are any hidden or long file names that can't be\n"
    "seen by the Linux isofs driver.\n"
    "\n"
    "    --quiet     keeps cdready from printing as many messages as possible\n"
    "    --debug     prints extra messages\n"
    "    --iso       The file is an ISO image, just for testing\n"
    "    --sbsector N  with --iso: the session to check starts at block N\n"
    "    --help      generates this help\n";

// The four report lines cdready_main prints, then the warning lines expected for rc.
std::string report(const std::string& dev, const std::string& mnt, int mounted, int rc, const std::string& lines)
{
    return "DEVICE_NAME=" + dev + "\nMOUNT_POINT=" + mnt + "\nMOUNTED=" + std::to_string(mounted) +
           "\nRC=" + std::to_string(rc) + "\n" + lines;
}

class Cli : public testing::Test {
protected:
    // Each test gets a fresh temp_dir holding a one-file tree and empty.iso, made of a primary
    // descriptor, a terminator and a root of dot entries, which the image cases expect to check
    // with rc 0.
    void SetUp() override
    {
        write_file(dir / "tree/file.txt", "x");
        iso_fixture iso;
        iso.primary(20, 2048);
        iso.terminator(17);
        iso.dots(20, 2048, 20, 2048);
        iso.save(dir / "empty.iso");
    }
    temp_dir dir;
};

TEST_F(Cli, Table)
{
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;  // exact, unless err_tail is set
        // Set where getopt prints its own diagnostic first, whose wording comes from the C
        // library. Only the tail is compared, and something must come before it.
        bool err_tail = false;
    };
    const std::string missing = dir / "missing";
    const std::string tree = dir / "tree";
    const std::string image = dir / "empty.iso";
    // Exit 32 is RC_BAD_PARAMETER and 64 an image that cannot be opened. rc 512 exits with 0,
    // because only its low 8 bits reach the status. --quiet drops the stderr messages as well as
    // the report. Block 4294967295 lies far past the image, so the descriptor read gets 0 bytes
    // with errno still 0, hence "Error 0 ... Success".
    const Case cases[] = {
        {"no arguments", {}, 32, "", "Error:  you must supply a file path; specify --help for usage\n"},
        {"only options", {"-q", "-d"}, 32, "", "Error:  you must supply a file path; specify --help for usage\n"},
        {"two paths", {tree, tree}, 32, "", "Error:  you can only supply one file path\n"},
        {"--help alone", {"--help"}, 0, help_text, ""},
        {"-h after a path", {tree, "-h"}, 0, help_text, ""},
        {"-h before a second path", {"-h", tree, tree}, 0, help_text, ""},
        {"unknown long option before --help", {"--bogus", "--help"}, 32, "",
         "Error:  unknown argument, specify --help for usage.\n", true},
        {"unknown short option", {"-x", tree}, 32, "", "Error:  unknown argument, specify --help for usage.\n", true},
        {"missing path", {missing}, 1, report("", "", 0, 1, "Unknown error\n"),
         "Error -1 (errno 2):  could not stat [" + missing + "]\n"},
        {"missing path, quiet", {"--quiet", missing}, 1, "", ""},
        {"directory on a disk: 512 leaves 0 in the exit status", {tree}, 0,
         report("", "", 0, 512, "File given is not an ISO device\n"), ""},
        {"file on a disk", {tree + "/file.txt"}, 0, report("", "", 0, 512, "File given is not an ISO device\n"), ""},
        {"device node", {"/dev/null"}, 0, report("", "", 0, 512, "File given is not an ISO device\n"), ""},
        {"image", {"--iso", image}, 0, report("", "", 0, 0, ""), ""},
        {"image, option after the path", {image, "-i"}, 0, report("", "", 0, 0, ""), ""},
        {"image, quiet", {"-qi", image}, 0, "", ""},
        {"image missing", {"--iso", missing}, 64,
         report("", "", 0, 64, "Cannot open CD device file to test for problems\n"),
         "Error opening: " + missing + ": No such file or directory\n"},
        {"image missing, quiet", {"--iso", "--quiet", missing}, 64, "", ""},
        {"--sbsector without --iso", {"--sbsector", "0", tree}, 32, "", "Error:  --sbsector goes with --iso only\n"},
        {"--sbsector not a number", {"--iso", "--sbsector=-1", image}, 32, "",
         "Error:  --sbsector takes a block number, not [-1]\n"},
        {"--sbsector beyond 32 bits", {"--iso", "--sbsector", "4294967296", image}, 32, "",
         "Error:  --sbsector takes a block number, not [4294967296]\n"},
        {"--sbsector 0 is the first session", {"--iso", "--sbsector", "0", image}, 0, report("", "", 0, 0, ""), ""},
        {"--sbsector past the image's end", {"--iso", "--sbsector=4294967295", image}, 1,
         report("", "", 0, 1, "Unknown error\n"), "Error 0 reading primary descriptor in " + image + ": Success\n"},
        {"image that is a directory", {"--iso", tree}, 1, report("", "", 0, 1, "Unknown error\n"),
         "Error -1 reading primary descriptor in " + tree + ": Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const run_result r = run_cdready(c.args);
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.err_tail) {
            // A fatal check first, so substr below never gets a start past the end; a failure ends
            // the whole test, not just this case.
            ASSERT_GE(r.err.size(), c.err.size());
            EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
            EXPECT_GT(r.err.size(), c.err.size()) << "getopt's own diagnostic comes first";
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST_F(Cli, WarningsInTableOrder)
{
    testing::internal::CaptureStdout();
    // 0x7FF sets the low 11 bits, so one line is expected for each of the 11 rows, in table order.
    print_warnings(0x7FF);
    // printf output sits in stdout's buffer until flushed and would otherwise be missing from the
    // capture.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unknown error\n"
              "NOHIDDEN:  A hidden file is on the CD but cannot be found on the file system\n"
              "NOJOLIET:  A file is on the CD but cannot be found on the file system\n"
              "Could not find the device corresponding to the CD Rom\n"
              "Could not find a supertmount entry in /etc/fstab\n"
              "Bad Parameter\n"
              "Cannot open CD device file to test for problems\n"
              "Only root can mount CD device\n"
              "No write access to the CD device\n"
              "File given is not an ISO device\n"
              "CD System is using Supermount\n");
}

TEST_F(Cli, DebugLayout)
{
    // Root: ".", "..", a Rock Ridge file, an even-length name with its pad
    // byte, and a hidden file. A Joliet-less supplementary descriptor is
    // announced, but its tree (an empty sector) is not the one walked.
    iso_fixture iso;
    iso.primary(20, 2048);
    iso.descriptor(17, 2, 30, 2048, "   ");
    iso.terminator(18);
    struct Rec {
        size_t offset;
        size_t length;
    };
    // Offset and full length of each record, so the expected dumps can be cut from the image's own
    // bytes.
    std::vector<Rec> recs;
    // Block 20, the extent that the '.' and '..' records point to.
    size_t off = 20 * SECTOR;
    auto add = [&](uint32_t extent, uint8_t flags, const std::string& ident, const std::string& su) {
        // record() returns the record's length, so the next one starts right after it.
        const size_t len = iso.record(off, extent, 0, flags, ident, su);
        recs.push_back({off, len});
        off += len;
    };
    // Identifier bytes 0 and 1 are ISO 9660's '.' and '..'. Flag 0x02 marks a directory and flag 1
    // a hidden entry.
    add(20, 0x02, std::string(1, '\0'), "");
    add(20, 0x02, std::string(1, '\1'), "");
    add(0, 0, "ALPHA.TXT;1", iso_fixture::nm("Alpha Beta.txt"));
    add(0, 0, "BB.TXT;1", "");
    add(0, 1, "SECRET.;1", "");
    iso.save(dir / "debug.iso");

    auto dump = [&](const char* title, size_t at, size_t n) {
        return reference_dump(title, iso.bytes.data() + at, (int)n);
    };
    std::string want = "Supplementary record found\n";
    for (size_t i = 0; i < recs.size(); ++i) {
        const size_t at = recs[i].offset;
        // Byte 32 of an ISO 9660 directory record holds the identifier length. The identifier
        // starts at byte 33, after the 33-byte fixed part dumped first.
        const size_t n = iso.bytes[at + 32];
        want += dump("Dir entry", at, std::min<size_t>(recs[i].length, 33));
        want += dump("Name ", at + 33, n);
        // What follows the identifier is either a single pad byte after an even-length identifier
        // (BB.TXT;1 has 8) or the system use area. For ALPHA.TXT;1 that area is the NM entry,
        // whose name starts 5 bytes in, after its header.
        const size_t extra = recs[i].length - 33 - n;
        if (extra > 1) {
            want += dump("Skip", at + 33 + n, extra);
            want += dump("RR name", at + 33 + n + 5, extra - 5);
        }
        // The path lines sit between the name dumps and the pad message. The names are as the
        // driver shows them: the Rock Ridge name, a plain name lowercased without its ;1, and a
        // trailing dot dropped. The '.' and '..' records get no path line.
        if (i == 2)
            want += "[/Alpha Beta.txt|BAD]\n";
        if (i == 3)
            want += "[/bb.txt|BAD]\n";
        if (i == 4)
            want += "[(hidden) /secret|BAD]\n";
        if (extra == 1)
            want += "Skipping 1 pad bytes\n";
    }
    want += report("", "", 0, 0, "");
    // The expected text is exact, so any change to the --debug output format shows up here.
    const run_result r = run_cdready({"--debug", "--iso", dir / "debug.iso"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
}

}  // namespace
