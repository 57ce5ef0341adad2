// tallyd tests: start-up, the socket file, start-up failures with their syslog
// lines and statuses, every handled signal and the order of closes.
#include "ns_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

using Lifecycle = ns::Test;

std::vector<std::string> syslog_now(pid_t pid)
{
    std::vector<std::string> out;
    for (auto& l : ns::syslog_lines())
        if (l.pid == pid)
            out.push_back(l.msg);
    return out;
}

// The receiver may not have read the last datagrams yet when the daemon is gone.
std::vector<std::string> syslog_of(pid_t pid, size_t at_least = 3)
{
    auto deadline = ns::Clock::now() + ns::hang_guard();
    while (syslog_now(pid).size() < at_least && ns::Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    return syslog_now(pid);
}

constexpr int info = (3 << 3) | 6; // LOG_DAEMON | LOG_INFO
constexpr int err = (3 << 3) | 3;  // LOG_DAEMON | LOG_ERR

TEST_F(Lifecycle, StartsInTheBackgroundWithAWorldWritableSocket)
{
    auto t0 = ns::Clock::now();
    int rc = ns::start_daemon({.umask = 077});
    EXPECT_EQ(rc, 0);
    // The starter returns on the daemon's word (the order is checked below:
    // socket and log are there when it returns), never at its own limit.
    const auto starters_limit = 60s;
    EXPECT_LT(ns::Clock::now() - t0, starters_limit) << "the starter waited for its own limit";
    // Status 0 means serving: the socket and the log are there already.
    EXPECT_EQ(access(ns::socket_path, F_OK), 0);
    EXPECT_EQ(access(ns::log_path, F_OK), 0);
    ns::SyslogLine started;
    ASSERT_TRUE(ns::wait_syslog([](auto& l) { return l.msg == "started\n"; }, ns::bound(10000ms), &started));
    EXPECT_EQ(started.priority, info);
    ASSERT_TRUE(ns::wait_log_count(0, 1000ms));
    struct stat st;
    ASSERT_EQ(stat(ns::socket_path, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u) << "mode under umask 077";
    // The daemon is a child of the starter that ended, not the starter.
    EXPECT_EQ(kill(started.pid, 0), 0);
    EXPECT_EQ(kill(started.pid, SIGTERM), 0);
    EXPECT_EQ(ns::wait_exit(started.pid, ns::bound(5000ms)), 1);
    EXPECT_EQ(stat(ns::socket_path, &st), 0) << "the socket file stays after the end";
}

// Started with its standard descriptors closed, the daemon still tells the
// starter that it serves, and serves.
TEST_F(Lifecycle, StartsWithItsStandardDescriptorsClosed)
{
    EXPECT_EQ(ns::start_daemon({.close_std = true}), 0);
    pid_t daemon = ns::wait_started();
    ASSERT_GT(daemon, 1);
    int c = ns::connect_client();
    ASSERT_GE(c, 0);
    ASSERT_TRUE(ns::send_all(c, "startserver 3 std\n"));
    EXPECT_TRUE(ns::wait_log_count(1, 5000ms));
    close(c);
}

TEST_F(Lifecycle, StaleSocketFileIsReplaced)
{
    // A socket file left by a daemon that is gone, and a plain file: both go.
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain file" : "stale socket");
        ns::teardown_test();
        ns::setup_test();
        if (plain) {
            FILE* f = fopen(ns::socket_path, "w");
            ASSERT_TRUE(f);
            fclose(f);
        } else {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un a = {};
            a.sun_family = AF_UNIX;
            strcpy(a.sun_path, ns::socket_path);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            close(fd);
            chmod(ns::socket_path, 0600);
        }
        pid_t daemon = ns::run_daemon({.umask = 077});
        struct stat st;
        ASSERT_EQ(stat(ns::socket_path, &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        int c = ns::connect_client();
        ASSERT_GE(c, 0);
        ASSERT_TRUE(ns::send_all(c, "startserver 1 a\n"));
        EXPECT_TRUE(ns::wait_log_count(1, 5000ms));
        close(c);
        kill(daemon, SIGTERM);
        EXPECT_EQ(ns::wait_exit(daemon, ns::bound(5000ms)), 1);
    }
}

TEST_F(Lifecycle, SecondDaemonTakesThePathOver)
{
    pid_t first = ns::run_daemon();
    int a = ns::connect_client();
    ASSERT_GE(a, 0);
    ASSERT_TRUE(ns::send_all(a, "startserver 1 one\n"));
    ASSERT_TRUE(ns::wait_log_count(1, 5000ms));

    ASSERT_EQ(ns::start_daemon(), 0);
    ns::SyslogLine second;
    ASSERT_TRUE(ns::wait_syslog([&](auto& l) { return l.msg == "started\n" && l.pid != first; },
                                ns::bound(10000ms), &second));
    int b = ns::connect_client();
    ASSERT_GE(b, 0);
    ASSERT_TRUE(ns::send_all(b, "startserver 2 two\n"));
    ASSERT_TRUE(ns::send_all(a, "startapp still\n"));
    ASSERT_TRUE(ns::wait_log_count(3, 5000ms));

    // Ending the first daemon ends only its own session.
    kill(first, SIGTERM);
    EXPECT_EQ(ns::wait_exit(first, ns::bound(5000ms)), 1);
    kill(second.pid, SIGTERM);
    EXPECT_EQ(ns::wait_exit(second.pid, ns::bound(5000ms)), 1);
    auto lines = ns::log_lines();
    std::vector<std::string> tail(lines.begin() + 3, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"[1] stopapp still (killed)", "[1] stopserver (killed)",
                                              "[2] stopserver (killed)"}));
}

struct Failure {
    const char* name;
    std::function<void()> arrange;
    ns::StartOptions opts;
    int starter_status;
    std::vector<std::string> syslog; // from the process that failed, in order
    int priority_of_error;
    bool socket_left;
    bool forked = true; // the failure came from the daemon, not the starter
    std::function<void()> undo = [] {};
};

TEST_F(Lifecycle, StartUpFailures)
{
    const Failure failures[] = {
        {"socket directory not writable",
         [] {},
         {.uid = 65534},
         1,
         {"failed to bind to socket: Permission denied\n", "exiting\n"},
         err,
         false},
        {"socket directory read-only",
         [] { ASSERT_EQ(mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0); },
         {},
         1,
         {"failed to bind to socket: Read-only file system\n", "exiting\n"},
         err,
         false},
        {"log file not openable",
         [] { ASSERT_EQ(mkdir(ns::log_path, 0755), 0); },
         {},
         1,
         {"started\n", "couldn't open /var/log/brisande.log: Is a directory\n", "exiting\n"},
         err,
         true},
        {"no /dev/null",
         [] { ASSERT_EQ(rename("/dev/null", "/dev/null.away"), 0); },
         {},
         1,
         {"failed to open /dev/null: No such file or directory\n"},
         err,
         false,
         false},
        {"no /var/run",
         [] { ASSERT_EQ(mount("tmpfs", "/var", "tmpfs", 0, "mode=0755"), 0); },
         {},
         1,
         {"failed to bind to socket: No such file or directory\n", "exiting\n"},
         err,
         false,
         true,
         [] { umount2("/var", MNT_DETACH); }},
        {"a directory at the socket path",
         [] { ASSERT_EQ(mkdir(ns::socket_path, 0755), 0); },
         {},
         1,
         {"failed to bind to socket: Address already in use\n", "exiting\n"},
         err,
         true},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        ns::teardown_test();
        ns::setup_test();
        f.arrange();
        int rc = ns::start_daemon(f.opts);
        rename("/dev/null.away", "/dev/null");
        f.undo();
        EXPECT_EQ(rc, f.starter_status) << "the starter's status reports the daemon's start-up";
        const std::string& last = f.syslog.back();
        ns::SyslogLine end;
        ASSERT_TRUE(ns::wait_syslog([&](auto& l) { return l.msg == last; }, ns::bound(10000ms), &end));
        EXPECT_EQ(syslog_of(end.pid, f.syslog.size()), f.syslog);
        for (auto& l : ns::syslog_lines())
            if (l.msg.find(':') != std::string::npos && l.msg != "exiting\n") {
                EXPECT_EQ(l.priority, f.priority_of_error) << l.msg;
            }
        if (f.forked) {
            EXPECT_EQ(ns::wait_exit(end.pid, ns::bound(5000ms)), 1);
        }
        EXPECT_EQ(access(ns::socket_path, F_OK) == 0, f.socket_left);
        mount(nullptr, "/run", nullptr, MS_REMOUNT, nullptr);
    }
}

// Three sessions, the newest listing one application; every handled signal
// closes them newest first as "killed". SIGTERM, SIGHUP and SIGINT then end
// the daemon with status 1; SIGSEGV, even one sent by kill, ends it by the
// signal itself, as a crash.
TEST_F(Lifecycle, EachSignalClosesNewestFirstThenEnds)
{
    const int by_segv = 128 + SIGSEGV;
    const struct {
        int sig;
        const char* name;
        int status;
    } signals[] = {{SIGTERM, "SIGTERM", 1}, {SIGHUP, "SIGHUP", 1}, {SIGINT, "SIGINT", 1},
                   {SIGSEGV, "SIGSEGV sent by kill", by_segv}};
    for (auto& s : signals) {
        SCOPED_TRACE(s.name);
        ns::teardown_test();
        ns::setup_test();
        pid_t daemon = ns::run_daemon();
        ASSERT_GT(daemon, 1);
        std::vector<int> fds;
        for (const char* line : {"startserver 10 first\n", "startserver 20 second\n", "startserver 30 third\nstartapp app\n"}) {
            int c = ns::connect_client();
            ASSERT_GE(c, 0);
            ASSERT_TRUE(ns::send_all(c, line));
            ASSERT_TRUE(ns::wait_consumed(c));
            fds.push_back(c);
        }
        ASSERT_TRUE(ns::wait_log_count(4, 5000ms));
        ASSERT_EQ(kill(daemon, s.sig), 0);
        EXPECT_EQ(ns::wait_exit(daemon, ns::bound(5000ms)), s.status);
        EXPECT_EQ(ns::log_lines(),
                  (std::vector<std::string>{"[10] startserver pid=10 user=first", "[20] startserver pid=20 user=second",
                                            "[30] startserver pid=30 user=third", "[30] startapp app",
                                            "[30] stopapp app (killed)", "[30] stopserver (killed)",
                                            "[20] stopserver (killed)", "[10] stopserver (killed)"}));
        EXPECT_EQ(syslog_of(daemon), (std::vector<std::string>{"started\n", "received signal " + std::to_string(s.sig) + "\n",
                                                               "exiting\n"}));
        EXPECT_EQ(access(ns::socket_path, F_OK), 0);
        for (int c : fds)
            close(c);
    }
}

// A real fault (not a SIGSEGV sent by kill): the daemon is made to jump to
// address 0 through ptrace. The same lines must come out, and the daemon
// ends by the fault.
TEST_F(Lifecycle, RealFaultStillClosesSessionsAndEndsByTheFault)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "steering the daemon's registers needs the native x86_64 build (ptrace under qemu-user is not emulated)";
#else
    if (ns::emulated())
        GTEST_SKIP() << "ptrace cannot steer an emulated daemon";
    pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
    int c = ns::connect_client();
    ASSERT_TRUE(ns::send_all(c, "startserver 40 ida\nstartapp paint\n"));
    ASSERT_TRUE(ns::wait_log_count(2, 5000ms));
    ASSERT_EQ(ptrace(PTRACE_SEIZE, daemon, nullptr, nullptr), 0) << strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, daemon, nullptr, nullptr), 0);
    int status;
    ASSERT_EQ(waitpid(daemon, &status, __WALL), daemon);
    struct user_regs_struct regs;
    ASSERT_EQ(ptrace(PTRACE_GETREGS, daemon, nullptr, &regs), 0);
    regs.rip = 0;
    ASSERT_EQ(ptrace(PTRACE_SETREGS, daemon, nullptr, &regs), 0);
    ASSERT_EQ(ptrace(PTRACE_DETACH, daemon, nullptr, nullptr), 0);
    EXPECT_EQ(ns::wait_exit(daemon, 5000ms), 128 + SIGSEGV);
    EXPECT_EQ(ns::log_lines(), (std::vector<std::string>{"[40] startserver pid=40 user=ida", "[40] startapp paint",
                                                         "[40] stopapp paint (killed)", "[40] stopserver (killed)"}));
    EXPECT_EQ(syslog_of(daemon), (std::vector<std::string>{"started\n", "received signal 11\n", "exiting\n"}));
    close(c);
