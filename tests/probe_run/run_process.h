// Runs a tool binary as a real child process, under the build's emulator when
// there is one, and collects its exit status, standard output and error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace probe_run {

struct Launch {
    std::vector<std::string> args;        // after the program name
    std::vector<std::string> guest_env;   // NAME=value seen by the tool itself
    std::vector<std::string> host_env;    // NAME=value for the emulator and wrappers only
    std::vector<std::string> wrapper;     // host command that runs the rest (unshare, filters)
    std::string argv0;                    // program name the tool sees; empty: its path
    int open_fd = -1;                     // descriptor left open on /dev/zero for the tool
};

struct Outcome {
    int status = -1; // exit status; 128 + signal when killed; -1 on a timeout
    std::string out;
    std::string err;
};

inline double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// `emulator` is empty for a native build. The emulator is qemu-user: -E and -U
// shape the guest's environment without touching its own, -0 sets argv[0].
// -E splits its value at commas, so guest values must hold none.
inline Outcome run(const std::string& emulator, const std::string& tool, const Launch& launch,
                   double timeout_seconds = 60)
{
    std::vector<std::string> argv = launch.wrapper;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const auto& v : launch.host_env)
        env.push_back(v);
    if (!emulator.empty()) {
        argv.push_back(emulator);
        for (const auto& v : launch.host_env)
            argv.insert(argv.end(), {"-U", v.substr(0, v.find('='))});
        for (const auto& v : launch.guest_env)
            argv.insert(argv.end(), {"-E", v});
        if (!launch.argv0.empty())
            argv.insert(argv.end(), {"-0", launch.argv0});
        argv.push_back(tool);
    } else {
        for (const auto& v : launch.guest_env)
            env.push_back(v);
        argv.push_back(launch.argv0.empty() || !launch.wrapper.empty() ? tool : launch.argv0);
    }
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    // A native run with its own argv[0] still executes the tool's path.
    std::string file = launch.wrapper.empty() && emulator.empty() ? tool : argv[0];

    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0); // one group, so a timeout ends wrappers and tool alike
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (launch.open_fd >= 0) {
            int fd = open("/dev/zero", O_RDONLY);
            if (fd != launch.open_fd) {
                dup2(fd, launch.open_fd);
                close(fd);
            }
        }
        execvpe(file.c_str(), cargv.data(), cenv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);

    Outcome outcome;
    double deadline = now_seconds() + timeout_seconds;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_pipes = 2;
    bool timed_out = false;
    while (open_pipes > 0) {
        int left = static_cast<int>((deadline - now_seconds()) * 1000);
        if (left <= 0) {
            timed_out = true;
            break;
        }
        if (poll(fds, 2, left) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, n);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    if (timed_out)
        kill(-pid, SIGKILL);
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (timed_out)
        outcome.status = -1;
    else if (WIFEXITED(wstatus))
        outcome.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        outcome.status = 128 + WTERMSIG(wstatus);
    return outcome;
}

} // namespace probe_run
