// tallyreport tests: runs the real binary (through the emulator on a 32-bit
// build) with a time bound, and keeps temporary files in a directory of their own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef TALLYREPORT_BINARY
#error TALLYREPORT_BINARY must name the program under test
#endif
#ifndef TALLYREPORT_EMULATOR
#define TALLYREPORT_EMULATOR ""
#endif

namespace testrun {

inline bool emulated()
{
    return TALLYREPORT_EMULATOR[0] != '\0';
}

// Time bounds grow under the emulator.
inline std::chrono::milliseconds bound(std::chrono::milliseconds ms)
{
    return emulated() ? ms * 4 : ms;
}

struct result {
    int status = -1; // exit status, 128 + signal, or -1 when it did not end in time
    std::string out, err;
};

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
    result r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
        return r;
    std::vector<std::string> argv_s;
    if (emulated()) {
        argv_s.push_back(TALLYREPORT_EMULATOR);
        if (o.memory_mib > 0) {
            argv_s.push_back("-R");
            argv_s.push_back(std::to_string(o.memory_mib) + "M");
        }
    }
    argv_s.push_back(TALLYREPORT_BINARY);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        setenv("TZ", o.tz.c_str(), 1);
        setenv("LC_ALL", o.locale.c_str(), 1);
        if (o.memory_mib > 0 && !emulated()) {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(o.memory_mib) << 20;
            setrlimit(RLIMIT_AS, &rl);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + bound(o.limit);
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    for (;;) {
        pid_t p = waitpid(child, &status, WNOHANG);
        if (p == child) {
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            r.status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return r;
}

inline result run(const std::vector<std::string>& args, const std::string& tz = "UTC")
{
    options o;
    o.tz = tz;
    return run(args, o);
}

// A fresh directory, removed with everything in it at the end of the test.
struct temp_dir {
    std::filesystem::path path;
    temp_dir()
    {
        char tmpl[] = "/tmp/tallyreport-test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
    std::string write(const std::string& name, const std::string& text) const
    {
        std::string p = *this / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

} // namespace testrun
