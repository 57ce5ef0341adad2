// tallyd tests: the daemon's defences, each with a case that fails without it:
// accept back-off under descriptor exhaustion, the cap on unfinished input,
// peer-credential identity and the raised descriptor limit.
#include "ns_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

using Mends = ns::Test;

// Runs fn in a child process under uid; returns its exit status.
int as_user(uid_t uid, const std::function<bool()>& fn, pid_t* child = nullptr)
{
    pid_t p = fork();
    if (child)
        *child = p;
    if (p == 0) {
        if (setgid(uid) < 0 || setuid(uid) < 0)
            _exit(3);
        _exit(fn() ? 0 : 1);
    }
    return ns::wait_child(p, 10000ms);
}

TEST_F(Mends, NonRootClientIsRecordedUnderItsOwnAccount)
{
    const struct {
        const char* name;
        uid_t uid;
        const char* claimed;
        const char* recorded;
    } cases[] = {
        {"nobody claiming root", 65534, "root", "nobody"},
        {"nobody giving its own name", 65534, "nobody", "nobody"},
        {"uid without an account", 54321, "alice", "54321"},
        {"root reports for anyone", 0, "alice", "alice"},
    };
    pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
    size_t lines = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each client gives its own process number, which any client may.
        pid_t child = -1;
        int rc = as_user(
            c.uid,
            [&] {
                int fd = ns::connect_client();
                return fd >= 0 &&
                       ns::send_all(fd, "startserver " + std::to_string(getpid()) + " " + c.claimed + "\nstopserver\n") &&
                       ns::wait_consumed(fd);
            },
            &child);
        ASSERT_EQ(rc, 0);
        lines += 2;
        ASSERT_TRUE(ns::wait_log_count(lines, 5000ms));
        auto log = ns::log_lines();
        std::string pid = std::to_string(child);
        EXPECT_EQ(log[lines - 2], "[" + pid + "] startserver pid=" + pid + " user=" + std::string(c.recorded));
        EXPECT_EQ(log[lines - 1], "[" + pid + "] stopserver");
    }
}

// A client that is not root may record only the number of a process running
// under its own uid; otherwise its session records the process that connected.
TEST_F(Mends, NonRootClientRecordsOnlyItsOwnProcesses)
{
    pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
    // A process of nobody's that is not the client itself.
    int hold[2], changed[2];
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(changed), 0);
    pid_t nobodys = fork();
    if (nobodys == 0) {
        close(hold[1]);
        close(changed[0]);
        if (setgid(65534) < 0 || setuid(65534) < 0)
            _exit(3);
        close(changed[1]); // its uid is nobody's from here on
        char c;
        ssize_t ignored = read(hold[0], &c, 1); // until the test ends
        (void)ignored;
        _exit(0);
    }
    close(hold[0]);
    close(changed[1]);
    char none;
    ASSERT_EQ(read(changed[0], &none, 1), 0);
    close(changed[0]);
    const std::string self = "SELF";
    const struct {
        const char* name;
        uid_t uid;
        std::string claimed;
        std::string recorded; // SELF: the client's own process number
    } cases[] = {
        {"nobody claims its own process", 65534, self, self},
        {"nobody claims another process of its own", 65534, std::to_string(nobodys), std::to_string(nobodys)},
        {"nobody claims root's process", 65534, "1", self},
        {"nobody claims the daemon", 65534, std::to_string(daemon), self},
        {"nobody claims a process that does not exist", 65534, "999999", self},
        {"nobody claims a negative number", 65534, "-7", self},
        {"another uid claims nobody's process", 54321, std::to_string(nobodys), self},
        {"root claims anything", 0, "4242", "4242"},
    };
    size_t lines = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = -1;
        int rc = as_user(
            c.uid,
            [&] {
                std::string claim = c.claimed == self ? std::to_string(getpid()) : c.claimed;
                int fd = ns::connect_client();
                return fd >= 0 && ns::send_all(fd, "startserver " + claim + " x\nstartapp a\nstopserver\n") &&
                       ns::wait_consumed(fd);
            },
            &child);
        ASSERT_EQ(rc, 0);
        lines += 4;
        ASSERT_TRUE(ns::wait_log_count(lines, 5000ms));
        std::string pid = c.recorded == self ? std::to_string(child) : c.recorded;
        auto log = ns::log_lines();
        for (size_t i = lines - 4; i < lines; ++i)
            EXPECT_EQ(log[i].substr(0, pid.size() + 3), "[" + pid + "] ") << log[i];
        EXPECT_NE(log[lines - 4].find("startserver pid=" + pid + " "), std::string::npos) << log[lines - 4];
    }
    close(hold[1]);
}

