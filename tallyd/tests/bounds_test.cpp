// tallyd tests: what a local user other than root can make the daemon hold and
// how long it can make others wait, each tried as a hostile user would (uid
// 65534, nobody), with root and other users served meanwhile.
#include "ns_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

using namespace std::chrono_literals;

namespace {

class Bounds : public testing::Test {
protected:
    void SetUp() override { ns::setup_test(); }
    void TearDown() override { ns::teardown_test(); }
};

constexpr uid_t nobody = 65534;
const std::string too_long = "(Message too long)";
const std::string no_buffers = "(No buffer space available)";

// Runs fn in a child process under uid (with a large descriptor limit) and
// returns at once; the teardown kills whatever is left.
pid_t spawn_as(uid_t uid, const std::function<void()>& fn)
{
    pid_t p = fork();
    if (p == 0) {
        struct rlimit rl = {20000, 20000};
        setrlimit(RLIMIT_NOFILE, &rl);
        if (uid && (setgid(uid) < 0 || setuid(uid) < 0))
            _exit(3);
        fn();
        _exit(0);
    }
    return p;
}

std::vector<std::string> lines_of(const std::string& pid)
{
    std::vector<std::string> out;
    for (auto& l : ns::log_lines())
        if (l.rfind("[" + pid + "] ", 0) == 0)
            out.push_back(l.substr(pid.size() + 3));
    return out;
}

// One session of nobody against its bounds on application entries and names;
// the session ends with EMSGSIZE's text before the line over the bound is
// logged, and the daemon's memory does not follow the client.
TEST_F(Bounds, ApplicationsAndNamesPerSession)
{
    struct Case {
        const char* name;
        std::function<std::string()> script; // after "startserver PID x"
        size_t startapps_logged;              // then closed with EMSGSIZE, or -1: still open
        size_t name_len;
    };
    const size_t open = static_cast<size_t>(-1);
    const Case cases[] = {
        {"a million distinct applications",
         [] {
             std::string s;
             for (int i = 0; i < 1000000; ++i)
                 s += "startapp app" + std::to_string(i) + "\n";
             return s;
         },
         256, 0},
        {"names of 64 KiB", [] { return "startapp " + std::string(60000, 'n') + "\n"; }, 0, 0},
        {"a name one byte over 4 KiB", [] { return "startapp " + std::string(4097, 'n') + "\n"; }, 0, 0},
        {"a name of 4 KiB and 255 more applications",
         [] {
             std::string s = "startapp " + std::string(4096, 'n') + "\n";
             for (int i = 1; i < 256; ++i)
                 s += "startapp a" + std::to_string(i) + "\n";
             return s;
         },
         open, 4096},
    };
    pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = c.script();
        long rss_before = ns::rss_kib(daemon);
        std::atomic<long> rss_peak{rss_before};
        // The client tells its process number, then stays until told to leave.
        int tell[2], leave[2];
        ASSERT_EQ(pipe(tell), 0);
        ASSERT_EQ(pipe(leave), 0);
        pid_t client = spawn_as(nobody, [&] {
            close(tell[0]);
            close(leave[1]);
            int fd = ns::connect_client();
            std::string pid = fd >= 0 ? std::to_string(getpid()) : "E" + std::to_string(errno);
            ssize_t ignored = write(tell[1], pid.data(), pid.size());
            (void)ignored;
            close(tell[1]);
            if (fd < 0)
                _exit(1);
            ns::send_all(fd, "startserver " + pid + " x\n" + script);
            ns::wait_consumed(fd, 20000ms);
            char b;
            ignored = read(leave[0], &b, 1);
            _exit(0);
        });
        close(tell[1]);
        close(leave[0]);
        char buf[16] = {};
        ASSERT_GT(read(tell[0], buf, sizeof buf - 1), 0);
        close(tell[0]);
        ASSERT_NE(buf[0], 'E') << "connect: " << strerror(atoi(buf + 1));
        std::string pid = buf;
        bool ends = c.startapps_logged != open;
        size_t expected_lines = ends ? 1 + 2 * c.startapps_logged + 1 : 1 + 256;
        auto deadline = ns::Clock::now() + ns::bound(60000ms);
        while (lines_of(pid).size() < expected_lines && ns::Clock::now() < deadline) {
            rss_peak = std::max(rss_peak.load(), ns::rss_kib(daemon));
            std::this_thread::sleep_for(5ms);
        }
        auto got = lines_of(pid);
        ASSERT_EQ(got.size(), expected_lines);
        EXPECT_EQ(got[0], "startserver pid=" + pid + " user=nobody");
        size_t startapps = static_cast<size_t>(std::count_if(got.begin(), got.end(), [](auto& l) {
            return l.rfind("startapp ", 0) == 0;
        }));
        if (ends) {
            EXPECT_EQ(startapps, c.startapps_logged);
            EXPECT_EQ(got.back(), "stopserver " + too_long);
            if (c.startapps_logged > 0) {
                EXPECT_EQ(got[got.size() - 2], "stopapp app0 " + too_long);
            }
        } else {
            EXPECT_EQ(startapps, 256u);
            EXPECT_EQ(got[1].size(), 9 + c.name_len);
        }
        EXPECT_LT(rss_peak - rss_before, 4096) << "RSS from " << rss_before << " KiB to " << rss_peak << " KiB";
        close(leave[1]); // the client leaves
        EXPECT_EQ(ns::wait_child(client, 30000ms), 0);
    }
    // The daemon gave back what the sessions held.
    std::this_thread::sleep_for(200ms);
    printf("applications and names: daemon RSS %ld KiB at the end\n", ns::rss_kib(daemon));
}

