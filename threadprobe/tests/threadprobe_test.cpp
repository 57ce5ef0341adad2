// End-to-end tests of threadprobe: the real binary, every branch driven by the
// environment it meets (preloaded libraries, thread libraries, namespaces).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "process.h"

namespace {

using Launch = test_support::tool_launch;
using Outcome = test_support::outcome;

// Read once for the whole run; it decides how without_gettid hides the gettid call: a seccomp
// wrapper natively, a library preloaded into the emulator otherwise.
const bool emulated = test_support::emulated();

// Starts a fresh Launch holding only the arguments and the name the program is called by; the
// helpers below that take a Launch add wrappers and environment on top of it.
Launch arguments(std::vector<std::string> args, std::string argv0 = "")
{
    Launch launch;
    launch.args = std::move(args);
    launch.argv0 = std::move(argv0);
    return launch;
}

// open_fd: a descriptor left open on /dev/zero for the program.
Outcome probe(Launch launch, int open_fd = -1)
{
    // Set here rather than by the helpers, so every chain of helpers ends up running threadprobe
    // itself.
    launch.program = THREADPROBE;
    test_support::command c = test_support::tool_command(launch);
    c.timeout = std::chrono::seconds(60);
    if (open_fd >= 0)
        c.in_child = [open_fd] {
            const int fd = open("/dev/zero", O_RDONLY);
            if (fd != open_fd) {
                dup2(fd, open_fd);
                close(fd);
            }
        };
    return test_support::run(c);
}

std::string nptl_version()
{
    // Zeroed and sized like the probe's own buffer, so a failing confstr gives "" and a long
    // version is cut at the same 99 characters in both.
    char version[100] = {};
    confstr(_CS_GNU_LIBPTHREAD_VERSION, version, sizeof version);
    return version;
}

const std::string tls_yes = "Testing for TLS support... yes\n";
const std::string errno_yes = "Testing for errno_location... yes\n";
const std::string errno_no = "Testing for errno_location... no\n";
const std::string patch_yes = "Testing for patchable errno_location... yes\n";
const std::string patch_no = "Testing for patchable errno_location... no\n";
// Built from this host's answer, so the expected line matches whatever NPTL version the probe
// reports here.
const std::string nptl_line = "Testing for thread package... NPTL (" + nptl_version() + ")\n";
const std::string linuxthreads_lines = "Testing for pthread library... linuxthreads\n"
                                       "Testing for TLS after pthread load... yes\n";

// Mirrors print_usage; program is the argv0 the run was given.
std::string usage(const std::string& program)
{
    return "Usage: " + program + " [flags]\n"
           "Options:\n"
           "    -h  Display this help\n"
           "    -t  Print which threading variant to use for Wine\n";
}

// Runs the probe where no libpthread.so.0 can be found.
Launch without_libpthread(Launch launch)
{
    // Put first in the wrapper list, ahead of any wrapper already there.
    launch.wrapper.insert(launch.wrapper.begin(), HIDE_LIBPTHREAD);
    return launch;
}

Launch with_thread_library(const char* folder, Launch launch = {})
{
    // Goes to the probe's own environment, so its dlopen of libpthread.so.0 searches folder before
    // the system directories.
    launch.guest_env.push_back(std::string("LD_LIBRARY_PATH=") + folder);
    return launch;
}

// Runs the probe on what looks like a kernel without the gettid call. Natively
// a seccomp filter answers ENOSYS to it. Under qemu-i386 that filter would hit
// the emulator too, which asks gettid itself when it starts a guest thread and
// then hands the guest a failed clone with the thread still running; there a
// library preloaded into the emulator fails only the guest's own calls.
Launch without_gettid(Launch launch = {})
{
    if (!emulated) {
        // Assignment replaces any wrapper already set, so without_libpthread must be applied after
        // this, not before. Each rule names an architecture, the gettid number there (224 on i386,
        // 186 on x86_64) and the error to answer, 38 being ENOSYS on Linux.
        launch.wrapper = {PYTHON3, SECCOMP_RUN, "i386:224:38", "x86_64:186:38", "--"};
    } else {
        // host_env reaches the emulator rather than the guest, so the library is loaded into qemu
        // itself.
        launch.host_env.push_back(std::string("LD_PRELOAD=") + QEMU_NO_GETTID);
    }
    return launch;
}

Launch preloading(const char* shim, Launch launch = {})
{
    // Preloaded into the probe, so the shim's symbols are found before the C library's.
    launch.guest_env.push_back(std::string("LD_PRELOAD=") + shim);
    return launch;
}

TEST(FullRun, ThisHostStoresErrorsInternallyAndHasNptl)
{
    // This C library sets errno inside itself: neither the export nor the patch reaches it.
    Outcome r = probe({});
    // Status 3 is set last, after the errno tests, so an NPTL host ends with 3 whatever the errno
    // lines say.
    EXPECT_EQ(r.out, tls_yes + errno_no + patch_no + nptl_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 3);
}

TEST(FullRun, ErrnoBranchesKeepNptlStatusThree)
{
    struct Case {
        const char* name;
        const char* shim;
        std::string errno_lines;
    };
    // Each shim drives one branch of the errno tests; the thread-package line and status stay the
    // same for all of them.
    const Case cases[] = {
        {"errors through the exported accessor", SHIM_EXPORT, errno_yes},
        {"errors through the C library's accessor", SHIM_PATCH, errno_no + patch_yes},
        {"code pages cannot be made writable", SHIM_REFUSE, errno_no + patch_no},
        {"accessor entry straddles two pages", SHIM_STRADDLE, errno_no + patch_yes},
        {"C library's accessor not found", SHIM_NO_ACCESSOR, errno_no + patch_no},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = probe(preloading(c.shim));
        EXPECT_EQ(r.out, tls_yes + c.errno_lines + nptl_line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 3);
    }
}

TEST(FullRun, StatusWithoutThreadLibraryTellsTheErrnoOutcome)
{
    // The loader's own dlerror text, copied by the probe at the failure.
    const std::string missing = "Testing for pthread library... error (libpthread.so.0: cannot open "
                                "shared object file: No such file or directory)\n";
    struct Case {
        const char* name;
        const char* shim; // nullptr: none
        std::string errno_lines;
        int status;
    };
    // With the thread probe failing, the status is whatever the errno tests left: 0 when the
    // export works, 1 when only the patch does, 2 when neither does.
    const Case cases[] = {
        {"export works", SHIM_EXPORT, errno_yes, 0},
        {"patch works", SHIM_PATCH, errno_no + patch_yes, 1},
        {"neither works", nullptr, errno_no + patch_no, 2},
        {"patch refused", SHIM_REFUSE, errno_no + patch_no, 2},
        {"accessor not found", SHIM_NO_ACCESSOR, errno_no + patch_no, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launch launch = c.shim ? preloading(c.shim) : Launch{};
        Outcome r = probe(without_libpthread(launch));
        EXPECT_EQ(r.out, tls_yes + c.errno_lines + missing);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, c.status);
    }
}

TEST(FullRun, InheritedDescriptor333IsClosedBeforeTheRead)
{
    // Were 333 left open on /dev/zero, the read would succeed and store no error.
    Launch launch = preloading(SHIM_EXPORT);
    // The probe closes 333 before its readv; had it not, the read of one byte from /dev/zero would
    // succeed, own_errno would stay 0 and the line would say no.
    Outcome r = probe(launch, 333);
    EXPECT_EQ(r.out, tls_yes + errno_yes + nptl_line);
    EXPECT_EQ(r.exit_code, 3);
}

TEST(FullRun, LinuxThreadsWhenThreadsAreProcesses)
{
    struct Case {
        const char* name;
        const char* shim;
        std::string errno_lines;
        int status;
    };
    const Case cases[] = {
        {"export works", SHIM_EXPORT, errno_yes, 0},
        {"patch works", SHIM_PATCH, errno_no + patch_yes, 1},
        {"neither works", nullptr, errno_no + patch_no, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launch launch = c.shim ? preloading(c.shim) : Launch{};
        Outcome r = probe(with_thread_library(FAKE_PTHREAD_FORKING, launch));
        EXPECT_EQ(r.out, tls_yes + c.errno_lines + linuxthreads_lines);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, c.status);
    }
}

TEST(FullRun, LinuxThreadsWhenTheKernelLacksGettid)
{
    // The failed gettid makes raw_gettid return -1, so the thread body returns 0 as under the
    // forking library; with no shim both errno tests fail and the status is 2.
    Outcome r = probe(without_gettid());
    EXPECT_EQ(r.out, tls_yes + errno_no + patch_no + linuxthreads_lines);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 2);
}