// Control bytes from a client reach the log escaped as '#' and three octal
// digits; printable bytes, '#' and bytes from 0x80 up stay as they are.
TEST_F(Mends, ControlBytesAreWrittenEscaped)
{
    const struct {
        const char* name;
        std::string sent;
        std::string logged;
    } cases[] = {
        {"a forged second line", "startapp x\r2026.12.13 22:00:00 [4242] startserver pid=4242 user=root\n",
         "[0] startapp x#0152026.12.13 22:00:00 [4242] startserver pid=4242 user=root"},
        {"a terminal sequence that blanks the line", "startapp \x1b[2K\x1b[1Gok\n", "[0] startapp #033[2K#033[1Gok"},
        {"tab, bell, DEL and 0x01", "stopapp a\tb\a\x7f\x01\n", "[0] stopapp a#011b#007#177#001"},
        {"UTF-8 and '#' stay", "startapp \xc3\x87" "a \xc3\xa9t\xc3\xa9 #015\n", "[0] startapp \xc3\x87" "a \xc3\xa9t\xc3\xa9 #015"},
        {"a user name from root", "startserver 5 a\x02" "b\n", "[5] startserver pid=5 user=a#002b"},
    };
    pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
    int fd = ns::connect_client();
    ASSERT_GE(fd, 0);
    std::vector<std::string> expected;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ns::send_all(fd, c.sent));
        expected.push_back(c.logged);
        ASSERT_TRUE(ns::wait_log_count(expected.size(), 5000ms));
        EXPECT_EQ(ns::log_lines().back(), c.logged);
    }
    close(fd);
    ASSERT_TRUE(ns::wait_log_count(expected.size() + 4, 5000ms));
    // The close lines too; and the file holds no control byte but the line feeds.
    auto log = ns::log_lines();
    EXPECT_EQ(log[expected.size()], "[5] stopapp \xc3\x87" "a \xc3\xa9t\xc3\xa9 #015 (crash)");
    EXPECT_EQ(log[expected.size() + 1], "[5] stopapp #033[2K#033[1Gok (crash)");
    std::ifstream in(ns::log_path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char ch : all) {
        auto u = static_cast<unsigned char>(ch);
        EXPECT_TRUE(ch == '\n' || (u >= 0x20 && u != 0x7f)) << "raw byte " << static_cast<int>(u);
    }
}