#endif
}

#if defined(__x86_64__)
// Where a fault strikes: a function of the C library or of the daemon that a
// serving daemon runs often, and the C library's lock that is held there.
struct FaultPoint {
    const char* name;
    const char* breakpoint;
    const char* lock; // a lock that must be held at the breakpoint, or none
    bool refusals;    // the point is reached when refused connections are reported
};

const FaultPoint fault_points[] = {
    {"inside the time conversion, the time-zone lock held", "tzset_internal", "tzset_lock", false},
    {"inside syslog, its lock held", "__libc_send", "syslog_lock", true},
    {"writing a log line", "writev", nullptr, false},
    {"reading a client", "__libc_read", nullptr, false},
    {"releasing an application entry", "__libc_free", nullptr, false},
};

// After a fault every application that a session listed has exactly one close
// line, "(killed)" unless its close had begun, and every session one stopserver.
void expect_each_closed_once(const std::vector<std::string>& log, const std::vector<int>& pids)
{
    for (int pid : pids) {
        SCOPED_TRACE("session " + std::to_string(pid));
        std::string prefix = "[" + std::to_string(pid) + "] ";
        std::multiset<std::string> listed;
        int stopservers = 0;
        for (const std::string& line : log) {
            if (line.rfind(prefix, 0) != 0)
                continue;
            std::string msg = line.substr(prefix.size());
            if (msg.rfind("startapp ", 0) == 0) {
                EXPECT_EQ(stopservers, 0) << "a line after the close: " << msg;
                listed.insert(msg.substr(9));
            } else if (msg.rfind("stopapp ", 0) == 0 && msg.size() > 17 && msg.compare(msg.size() - 9, 9, " (killed)") == 0) {
                std::string name = msg.substr(8, msg.size() - 17);
                auto it = listed.find(name);
                EXPECT_NE(it, listed.end()) << "a close line for an application not listed: " << msg;
                if (it != listed.end())
                    listed.erase(it);
            } else if (msg.rfind("stopapp ", 0) == 0) {
                auto it = listed.find(msg.substr(8));
                if (it != listed.end())
                    listed.erase(it);
            } else if (msg.rfind("stopserver", 0) == 0) {
                EXPECT_EQ(msg, "stopserver (killed)");
                ++stopservers;
            }
        }
        EXPECT_EQ(stopservers, 1);
        EXPECT_TRUE(listed.empty()) << listed.size() << " applications without a close line, first "
                                    << (listed.empty() ? "" : *listed.begin());
    }
}
#endif