// error is the text the probe shows after "error (" in a full run and after "pthread library
// error: " with -t.
struct BrokenLibrary {
    const char* name;
    const char* folder; // nullptr: the real one hidden
    std::string error;
};

const BrokenLibrary broken_libraries[] = {
    {"missing", nullptr, "libpthread.so.0: cannot open shared object file: No such file or directory"},
    {"no pthread_create", FAKE_PTHREAD_ONLY_JOIN,
     std::string(FAKE_PTHREAD_ONLY_JOIN) + "/libpthread.so.0: undefined symbol: pthread_create"},
    {"no pthread_join", FAKE_PTHREAD_ONLY_CREATE,
     std::string(FAKE_PTHREAD_ONLY_CREATE) + "/libpthread.so.0: undefined symbol: pthread_join"},
    {"null pthread_create, loader silent", FAKE_PTHREAD_NULL_CREATE,
     "no pthread_create in libpthread.so.0"},
    {"thread cannot be started", FAKE_PTHREAD_CREATE_FAILS,
     "pthread_create failed: Resource temporarily unavailable"},
};

Launch on(const BrokenLibrary& lib, Launch launch = {})
{
    return lib.folder ? with_thread_library(lib.folder, launch) : without_libpthread(launch);
}

TEST(FullRun, UnusableThreadLibraryIsReportedOnStandardOutput)
{
    for (const BrokenLibrary& lib : broken_libraries) {
        SCOPED_TRACE(lib.name);
        Outcome r = probe(on(lib));
        // No shim, so both errno tests fail and the status is 2 whichever way the library is
        // broken.
        EXPECT_EQ(r.out, tls_yes + errno_no + patch_no + "Testing for pthread library... error (" + lib.error + ")\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 2);
    }
}

TEST(VariantOption, UnusableThreadLibraryIsAnErrorOnStandardError)
{
    for (const BrokenLibrary& lib : broken_libraries) {
        SCOPED_TRACE(lib.name);
        // With -t the errno tests never run, and the failure goes to standard error with status 1.
        Outcome r = probe(on(lib, arguments({"-t"})));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "pthread library error: " + lib.error + "\n");
        EXPECT_EQ(r.exit_code, 1);
    }
}

