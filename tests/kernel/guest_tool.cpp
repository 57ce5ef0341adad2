// Two things guest scripts in the kernel VM need and busybox lacks: a client
// for a Unix stream socket, and the exit status of a daemon that has forked
// into the background.
//
//   vm_guest_tool send PATH [hold]
//       connects to the stream socket PATH and sends standard input; with
//       "hold" it then keeps the connection until the peer closes it (at most
//       60 s). Without it the connection closes as soon as the input is sent.
//   vm_guest_tool reap SECONDS COMMAND [ARG...]
//       runs COMMAND as a child subreaper, so that a daemon it starts stays
//       this process's descendant; prints "reaped PID exit N" or "reaped PID
//       signal N" for every other descendant that ends, and exits with
//       COMMAND's status. After SECONDS it gives up with 124.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t timed_out = 0;

void on_alarm(int)
{
    timed_out = 1;
}

// No SA_RESTART: a blocking read or wait ends with EINTR when time is up.
void arm_alarm(unsigned seconds)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    alarm(seconds);
}

bool write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR && !timed_out)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int send(const char* path, bool hold)
{
    arm_alarm(60);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) {
        std::fprintf(stderr, "send: path too long\n");
        return 2;
    }
    std::strcpy(addr.sun_path, path);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("send: connect");
        return 1;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) {
        if (!write_all(fd, buf, static_cast<size_t>(n))) {
            std::perror("send: write");
            return 1;
        }
    }
    if (!hold)
        return 0;
    // The peer closing is what a held session waits for; nothing is sent back.
    while ((n = read(fd, buf, sizeof buf)) > 0) {
    }
    if (n < 0) {
        std::fprintf(stderr, "send: %s\n", timed_out ? "the peer kept the connection" : std::strerror(errno));
        return 1;
    }
    return 0;
}

int reap(unsigned seconds, char** command)
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("reap: PR_SET_CHILD_SUBREAPER");
        return 2;
    }
    arm_alarm(seconds);
    pid_t child = fork();
    if (child < 0) {
        std::perror("reap: fork");
        return 2;
    }
    if (child == 0) {
        execvp(command[0], command);
        std::perror("reap: exec");
        _exit(127);
    }
    int result = 0;
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == ECHILD)
                return result;
            if (errno == EINTR && !timed_out)
                continue;
            std::printf("reap: timed out after %u s\n", seconds);
            return 124;
        }
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (pid == child) {
            result = code;
            continue;
        }
        std::printf("reaped %d %s %d\n", static_cast<int>(pid), WIFEXITED(status) ? "exit" : "signal",
                    WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "send") == 0)
        return send(argv[2], argc >= 4 && std::strcmp(argv[3], "hold") == 0);
    if (argc >= 4 && std::strcmp(argv[1], "reap") == 0)
        return reap(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)), argv + 3);
    std::fprintf(stderr, "usage: %s send PATH [hold] | reap SECONDS COMMAND [ARG...]\n", argv[0]);
    return 2;
}