// nobody tries to hold 10,000 sessions, each with 60 KiB of input that no line
// feed ends. It gets 32; the others are closed at once without a log line, the
// refusals reach syslog at most once a second, and root and other users still
// get in. Then the input and entries of its sessions together meet the 4 MiB
// bound, and the session that passes it ends with ENOBUFS's text.
TEST_F(Bounds, SessionsAndMemoryPerUser)
{
    pid_t daemon = ns::run_daemon({.nofile = 65536});
    ASSERT_GT(daemon, 1);
    long rss_before = ns::rss_kib(daemon);
    const int attempts = ns::emulated() ? 2000 : 10000;
    const std::string partial(60 * 1024, 'p');
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    auto t0 = ns::Clock::now();
    pid_t flooder = spawn_as(nobody, [&] {
        std::vector<int> fds;
        auto give_up = ns::Clock::now() + ns::bound(60000ms);
        while (static_cast<int>(fds.size()) < attempts && ns::Clock::now() < give_up) {
            int fd = ns::connect_client(true);
            if (fd < 0) {
                std::this_thread::sleep_for(100us); // the backlog is full
                continue;
            }
            send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
            fds.push_back(fd);
        }
        // Count the connections the daemon kept: the others read as ended.
        std::this_thread::sleep_for(ns::bound(1000ms));
        int kept = 0;
        for (int fd : fds) {
            char b;
            ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN)
                ++kept;
            else
                close(fd);
        }
        ssize_t ignored = write(report[1], &kept, sizeof kept);
        (void)ignored;
        pause();
    });
    int kept = -1;
    struct pollfd p = {report[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(ns::bound(120000ms).count())), 1);
    ASSERT_EQ(read(report[0], &kept, sizeof kept), static_cast<ssize_t>(sizeof kept));
    double seconds = std::chrono::duration<double>(ns::Clock::now() - t0).count();
    EXPECT_EQ(kept, 32);
    EXPECT_TRUE(ns::log_lines().empty()) << "refused connections leave no log line";
    long rss_flood = ns::rss_kib(daemon);
    EXPECT_LT(rss_flood - rss_before, 8192) << "RSS from " << rss_before << " KiB to " << rss_flood << " KiB";
    int reports = 0;
    for (auto& l : ns::syslog_lines()) {
        if (l.msg.rfind("refused ", 0) == 0) {
            ++reports;
            EXPECT_EQ(l.priority, (3 << 3) | 3);
            EXPECT_NE(l.msg.find(" connections at the per-user session limit, the last from uid 65534\n"),
                      std::string::npos)
                << l.msg;
        }
    }
    EXPECT_GE(reports, 1);
    EXPECT_LE(reports, static_cast<int>(seconds) + 2) << "refusal reports in " << seconds << " s";

    // Root and another user still get in, and are served.
    for (uid_t uid : {0u, 54321u}) {
        SCOPED_TRACE(uid);
        pid_t c = spawn_as(uid, [] {
            int fd = ns::connect_client();
            if (fd < 0 || !ns::send_all(fd, "startserver " + std::to_string(getpid()) + " x\nstopserver\n"))
                _exit(1);
            char b;
            struct timeval tv = {static_cast<time_t>(ns::emulated() ? 20 : 5), 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            _exit(read(fd, &b, 1) == 0 ? 0 : 2); // the daemon closes after stopserver
        });
        EXPECT_EQ(ns::wait_child(c, 20000ms), 0);
    }
    ASSERT_TRUE(ns::wait_log_count(4, 5000ms));

    kill(flooder, SIGKILL);
    EXPECT_TRUE(ns::wait_log_count(4 + 32, 5000ms)) << "the flood's sessions end as crashes";
    size_t before = ns::log_lines().size();

    // Ten sessions hold 60 KiB each; the others list applications with names
    // of 4,000 bytes, one session after the other, until the user passes its
    // 4 MiB and that session ends.
    const int holding = 10;
    std::string startapps;
    for (int i = 0; i < 50; ++i)
        startapps += "startapp " + std::to_string(i) + std::string(3990, 'e') + "\n";
    pid_t lister = spawn_as(nobody, [&] {
        std::vector<int> fds;
        for (int i = 0; i < holding; ++i) {
            int fd = ns::connect_client();
            if (fd < 0 || !ns::send_all(fd, partial) || !ns::wait_consumed(fd))
                _exit(1);
            fds.push_back(fd);
        }
        for (int i = holding; i < 32; ++i) {
            int fd = ns::connect_client();
            if (fd < 0)
                _exit(1);
            fds.push_back(fd);
            ns::send_all(fd, "startserver 0 x\n" + startapps);
            ns::wait_consumed(fd);
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(ns::bound(300ms).count())) == 1)
                break; // ended by the daemon
        }
        pause();
    });
    ASSERT_TRUE(ns::wait_log(
        [&](auto& l) {
            return std::any_of(l.begin(), l.end(), [&](auto& s) { return s.find(no_buffers) != std::string::npos; });
        },
        30000ms));
    std::this_thread::sleep_for(ns::bound(500ms));
    auto log = ns::log_lines();
    size_t entries = 0, ended = 0;
    for (size_t i = before; i < log.size(); ++i) {
        entries += log[i].find("] startapp ") != std::string::npos;
        ended += log[i].find("] stopserver " + no_buffers) != std::string::npos;
    }
    EXPECT_EQ(ended, 1u) << "exactly the session that passed the bound ends";
    kill(lister, SIGKILL);
    size_t held = holding * partial.size();
    EXPECT_LE(held + entries * 4000, 4u << 20);
    EXPECT_GT(held + entries * 4100, (4u << 20) - 16384) << entries << " entries";
    printf("sessions: %d of %d attempts kept, %d refusal reports in %.1f s, RSS %ld -> %ld KiB; "
           "%zu entries of 4,000 bytes before the 4 MiB bound\n",
           kept, attempts, reports, seconds, rss_before, rss_flood, entries);
}

