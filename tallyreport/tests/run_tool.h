// tallyreport tests: runs the real binary (through the emulator on a 32-bit
// build) in a zone and a locale, with a time bound and, when asked, a bound
// on its address space; through the tests' shared runner.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

#ifndef TALLYREPORT_BINARY
#error TALLYREPORT_BINARY must name the program under test
#endif

namespace testrun {

using result = test_support::outcome;
using test_support::temp_dir;

inline bool emulated()
{
    return test_support::emulated();
}

// Time bounds grow under the emulator.
inline std::chrono::milliseconds bound(std::chrono::milliseconds ms)
{
    return emulated() ? ms * 4 : ms;
}

struct options {
    std::string tz = "UTC";
    std::string locale = "C.UTF-8"; // LC_ALL
    std::chrono::milliseconds limit = std::chrono::milliseconds(30000);
    // Address space for the program, in MiB (0: as it is). qemu-user cannot
    // run under a limit of its own, so under the emulator it is qemu's -R,
    // which reserves that much for the program it runs.
    unsigned memory_mib = 0;
};

// Runs the program with args; stdin is /dev/null.
inline result run(const std::vector<std::string>& args, const options& o)
{
    test_support::tool_launch launch;
    launch.program = TALLYREPORT_BINARY;
    launch.args = args;
    launch.guest_env = {"TZ=" + o.tz, "LC_ALL=" + o.locale};
    if (o.memory_mib > 0 && emulated())
        launch.emulator_options = {"-R", std::to_string(o.memory_mib) + "M"};
    test_support::command c = test_support::tool_command(launch);
    c.timeout = bound(o.limit);
    if (o.memory_mib > 0 && !emulated()) {
        const rlim_t bytes = static_cast<rlim_t>(o.memory_mib) << 20;
        c.in_child = [bytes] {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = bytes;
            setrlimit(RLIMIT_AS, &rl);
        };
    }
    return test_support::run(c);
}

inline result run(const std::vector<std::string>& args, const std::string& tz = "UTC")
{
    options o;
    o.tz = tz;
    return run(args, o);
}

} // namespace testrun