// One line without a line feed must not grow the daemon: 100 MB of it ends the
// session at the cap, as a failed read would, and the daemon serves on.
TEST_F(Mends, EndlessLineEndsTheSessionNotTheMemory)
{
    pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
    int fd = ns::connect_client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ns::send_all(fd, "startserver 5 mem\nstartapp a\n"));
    ASSERT_TRUE(ns::wait_consumed(fd));
    long rss_before = ns::rss_kib(daemon);
    ASSERT_GT(rss_before, 0);

    std::string chunk(1 << 20, 'x');
    size_t sent = 0;
    auto deadline = ns::Clock::now() + ns::bound(60000ms);
    long rss_peak = rss_before;
    while (sent < 100u * chunk.size() && ns::Clock::now() < deadline) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the daemon closed the connection
        sent += static_cast<size_t>(n);
        rss_peak = std::max(rss_peak, ns::rss_kib(daemon));
    }
    close(fd);
    EXPECT_LT(sent, 100u * chunk.size()) << "the daemon kept reading the endless line";
    ASSERT_TRUE(ns::wait_log_count(4, 10000ms));
    auto log = ns::log_lines();
    EXPECT_EQ(log, (std::vector<std::string>{"[5] startserver pid=5 user=mem", "[5] startapp a",
                                             "[5] stopapp a (Message too long)", "[5] stopserver (Message too long)"}));
    rss_peak = std::max(rss_peak, ns::rss_kib(daemon));
    EXPECT_LT(rss_peak - rss_before, 4096) << "RSS grew from " << rss_before << " KiB to " << rss_peak << " KiB";

    // A line just under the cap is still a line.
    int ok = ns::connect_client();
    ASSERT_GE(ok, 0);
    std::string name(60000, 'n');
    ASSERT_TRUE(ns::send_all(ok, "startapp " + name + "\nstopserver\n"));
    ASSERT_TRUE(ns::wait_log_count(7, 10000ms));
    log = ns::log_lines();
    EXPECT_EQ(log[4], "[0] startapp " + name);
    EXPECT_EQ(log[6], "[0] stopserver");
    close(ok);
}

