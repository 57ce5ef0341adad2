// Runs a program as a real child process with a bounded wait, and tells how it
// ended: its exit code, the signal that ended it, or that it ran out of time,
// each in a field of its own, so that an exit code of 128 or more never reads
// as a signal.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct command {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH, unless file is given
    std::string file;               // the program to execute when argv[0] is another name
    std::vector<std::string> env;   // NAME=value entries that replace or join the inherited ones
    std::string cwd;                // empty: the caller's
    std::string input = "/dev/null";  // opened as standard input
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
    // Runs in the child just before exec (limits, descriptors). The child is
    // a fork of the test, so only what is safe after fork belongs here.
    std::function<void()> in_child;
};

struct outcome {
    bool started = false;
    bool timed_out = false;  // killed, with its process group, at the end of the timeout
    int exit_code = -1;      // when it exited
    int signal = 0;          // when a signal ended it
    std::string out;
    std::string err;
};

// The child leads a process group of its own, so a timeout ends whatever it
// started too. Both streams are read to their end or to the timeout.
outcome run(const command& c);

// One of this build's programs, run through the emulator on a 32-bit build.
// The emulator is qemu-user: -E and -U shape the program's environment
// without touching its own, -0 sets argv[0]; -E splits its value at commas,
// so guest values must hold none.
struct tool_launch {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> guest_env;         // NAME=value seen by the program itself
    std::vector<std::string> host_env;          // NAME=value for the emulator and wrappers only
    std::vector<std::string> wrapper;           // host command that runs the rest (unshare, filters)
    std::vector<std::string> emulator_options;  // given to the emulator only (-R 48M)
    std::string argv0;                          // the name the program sees; empty: its path
};
command tool_command(const tool_launch& l);

// The emulator that runs this build's programs (qemu-user on a 32-bit build
// on a 64-bit machine), empty on the host build.
const std::vector<std::string>& emulator();
inline bool emulated()
{
    return !emulator().empty();
}

}  // namespace test_support
