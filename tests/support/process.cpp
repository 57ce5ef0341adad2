// The one child-process runner of the tests.
#include "process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// environ gives the inherited environment that environment() copies and filters.
extern char** environ;

namespace test_support {

namespace {

std::vector<std::string> environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name keeps its '=', so an extra "PATHX=1" does not replace an inherited "PATH=...".
        // Only an entry with exactly the same name is dropped, and the extra one is appended in
        // its place.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra)
            replaced = replaced || x.rfind(name, 0) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers point into strings, so those strings must outlive the exec and stay unchanged. That
// is why run keeps the argv_s and env_s copies alive.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (auto& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

outcome run(const command& c)
{
    outcome res;
    // An empty argv returns with started false and nothing run.
    if (c.argv.empty())
        return res;
    std::vector<std::string> argv_s = c.argv;
    std::vector<std::string> env_s = environment(c.env);
    const std::vector<char*> argv = pointers(argv_s);
    const std::vector<char*> envp = pointers(env_s);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return res;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return res;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // If the input can't be opened, the child keeps the standard input it inherited.
        const int in = open(c.input.c_str(), O_RDONLY);
        if (in > 0) {
            dup2(in, 0);
            close(in);  // the program gets no descriptor it did not ask for
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        // A failed chdir exits with 127, the same code as a failed exec.
        if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0)
            _exit(127);
        if (c.in_child)
            c.in_child();
        execvpe(c.file.empty() ? argv[0] : c.file.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes its write ends, so a read sees end of stream once the child and everything
    // it started have closed theirs. A descendant that keeps a pipe open holds the loop until the
    // timeout.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return res;
    }
    res.started = true;
    // Both sides set the group, so a timeout right after fork still finds it.
    setpgid(pid, pid);

    const auto deadline = std::chrono::steady_clock::now() + c.timeout;
    auto left_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    };
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&res.out, &res.err};
    int open_pipes = 2;
    while (open_pipes > 0 && !res.timed_out) {
        const auto left = left_ms();
        if (left <= 0) {
            res.timed_out = true;
            break;
        }
        if (poll(fds, 2, (int)left) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hung-up or failed pipe is read too: read then returns 0 or an error, and that
            // closes the pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);

    if (res.timed_out)
        kill(-pid, SIGKILL);
    int status = 0;
    for (;;) {
        // Before a timeout it polls with WNOHANG every 2 ms until the deadline. After the kill it
        // waits blocking, since the group has been sent SIGKILL.
        const pid_t p = waitpid(pid, &status, res.timed_out ? 0 : WNOHANG);
        if (p == pid)
            break;
        // A failed wait returns with started set, but with neither an exit code nor a signal.
        if (p < 0 && errno != EINTR)
            return res;
        if (p == 0 && left_ms() <= 0) {
            // Its streams are closed, but it has not ended.
            res.timed_out = true;
            kill(-pid, SIGKILL);
        } else if (p == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (WIFEXITED(status))
        res.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        res.signal = WTERMSIG(status);
    return res;
}

command tool_command(const tool_launch& l)
{
    command c;
    c.argv = l.wrapper;
    c.env = l.host_env;
    // The emulated form is wrapper, emulator words, emulator options, then -U for each host
    // variable so that the program doesn't see it, -E for each guest variable, -0 and the program.
    // c.env holds host_env in both forms, so the emulator and wrappers see it.
    if (emulated()) {
        c.argv.insert(c.argv.end(), emulator().begin(), emulator().end());
        c.argv.insert(c.argv.end(), l.emulator_options.begin(), l.emulator_options.end());
        for (const auto& v : l.host_env)
            c.argv.insert(c.argv.end(), {"-U", v.substr(0, v.find('='))});
        for (const auto& v : l.guest_env)
            c.argv.insert(c.argv.end(), {"-E", v});
        if (!l.argv0.empty())
            c.argv.insert(c.argv.end(), {"-0", l.argv0});
        c.argv.push_back(l.program);
    } else {
        // Natively there is no emulator to filter with, so guest variables join the environment
        // directly.
        c.env.insert(c.env.end(), l.guest_env.begin(), l.guest_env.end());
        // A wrapper runs the program by its path; run directly, it may have a name of its own.
        const bool named = !l.argv0.empty() && l.wrapper.empty();
        c.argv.push_back(named ? l.argv0 : l.program);
        if (named)
            c.file = l.program;
    }
    c.argv.insert(c.argv.end(), l.args.begin(), l.args.end());
    return c;
}

const std::vector<std::string>& emulator()
{
    // The build's emulator string is split at white space once and kept. An empty string gives no
    // words, so emulated() is false.
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        std::istringstream in(BRISANDE_TEST_EMULATOR);
        for (std::string word; in >> word;)
            w.push_back(word);
        return w;
    }();
    return words;
}

}  // namespace test_support