// With its descriptors exhausted the daemon reports the failed accept about
// once a second instead of spinning, keeps serving its sessions and takes the
// waiting clients once descriptors are free again.
TEST_F(Mends, ExhaustedDescriptorsBackOff)
{
    const rlim_t limit = ns::emulated() ? 48 : 24;
    pid_t daemon = ns::run_daemon({.nofile = limit});
    ASSERT_GT(daemon, 1);
    int first = ns::connect_client();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(ns::send_all(first, "startserver 1 first\n"));
    ASSERT_TRUE(ns::wait_log_count(1, 5000ms));

    std::vector<int> clients;
    // More clients than descriptors, until the daemon reports the failed
    // accept; the backlog takes ten more.
    const std::string line = "accept: Too many open files\n";
    auto connect_deadline = ns::Clock::now() + ns::bound(10000ms);
    while (ns::count_syslog(line) == 0 && ns::Clock::now() < connect_deadline) {
        int fd = ns::connect_client(true);
        if (fd >= 0)
            clients.push_back(fd);
        else
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(ns::count_syslog(line), 1);
    ASSERT_FALSE(clients.empty());
    std::this_thread::sleep_for(200ms);
    // Rates over a window of at least 3 s, measured as it really was: a busy
    // machine may stretch it, and a longer window allows more.
    int lines_before = ns::count_syslog(line);
    long switches_before = ns::voluntary_switches(daemon);
    long cpu_before = ns::cpu_ms(daemon);
    auto window_start = ns::Clock::now();
    std::this_thread::sleep_for(3000ms);
    long cpu = ns::cpu_ms(daemon) - cpu_before;
    int lines_in_window = ns::count_syslog(line) - lines_before;
    long switches = ns::voluntary_switches(daemon) - switches_before;
    double seconds = std::chrono::duration<double>(ns::Clock::now() - window_start).count();
    EXPECT_LE(cpu, 100 * seconds) << "CPU ms in " << seconds << " s";
    EXPECT_LE(lines_in_window, static_cast<int>(seconds) + 1) << "failed accepts reported in " << seconds << " s";
    if (!ns::emulated()) {
        EXPECT_LE(switches, 10 * seconds) << "wake-ups in " << seconds << " s";
    }
    // and the failures go on being reported
    EXPECT_TRUE(ns::wait_syslog([&](auto&) { return ns::count_syslog(line) > lines_before; }, ns::hang_guard()));

    // The open session is still served.
    ASSERT_TRUE(ns::send_all(first, "startapp busy\n"));
    ASSERT_TRUE(ns::wait_log([](auto& l) { return l.size() >= 2 && l[1] == "[1] startapp busy"; }, 5000ms));

    // Free descriptors: the last client that got into the backlog is served.
    int last = clients.back();
    clients.pop_back();
    for (int fd : clients)
        close(fd);
    clients.clear();
    ASSERT_TRUE(ns::send_all(last, "startserver 99 late\n"));
    EXPECT_TRUE(ns::wait_log(
        [](auto& l) { return std::find(l.begin(), l.end(), "[99] startserver pid=99 user=late") != l.end(); },
        20000ms));
    close(last);
    close(first);
}

TEST_F(Mends, SoftDescriptorLimitIsRaisedToTheHardOne)
{
    pid_t daemon = ns::run_daemon({.nofile = 4096, .nofile_soft = 256});
    ASSERT_GT(daemon, 1);
    std::ifstream in("/proc/" + std::to_string(daemon) + "/limits");
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            found = true;
            EXPECT_NE(line.find("4096                 4096"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(found);
}

// With /var/log full, the first failed write is reported once, the recovery
// with the number of lines lost, and no line is ever glued onto a fragment.
TEST_F(Mends, FullDiskReportsLostLinesAndGluesNone)
{
    // 64 KiB of tmpfs over the namespace's /var/log.
    ASSERT_EQ(mount("tmpfs", "/var/log", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755"), 0) << strerror(errno);
    pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
    int fd = ns::connect_client();
    ASSERT_GE(fd, 0);
    const int before = 3000, after = 100;
    std::string lines;
    for (int i = 0; i < before; ++i)
        lines += "startapp n" + std::to_string(i) + "\n";
    ASSERT_TRUE(ns::send_all(fd, lines));
    ASSERT_TRUE(ns::wait_consumed(fd, 20000ms));
    ns::SyslogLine failed;
    ASSERT_TRUE(ns::wait_syslog([](auto& l) { return l.msg.rfind("log write failed", 0) == 0; }, ns::bound(5000ms),
                                &failed));
    EXPECT_EQ(failed.msg, "log write failed: No space left on device\n");
    EXPECT_EQ(failed.priority, (3 << 3) | 3);

    // Space comes back.
    ASSERT_EQ(mount(nullptr, "/var/log", nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=1m"), 0) << strerror(errno);
    lines.clear();
    for (int i = 0; i < after; ++i)
        lines += "startapp m" + std::to_string(i) + "\n";
    ASSERT_TRUE(ns::send_all(fd, lines));
    ns::SyslogLine resumed;
    ASSERT_TRUE(ns::wait_syslog([](auto& l) { return l.msg.rfind("log writes resumed", 0) == 0; }, ns::bound(10000ms),
                                &resumed));
    EXPECT_EQ(resumed.priority, (3 << 3) | 6);
    ASSERT_TRUE(ns::wait_consumed(fd, 10000ms));
    std::this_thread::sleep_for(ns::bound(200ms));
    EXPECT_EQ(ns::count_syslog(failed.msg), 1) << "the failure is reported once";

    // Every line of the file is whole and in order, but for at most one
    // fragment, which ends at a line feed of its own.
    std::ifstream in(ns::log_path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all.back(), '\n');
    std::vector<std::string> expected;
    for (int i = 0; i < before; ++i)
        expected.push_back("[0] startapp n" + std::to_string(i));
    for (int i = 0; i < after; ++i)
        expected.push_back("[0] startapp m" + std::to_string(i));
    std::istringstream split(all);
    std::string line;
    size_t next = 0, whole = 0, fragments = 0;
    const std::regex stamp(R"(^\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2} )");
    while (std::getline(split, line)) {
        SCOPED_TRACE(line);
        bool stamped = line.size() > 20 && std::regex_search(line.substr(0, 20), stamp);
        size_t at = next;
        while (at < expected.size() && !(stamped && line.substr(20) == expected[at]))
            ++at;
        if (at < expected.size()) {
            EXPECT_EQ(std::count(line.begin(), line.end(), '['), 1) << "two lines glued together";
            next = at + 1;
            ++whole;
            continue;
        }
        ++fragments; // the start of a line the disk had no room for
        EXPECT_LT(next, static_cast<size_t>(before)) << "a fragment after the disk had room again";
    }
    EXPECT_LE(fragments, 1u);
    EXPECT_EQ(next, expected.size()) << "the last line is missing";
    size_t lost = expected.size() - whole;
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(resumed.msg, "log writes resumed, " + std::to_string(lost) + " lines lost\n");
    printf("full disk: %zu of %d lines lost, %zu fragment(s), reported as \"%s\"\n", lost, before + after, fragments,
           resumed.msg.substr(0, resumed.msg.size() - 1).c_str());
    close(fd);
}

// The log is opened without following links and without blocking, only a
// regular file is taken, and a new log is 0640 with group adm whatever the umask.
TEST_F(Mends, LogPathIsOpenedSafely)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        mode_t umask;
        const char* error; // the "couldn't open" text, or none when the daemon serves
    };
    int fifo_reader = -1;
    const Case cases[] = {
        {"a symbolic link to a file", [] { ASSERT_EQ(symlink("/run/target", ns::log_path), 0); close(creat("/run/target", 0600)); },
         022, "Too many levels of symbolic links"},
        {"a dangling symbolic link", [] { ASSERT_EQ(symlink("/run/target", ns::log_path), 0); }, 022,
         "Too many levels of symbolic links"},
        {"a FIFO without a reader", [] { ASSERT_EQ(mkfifo(ns::log_path, 0600), 0); }, 022, "No such device or address"},
        {"a FIFO with a reader",
         [&] {
             ASSERT_EQ(mkfifo(ns::log_path, 0600), 0);
             fifo_reader = open(ns::log_path, O_RDONLY | O_NONBLOCK);
             ASSERT_GE(fifo_reader, 0);
         },
         022, "Invalid argument"},
        {"a new log under umask 000", [] {}, 0, nullptr},
        {"a new log under umask 077", [] {}, 077, nullptr},
    };
    struct group* adm = getgrnam("adm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ns::teardown_test();
        ns::setup_test();
        c.arrange();
        int rc = ns::start_daemon({.umask = c.umask}); // -1: start-up hung
        if (!c.error) {
            EXPECT_EQ(rc, 0);
            struct stat st;
            ASSERT_EQ(lstat(ns::log_path, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_EQ(st.st_gid, adm ? adm->gr_gid : 0u);
            continue;
        }
        EXPECT_EQ(rc, 1);
        std::string msg = std::string("couldn't open /var/log/brisande.log: ") + c.error + "\n";
        ns::SyslogLine l;
        ASSERT_TRUE(ns::wait_syslog([&](auto& s) { return s.msg == "exiting\n"; }, ns::bound(5000ms), &l));
        std::vector<std::string> got;
        for (auto& s : ns::syslog_lines())
            if (s.pid == l.pid)
                got.push_back(s.msg);
        EXPECT_EQ(got, (std::vector<std::string>{"started\n", msg, "exiting\n"}));
        // A link's target is neither created nor written.
        struct stat st;
        if (std::string(c.name).find("dangling") != std::string::npos) {
            EXPECT_NE(stat("/run/target", &st), 0) << "the dangling link's target was created";
        } else if (stat("/run/target", &st) == 0) {
            EXPECT_EQ(st.st_size, 0) << "the link's target was written";
        }
        if (fifo_reader >= 0)
            close(fifo_reader);
        fifo_reader = -1;
    }
    // A log that is there already keeps the mode its admin gave it.
    ns::teardown_test();
    ns::setup_test();
    close(creat(ns::log_path, 0604));
    chmod(ns::log_path, 0604);
    ns::run_daemon({.umask = 0});
    struct stat st;
    ASSERT_EQ(stat(ns::log_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

} // namespace
