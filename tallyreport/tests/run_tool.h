// tallyreport tests: runs the real binary (through the emulator on a 32-bit
// build) in a zone and a locale, with a time bound and, when asked, a bound
// on its address space; through the tests' shared runner.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"
#include "temp_dir.h"

#ifndef TALLYREPORT_BINARY
#error TALLYREPORT_BINARY must name the program under test
#endif

namespace testrun {

// The report without who held its peaks (JSON's "holders" and
// "peak_holders", the table's ", on ..." or ", by ..." after the peak's
// stamp), for the cases that check something else and for reports that
// must agree in all else (a store of one host names its host).
inline std::string without_holders(const std::string& out)
{
    std::string r;
    for (size_t i = 0; i < out.size();) {
        size_t json = std::min(out.find(", \"holders\": [", i), out.find(", \"peak_holders\": [", i));
        size_t line = out.find("\npeak: ", i);
        size_t stamp = line == std::string::npos ? line : out.find(", at ", line + 1);
        size_t table = stamp == std::string::npos ? stamp : out.find(", ", stamp + 5);
        if (table != std::string::npos && table > out.find('\n', line + 1))
            table = std::string::npos;
        size_t at = std::min(json, table);
        std::string_view rest(out);
        if (at == std::string::npos) {
            r += rest.substr(i);
            break;
        }
        r += rest.substr(i, at - i);
        if (at == table) {
            i = out.find('\n', at);
            continue;
        }
        // The array's end, past strings whose brackets do not count.
        size_t j = out.find('[', at);
        int depth = 0;
        bool in_string = false;
        for (; j < out.size(); ++j) {
            char ch = out[j];
            if (in_string) {
                if (ch == '\\')
                    ++j;
                else if (ch == '"')
                    in_string = false;
            } else if (ch == '"') {
                in_string = true;
            } else if (ch == '[') {
                ++depth;
            } else if (ch == ']' && --depth == 0) {
                break;
            }
        }
        i = j + 1;
    }
    return r;
}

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