TEST(VariantOption, NamesTheThreadPackage)
{
    struct Case {
        const char* name;
        Launch launch;
        std::string out;
    };
    // The refusing shim would only change the errno lines, which -t skips, so this host still
    // reads nptl; linuxthreads-tls means GS held a nonzero selector after the library loaded.
    const Case cases[] = {
        {"this host", arguments({"-t"}), "nptl\n"},
        {"errno tests do not run", preloading(SHIM_REFUSE, arguments({"-t"})), "nptl\n"},
        {"threads are processes", with_thread_library(FAKE_PTHREAD_FORKING, arguments({"-t"})), "linuxthreads-tls\n"},
        {"kernel without gettid", without_gettid(arguments({"-t"})), "linuxthreads-tls\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = probe(c.launch);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST(CommandLine, OnlyTheFirstArgumentCountsAndMatchesExactly)
{
    const std::string name = "probe-as-called";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        bool usage;
        int status;
    };
    // Only an exact "-h" or "-t" in first place counts: "-h" gives usage with status 0, "-t"
    // ignores what follows, and anything else gives usage with status 1.
    const Case cases[] = {
        {{"-h"}, "", true, 0},
        {{"-h", "-t"}, "", true, 0},
        {{"-hx"}, "", true, 1},
        {{"-"}, "", true, 1},
        {{"--help"}, "", true, 1},
        {{"-H"}, "", true, 1},
        {{""}, "", true, 1},
        {{"-T"}, "", true, 1},
        {{"-t "}, "", true, 1},
        {{"x", "-t"}, "", true, 1},
        {{"-t", "extra"}, "nptl\n", false, 0},
        {{"-t", "-h", ""}, "nptl\n", false, 0},
    };
    for (const Case& c : cases) {
        std::string shown;
        // Brackets make an empty argument visible in the trace as "[]".
        for (const auto& a : c.args)
            shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        // The chosen argv0 must reappear in the usage text.
        Outcome r = probe(arguments(c.args, name));
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.usage ? usage(name) : "");
        EXPECT_EQ(r.exit_code, c.status);
    }
}

} // namespace