// Users other than root together leave root a reserve of descriptors.
TEST_F(Bounds, RootKeepsADescriptorReserve)
{
    pid_t daemon = ns::run_daemon({.nofile = 160}); // users other than root: 96 sessions
    ASSERT_GT(daemon, 1);
    std::vector<pid_t> holders;
    for (uid_t uid : {1001u, 1002u, 1003u, 1004u}) {
        holders.push_back(spawn_as(uid, [] {
            std::vector<int> fds;
            for (int i = 0; i < 32; ++i)
                fds.push_back(ns::connect_client());
            pause();
        }));
        std::this_thread::sleep_for(ns::bound(300ms));
    }
    // All 32 of the fourth user's connections are refused, in reports at
    // most a second apart.
    auto refused = [] {
        long n = 0;
        for (auto& l : ns::syslog_lines())
            if (l.msg.rfind("refused ", 0) == 0)
                n += atol(l.msg.c_str() + 8);
        return n;
    };
    auto deadline = ns::Clock::now() + ns::bound(10000ms);
    while (refused() < 32 && ns::Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(refused(), 32);
    EXPECT_TRUE(ns::wait_syslog([](auto& l) { return l.msg.find("the last from uid 1004\n") != std::string::npos; },
                                ns::bound(1000ms)));
    std::vector<int> roots;
    auto connect_deadline = ns::Clock::now() + ns::bound(10000ms);
    for (int i = 0; i < 40; ++i) {
        int fd = -1;
        while ((fd = ns::connect_client(true)) < 0 && ns::Clock::now() < connect_deadline)
            std::this_thread::sleep_for(5ms); // the backlog is full: the daemon has no descriptor to accept with
        ASSERT_GE(fd, 0) << "root's connection " << i << " was never taken";
        ASSERT_TRUE(ns::send_all(fd, "startserver " + std::to_string(i + 1) + " root\n"));
        roots.push_back(fd);
    }
    EXPECT_TRUE(ns::wait_log_count(40, 10000ms)) << "root's sessions were not all served";
    for (int fd : roots)
        close(fd);
}

// The time from a client's line to its appearance in the log, for root and
// for another user, while nobody floods with every session it may hold:
// filling its application lists, sending stopapp lines that walk them, and
// having sessions end with their lists closed.
TEST_F(Bounds, OthersAreServedWithin100msWhileNobodyFloods)
{
    pid_t daemon = ns::run_daemon({.nofile = 65536});
    ASSERT_GT(daemon, 1);
    const auto flood_time = 4s;
    pid_t flooder = spawn_as(nobody, [&] {
        struct Conn {
            int fd = -1;
            std::string out;
            size_t off = 0;
            int k = 0;
        };
        std::vector<Conn> conns(32);
        auto end = ns::Clock::now() + flood_time + 2s;
        std::string chunk;
        while (ns::Clock::now() < end) {
            for (size_t i = 0; i < conns.size(); ++i) {
                Conn& c = conns[i];
                if (c.fd < 0) {
                    c.fd = ns::connect_client(true);
                    c.out = "startserver 0 flood\n";
                    c.off = 0;
                    if (c.fd < 0)
                        continue;
                }
                if (c.off == c.out.size()) {
                    // one more entry and a walk over the whole list, 500 at a time
                    c.out.clear();
                    c.off = 0;
                    for (int j = 0; j < 500; ++j, ++c.k)
                        c.out += "startapp f" + std::to_string(i) + "_" + std::to_string(c.k) + "\nstopapp zz\n";
                }
                ssize_t n = send(c.fd, c.out.data() + c.off, c.out.size() - c.off, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    c.off += static_cast<size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    close(c.fd); // ended by the daemon at a bound: come back
                    c.fd = -1;
                }
            }
            std::this_thread::sleep_for(200us);
        }
    });

    // Tail the log for the probes' lines.
    std::mutex mu;
    std::map<std::string, ns::Clock::time_point> seen;
    std::atomic<bool> stop{false};
    std::thread tail([&] {
        int fd = -1;
        std::string rest;
        char buf[1 << 16];
        while (!stop) {
            if (fd < 0)
                fd = open(ns::log_path, O_RDONLY | O_CLOEXEC);
            ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : 0;
            if (n <= 0) {
                std::this_thread::sleep_for(500us);
                continue;
            }
            auto now = ns::Clock::now();
            rest.append(buf, static_cast<size_t>(n));
            size_t start = 0, lf;
            while ((lf = rest.find('\n', start)) != std::string::npos) {
                std::string_view line(rest.data() + start, lf - start);
                size_t at = line.find("startapp probe");
                if (at != std::string_view::npos) {
                    std::lock_guard<std::mutex> lock(mu);
                    seen.emplace(line.substr(at + 9), now);
                }
                start = lf + 1;
            }
            rest.erase(0, start);
        }
        if (fd >= 0)
            close(fd);
    });

    std::this_thread::sleep_for(1s); // the flood is under way
    struct Probe {
        uid_t uid;
        int fd;
        std::vector<double> waits_ms;
    };
    std::vector<Probe> probes = {{0, -1, {}}, {54321, -1, {}}};
    // The probes' sockets are made under their uids and handed back here.
    for (Probe& pr : probes) {
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        pid_t c = spawn_as(pr.uid, [&] {
            int fd = ns::connect_client();
            char dummy = 0;
            struct iovec iov = {&dummy, 1};
            char ctl[CMSG_SPACE(sizeof(int))] = {};
            struct msghdr m = {};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = ctl;
            m.msg_controllen = sizeof ctl;
            struct cmsghdr* cm = CMSG_FIRSTHDR(&m);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(cm), &fd, sizeof fd);
            _exit(sendmsg(sp[1], &m, 0) == 1 ? 0 : 1);
        });
        char dummy;
        struct iovec iov = {&dummy, 1};
        char ctl[CMSG_SPACE(sizeof(int))] = {};
        struct msghdr m = {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        ASSERT_EQ(recvmsg(sp[0], &m, 0), 1);
        memcpy(&pr.fd, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof(int));
        EXPECT_EQ(ns::wait_child(c, 10000ms), 0);
        close(sp[0]);
        close(sp[1]);
        ASSERT_GE(pr.fd, 0);
    }
    auto probe_end = ns::Clock::now() + flood_time - 1s;
    for (int i = 0; ns::Clock::now() < probe_end; ++i) {
        for (Probe& pr : probes) {
            std::string name = "probe" + std::to_string(pr.uid) + "_" + std::to_string(i);
            auto sent = ns::Clock::now();
            ASSERT_TRUE(ns::send_all(pr.fd, "startapp " + name + "\nstopapp " + name + "\n"));
            auto deadline = sent + ns::bound(5000ms);
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mu);
                    auto it = seen.find(name);
                    if (it != seen.end()) {
                        pr.waits_ms.push_back(std::chrono::duration<double, std::milli>(it->second - sent).count());
                        break;
                    }
                }
                if (ns::Clock::now() > deadline) {
                    stop = true;
                    tail.join();
                    size_t n = 0;
                    for (auto& l : ns::log_lines())
                        n += l.find(name) != std::string::npos;
                    FAIL() << name << " never reached the tail; " << n << " lines in the log name it";
                }
                std::this_thread::sleep_for(200us);
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    tail.join();
    kill(flooder, SIGKILL);
    size_t flood_lines = ns::log_lines().size();
    const double limit = ns::emulated() ? 1000 : 100;
    for (Probe& pr : probes) {
        SCOPED_TRACE(pr.uid);
        ASSERT_FALSE(pr.waits_ms.empty());
        std::sort(pr.waits_ms.begin(), pr.waits_ms.end());
        double worst = pr.waits_ms.back(), median = pr.waits_ms[pr.waits_ms.size() / 2];
        printf("uid %u: %zu lines while nobody flooded (%zu log lines in all): median %.2f ms, worst %.2f ms\n",
               static_cast<unsigned>(pr.uid), pr.waits_ms.size(), flood_lines, median, worst);
        EXPECT_LT(worst, limit) << "ms from sending a line to its appearance in the log";
        close(pr.fd);
    }
    EXPECT_GT(flood_lines, 10000u) << "the flood did not get going";
}

} // namespace

int main(int argc, char** argv)
{
    return ns::main(argc, argv);
}
