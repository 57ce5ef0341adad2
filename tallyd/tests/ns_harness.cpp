// tallyd tests: the private namespace, the syslog receiver and the daemon
// helpers behind ns_harness.h.
#include "ns_harness.h"
#include "namespace_main.h"
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#ifndef TALLYD_BINARY
#error TALLYD_BINARY must name the daemon
#endif

namespace ns {

// Every timing helper below depends on this; when it is true, bound stretches each timeout
// fourfold.
bool emulated()
{
    return test_support::emulated();
}

// Scales a timeout for slower runs: 5000 ms stays 5000 ms normally and becomes 20000 ms when
// emulated() is true.
std::chrono::milliseconds bound(std::chrono::milliseconds ms)
{
    return emulated() ? ms * 4 : ms;
}

// Returns the larger of the scaled timeout and a scaled 30 s. For example, hang_guard(5000ms)
// gives 30000 ms, or 120000 ms when emulated. Every wait built on it therefore lasts at least that
// long before giving up.
std::chrono::milliseconds hang_guard(std::chrono::milliseconds ms)
{
    return std::max(bound(ms), bound(30000ms));
}

// Names the failed step and errno's text, then ends the process with status 2 through _exit, so no
// set-up step ever returns after a failure.
static void die(const char* what)
{
    fprintf(stderr, "tallyd test namespace: %s: %s\n", what, strerror(errno));
    _exit(2);
}

// Any mount failure ends the process through die, with the target path as the step's name.
static void must_mount(const char* src, const char* dst, const char* type, unsigned long flags, const char* data)
{
    if (mount(src, dst, type, flags, data) < 0)
        die(dst);
}

// A /dev of our own: the machine's has no /dev/log to bind over, and ours may
// lose /dev/null for a test.
static void make_dev()
{
    // The tmpfs covers /dev in this mount namespace only, because make_namespace_mounts made the
    // root private first.
    must_mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755");
    // Character devices by their Linux major and minor numbers: 1,3 is null, 1,5 zero, 1,7 full,
    // 1,8 random, 1,9 urandom and 5,0 tty.
    struct Node {
        const char* name;
        unsigned maj, min;
    } nodes[] = {{"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7}, {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
    for (auto& n : nodes) {
        std::string path = std::string("/dev/") + n.name;
        // mknod applies the umask to 0666, so the chmod after it is what actually sets 0666 for
        // clients that run as other uids.
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(n.maj, n.min)) < 0)
            die(path.c_str());
        chmod(path.c_str(), 0666);
    }
    // Resolves per process through the proc mounted just before make_dev.
    if (symlink("/proc/self/fd", "/dev/fd") < 0)
        die("/dev/fd");
}

static void make_namespace_mounts()
{
    // Making every mount private stops this mount and the ones in setup_test from propagating to
    // the host. It must come before every other mount.
    must_mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    must_mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    make_dev();
}

// run_tests_in_namespace receives make_namespace_mounts as the step that builds the namespace's
// mounts.
int main(int argc, char** argv)
{
    return run_tests_in_namespace(argc, argv, "tallyd tests", make_namespace_mounts);
}

// ---- syslog receiver ---------------------------------------------------------

static struct {
    // Guards lines, which the receiver thread appends to and the test thread copies out.
    std::mutex mu;
    std::vector<SyslogLine> lines;
    std::thread thread;
    // Set by stop_syslog; the receiver notices it within one 50 ms poll.
    std::atomic<bool> stop{false};
    int fd = -1;
} sys;

// Drops any datagram not shaped like "<PRI>...[PID]: msg". For example, "<27>... tallyd[42]: log
// write failed: ...\n" gives priority 27 and pid 42.
static void parse_syslog(const char* buf, size_t n)
{
    std::string m(buf, n);
    SyslogLine line{-1, -1, ""};
    size_t gt = m.find('>');
    if (m.size() < 2 || m[0] != '<' || gt == std::string::npos)
        return;
    // atoi stops at the '>', so "<27>" yields 27.
    line.priority = atoi(m.c_str() + 1);
    // "<PRI>Mmm dd hh:mm:ss tallyd[PID]: message"
    size_t open = m.find('[', gt);
    size_t close = m.find("]: ", gt);
    if (open == std::string::npos || close == std::string::npos)
        return;
    line.pid = atoi(m.c_str() + open + 1);
    // msg keeps the sender's trailing line feed, so callers compare it with text ending in "\n".
    line.msg = m.substr(close + 3);
    std::lock_guard<std::mutex> lock(sys.mu);
    sys.lines.push_back(line);
}

static void start_syslog()
{
    // A socket file left by the previous test would make bind fail.
    unlink("/dev/log");
    sys.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sys.fd, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    ASSERT_EQ(bind(sys.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    // The mode 0666 lets a daemon started under opts.uid send to the socket.
    chmod("/dev/log", 0666);
    // Provides up to 4 MiB of queued datagrams while the thread is between polls; the result is
    // not checked.
    int big = 4 << 20;
    setsockopt(sys.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Reset here because the previous stop_syslog left it true.
    sys.stop = false;
    {
        // Drops lines from the previous test's daemon, so wait_syslog cannot match them.
        std::lock_guard<std::mutex> lock(sys.mu);
        sys.lines.clear();
    }
    sys.thread = std::thread([] {
        // recv cuts a datagram longer than 4096 bytes to this size.
        char buf[4096];
        while (!sys.stop) {
            struct pollfd p = {sys.fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = recv(sys.fd, buf, sizeof buf, 0);
            if (n > 0)
                parse_syslog(buf, static_cast<size_t>(n));
        }
    });
}

static void stop_syslog()
{
    // The order is stop, join, then close; closing first would leave the thread polling a dead or
    // reused descriptor.
    sys.stop = true;
    if (sys.thread.joinable())
        sys.thread.join();
    if (sys.fd >= 0)
        close(sys.fd);
    sys.fd = -1;
}

// Returns a copy taken under the lock, so callers can iterate while the receiver keeps appending.
std::vector<SyslogLine> syslog_lines()
{
    std::lock_guard<std::mutex> lock(sys.mu);
    return sys.lines;
}

// Each round rescans from the oldest line, so the first match ever received wins, even one logged
// before the call. The wait lasts at least hang_guard(timeout), polling every 10 ms.
bool wait_syslog(const std::function<bool(const SyslogLine&)>& pred, std::chrono::milliseconds timeout,
                 SyslogLine* out)
{
    auto deadline = Clock::now() + hang_guard(timeout);
    for (;;) {
        for (auto& l : syslog_lines()) {
            if (pred(l)) {
                if (out)
                    *out = l;
                return true;
            }
        }
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Compares the whole msg, line feed included, across every sender pid.
int count_syslog(const std::string& msg)
{
    int n = 0;
    for (auto& l : syslog_lines())
        n += l.msg == msg;
    return n;
}

// ---- per-test set-up ------------------------------------------------------------

void setup_test()
{
    // Fresh, empty /run and /var/log on top of whatever the last test left.
    must_mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    struct stat st;
    // A symbolic link is left alone, because mounting on it would resolve the link.
    if (lstat("/var/run", &st) == 0 && !S_ISLNK(st.st_mode))
        must_mount("tmpfs", "/var/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    must_mount("tmpfs", "/var/log", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    // Restarted for each test; teardown_test stops it.
    start_syslog();
}

// Reaps exited children until none remain (ECHILD) or the deadline passes. After a successful reap
// it loops again without sleeping.
static void reap_all(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        pid_t p = waitpid(-1, nullptr, WNOHANG);
        if (p < 0 && errno == ECHILD)
            return;
        if (p <= 0) {
            if (Clock::now() > deadline)
                return;
            std::this_thread::sleep_for(5ms);
        }
    }
}

void teardown_test()
{
    // As init of the namespace, kill(-1) reaches every process a test started.
    kill(-1, SIGKILL);
    // As init, this process also inherits orphans, so reaping here clears every zombie before the
    // next test's waitpid calls.
    reap_all(5000ms);
    // Stopped only after the processes are gone, so no late sender is missed by a live receiver.
    stop_syslog();
}

// ---- the daemon -----------------------------------------------------------------

int start_daemon(const StartOptions& opts)
{
    // Made before the fork: the child only executes it.
    std::vector<std::string> command = test_support::emulator();
    command.push_back(TALLYD_BINARY);
    std::vector<char*> argv;
    for (auto& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // Applies to the child only, so a test can vary the umask without changing it in the test
        // process.
        umask(opts.umask);
        // A SIGSEGV ends the daemon by its default action: no core file in
        // whatever folder the test runs from.
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        // A nofile of 0 keeps the inherited limit. With {.nofile = 4096, .nofile_soft = 256} the
        // soft limit is 256 and the hard limit 4096; with no nofile_soft, soft equals hard.
        if (opts.nofile) {
            struct rlimit rl = {opts.nofile_soft ? opts.nofile_soft : opts.nofile, opts.nofile};
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        // The group is set before the user, because setgid would fail once setuid has dropped
        // root. Status 120 tells this failure apart from 127, an exec failure.
        if (opts.uid && (setgid(opts.uid) < 0 || setuid(opts.uid) < 0))
            _exit(120);
        if (opts.close_std) {
            close(0);
            close(1);
            close(2);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Returns the forked command's exit status, 128 plus the signal number after a signal, or -1
    // after killing it at the deadline. The daemon's pid comes from syslog instead, through
    // wait_started.
    auto deadline = Clock::now() + hang_guard();
    for (;;) {
        int status;
        pid_t p = waitpid(child, &status, WNOHANG);
        if (p == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (Clock::now() > deadline) {
            kill(child, SIGKILL);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// The first "started" line since the receiver restarted; its sender pid is taken as the daemon's.
pid_t wait_started()
{
    SyslogLine l;
    if (!wait_syslog([](const SyslogLine& s) { return s.msg == "started\n"; }, bound(10000ms), &l))
        return -1;
    return l.pid;
}

// Uses EXPECT rather than ASSERT so it can still return a pid; callers assert the pid is greater
// than 1, which rejects -1.
pid_t run_daemon(const StartOptions& opts)
{
    int rc = start_daemon(opts);
    EXPECT_EQ(rc, 0) << "the starting command's status";
    pid_t pid = wait_started();
    EXPECT_GT(pid, 1) << "no \"started\" in syslog";
    // The log file opens just after "started": wait for it, so that tests see it.
    auto deadline = Clock::now() + hang_guard();
    // At the deadline this loop ends silently; later log reads then find no file.
    while (access(log_path, F_OK) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    return pid;
}

// Returns -1 when pid is not a child or at the deadline; unlike wait_child, it leaves the process
// running.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + hang_guard(timeout);
    for (;;) {
        int status;
        pid_t p = waitpid(pid, &status, WNOHANG);
        if (p == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (p < 0 || Clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(5ms);
    }
}

// Kills and reaps at the deadline so no zombie stays. Death by signal also returns -1, the same as
// a timeout.
int wait_child(pid_t pid, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + hang_guard(timeout);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// With nonblocking, a connect to a full backlog fails at once instead of waiting, and -1 is
// returned.
int connect_client(bool nonblocking)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, socket_path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE, so this returns false
// and the test process survives.
bool send_all(int fd, const std::string& bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool wait_consumed(int fd, std::chrono::milliseconds timeout)
{
    // For a Unix stream socket the output queue counts the bytes the peer has
    // not read yet.
    auto deadline = Clock::now() + hang_guard(timeout);
    for (;;) {
        int pending = 0;
        if (ioctl(fd, SIOCOUTQ, &pending) < 0)
            return false;
        // Zero means the daemon has read the bytes, not that it has logged them; tests still wait
        // for the log.
        if (pending == 0)
            return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

// Strips the 20-character "YYYY.MM.DD hh:mm:ss " stamp, keeping text from the '[' onward.
std::vector<std::string> log_lines()
{
    std::vector<std::string> out;
    std::ifstream in(log_path, std::ios::binary);
    std::string line;
    static const std::regex stamp(R"(^\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2} \[)");
    while (std::getline(in, line)) {
        // getline sets eof only for a last line with no line feed; that line is skipped now and
        // read whole on a later call.
        if (in.eof())
            break; // an unfinished last line: not written whole yet
        // Checks 21 characters so the '[' after the stamp is required. A malformed line fails the
        // test but is left out of the count.
        if (line.size() < 20 || !std::regex_search(line.substr(0, 21), stamp)) {
            ADD_FAILURE() << "malformed log line: " << line;
            continue;
        }
        out.push_back(line.substr(20));
    }
    return out;
}

// Rereads the whole file every 5 ms.
bool wait_log(const std::function<bool(const std::vector<std::string>&)>& pred, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + hang_guard(timeout);
    for (;;) {
        if (pred(log_lines()))
            return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

// Waits for at least n lines, not exactly n.
bool wait_log_count(size_t n, std::chrono::milliseconds timeout)
{
    return wait_log([n](const std::vector<std::string>& l) { return l.size() >= n; }, timeout);
}

// Matches field as a line prefix and parses the number after it; atol skips the tab and spaces, so
// "VmRSS:\t 1234 kB" gives 1234. Returns -1 when the field or the process is gone.
static long status_field(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t len = strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, len, field) == 0)
            return atol(line.c_str() + len);
    return -1;
}

long rss_kib(pid_t pid)
{
    return status_field(pid, "VmRSS:");
}

long cpu_ms(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Uses the last ')' because the command name may itself hold ')' or spaces; paren+2 is field
    // 3.
    size_t paren = all.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(all.substr(paren + 2));
    std::string f;
    long utime = 0, stime = 0;
    // Fields 14 and 15 are user and system time in clock ticks.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = atol(f.c_str());
        if (i == 15)
            stime = atol(f.c_str());
    }
    // Converts ticks to milliseconds: at 100 ticks per second, 37 ticks become 370 ms.
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// Counts the times the process gave up the CPU, such as by blocking; the back-off test uses it to
// bound wake-ups.
long voluntary_switches(pid_t pid)
{
    return status_field(pid, "voluntary_ctxt_switches:");
}

} // namespace ns