// Real faults at several points of a pass, among them while the daemon holds
// the C library's time-zone lock and its syslog lock: gdb stops the daemon at
// the point and sends it to address 0. The close lines must all come out, the
// syslog lines too, and the daemon ends by the fault.
TEST_F(Lifecycle, RealFaultWhileHoldingALockStillClosesEverySessionOnce)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "steering the daemon with gdb needs the native x86_64 build (ptrace under qemu-user is not emulated)";
#else
    if (ns::emulated())
        GTEST_SKIP() << "gdb cannot steer an emulated daemon";
    ASSERT_EQ(access(TALLYD_GDB, X_OK), 0) << "gdb is needed: " << TALLYD_GDB;
    for (const FaultPoint& point : fault_points) {
        SCOPED_TRACE(point.name);
        ns::teardown_test();
        ns::setup_test();
        pid_t daemon = ns::run_daemon();
        ASSERT_GT(daemon, 1);
        std::vector<int> fds, pids = {51, 52, 53};
        for (int pid : pids) {
            int c = ns::connect_client();
            ASSERT_GE(c, 0);
            ASSERT_TRUE(ns::send_all(c, "startserver " + std::to_string(pid) + " u\nstartapp a0\nstartapp a1\n"));
            fds.push_back(c);
        }
        ASSERT_TRUE(ns::wait_log_count(9, 5000ms));
        if (point.refusals) {
            // nobody holds its 32 sessions and keeps asking for more, so the
            // daemon keeps reporting refusals.
            pid_t flooder = fork();
            if (flooder == 0) {
                if (setgid(65534) < 0 || setuid(65534) < 0)
                    _exit(3);
                std::vector<int> held;
                for (int i = 0; i < 400; ++i) {
                    int fd = ns::connect_client();
                    if (fd >= 0)
                        held.push_back(fd);
                    std::this_thread::sleep_for(10ms);
                }
                _exit(0);
            }
        }
        std::string out = "/run/gdb.out";
        pid_t gdb = fork();
        if (gdb == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::string pid = std::to_string(daemon), brk = std::string("break ") + point.breakpoint,
                        lock = std::string("print ") + (point.lock ? point.lock : "$pc");
            execl(TALLYD_GDB, TALLYD_GDB, "-nx", "-batch", "-p", pid.c_str(), "-ex", "set pagination off", "-ex",
                  "set confirm off", "-ex", brk.c_str(), "-ex", "continue", "-ex", lock.c_str(), "-ex", "set $pc = 0",
                  "-ex", "detach", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Lines keep coming, so that the daemon converts the time every second.
        int gdb_status = -1;
        auto deadline = ns::Clock::now() + 60s;
        for (size_t k = 0; ns::Clock::now() < deadline; ++k) {
            if (waitpid(gdb, &gdb_status, WNOHANG) == gdb)
                break;
            // each session lists a{n-1} and a{n} after its step n
            std::string n = std::to_string(k / fds.size() + 2), gone = std::to_string(k / fds.size());
            ns::send_all(fds[k % fds.size()], "startapp a" + n + "\nstopapp a" + gone + "\n");
            std::this_thread::sleep_for(20ms);
        }
        std::ifstream in(out);
        std::string gdb_said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(WIFEXITED(gdb_status) && WEXITSTATUS(gdb_status) == 0) << gdb_said;
        ASSERT_TRUE(std::regex_search(gdb_said, std::regex(R"(Breakpoint 1(\.[0-9]+)?, )"))) << gdb_said;
        if (point.lock) {
            // a held lock of the C library reads 1 (or 2 with waiters)
            EXPECT_TRUE(std::regex_search(gdb_said, std::regex(R"(\$1 = [12]\n)"))) << gdb_said;
        }
        EXPECT_EQ(ns::wait_exit(daemon, 5000ms), 128 + SIGSEGV);
        auto syslog = syslog_of(daemon);
        ASSERT_GE(syslog.size(), 3u);
        EXPECT_EQ(syslog.front(), "started\n");
        EXPECT_EQ(std::vector<std::string>(syslog.end() - 2, syslog.end()),
                  (std::vector<std::string>{"received signal 11\n", "exiting\n"}));
        expect_each_closed_once(ns::log_lines(), pids);
        for (int c : fds)
            close(c);
    }
#endif
}

} // namespace
