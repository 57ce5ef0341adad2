// tallyd tests: what a local user other than root can make the daemon hold and
// how far back it can push others' lines, each tried as a hostile user would (uid
// 65534, nobody), with root and other users served meanwhile.
#include "ns_harness.h"
#include "tallyd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string_view>
#include <thread>

using namespace std::chrono_literals;

namespace {

using Bounds = ns::Test;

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

// The sockets a process holds (other descriptors come and go: an emulator
// opens files of its own).
size_t open_sockets(pid_t pid)
{
    size_t n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    if (DIR* d = opendir(dir.c_str())) {
        char target[64];
        while (struct dirent* e = readdir(d)) {
            ssize_t len = readlink((dir + e->d_name).c_str(), target, sizeof target - 1);
            n += len > 7 && strncmp(target, "socket:", 7) == 0;
        }
        closedir(d);
    }
    return n;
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
        // Count the connections the daemon kept: the others read as ended
        // once the daemon has come to them, at once on a quiet machine.
        auto counted_until = ns::Clock::now() + ns::hang_guard();
        int kept;
        for (;;) {
            kept = 0;
            for (int& fd : fds) {
                char b;
                if (fd < 0)
                    continue;
                ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
                if (n < 0 && errno == EAGAIN) {
                    ++kept;
                } else {
                    close(fd);
                    fd = -1;
                }
            }
            if (kept <= static_cast<int>(UID_MAX_SESSIONS) || ns::Clock::now() > counted_until)
                break;
            std::this_thread::sleep_for(10ms);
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
            char b; // wait_child bounds the wait
            _exit(read(fd, &b, 1) == 0 ? 0 : 2); // the daemon closes after stopserver
        });
        EXPECT_EQ(ns::wait_child(c, 20000ms), 0);
    }
    ASSERT_TRUE(ns::wait_log_count(4, 5000ms));

    kill(flooder, SIGKILL);
    EXPECT_TRUE(ns::wait_log_count(4 + 32, 5000ms)) << "the flood's sessions end as crashes";
    size_t before = ns::log_lines().size();

    // Ten sessions hold 60 KiB each; the others list applications with names
    // of 4,000 bytes, one session after the other, each once the last one's
    // lines are all in the log, until the user passes its 4 MiB and that
    // session ends.
    const int holding = 10;
    auto startapps = [](int session) {
        std::string s;
        for (int i = 0; i < 50; ++i)
            s += "startapp s" + std::to_string(session) + "_" + std::to_string(i) + std::string(3990, 'e') + "\n";
        return s;
    };
    int next[2];
    ASSERT_EQ(pipe(next), 0);
    pid_t lister = spawn_as(nobody, [&] {
        close(next[1]);
        std::vector<int> fds;
        for (int i = 0; i < holding; ++i) {
            int fd = ns::connect_client();
            if (fd < 0 || !ns::send_all(fd, partial) || !ns::wait_consumed(fd))
                _exit(1);
            fds.push_back(fd);
        }
        char c;
        for (int i = holding; i < 32 && read(next[0], &c, 1) == 1; ++i) {
            int fd = ns::connect_client();
            if (fd < 0)
                _exit(1);
            fds.push_back(fd);
            ns::send_all(fd, "startserver 0 x\n" + startapps(i));
        }
        pause();
    });
    close(next[0]);
    auto has = [](const std::vector<std::string>& l, const std::string& text) {
        return std::any_of(l.begin(), l.end(), [&](auto& s) { return s.find(text) != std::string::npos; });
    };
    const std::string ended_line = "] stopserver " + no_buffers;
    bool passed = false;
    for (int i = holding; i < 32 && !passed; ++i) {
        ASSERT_EQ(write(next[1], "n", 1), 1);
        const std::string last = "] startapp s" + std::to_string(i) + "_49e";
        ASSERT_TRUE(ns::wait_log([&](auto& l) { return has(l, last) || has(l, ended_line); }, ns::hang_guard()))
            << "session " << i << " was neither served nor ended";
        passed = has(ns::log_lines(), ended_line);
    }
    close(next[1]);
    ASSERT_TRUE(passed) << "the user never passed its bound";
    auto log = ns::log_lines();
    size_t entries = 0, ended = 0;
    for (size_t i = before; i < log.size(); ++i) {
        entries += log[i].find("] startapp ") != std::string::npos;
        ended += log[i].find(ended_line) != std::string::npos;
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
    // Each user's 32 connections are taken before the next user comes, so
    // that the fourth is the one refused: the daemon holds 32 sockets more.
    std::vector<pid_t> holders;
    for (uid_t uid : {1001u, 1002u, 1003u, 1004u}) {
        size_t sockets_before = open_sockets(daemon);
        holders.push_back(spawn_as(uid, [] {
            std::vector<int> fds;
            for (int i = 0; i < 32; ++i)
                fds.push_back(ns::connect_client());
            pause();
        }));
        if (uid == 1004u)
            break;
        auto deadline = ns::Clock::now() + ns::hang_guard();
        while (open_sockets(daemon) < sockets_before + 32 && ns::Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(open_sockets(daemon), sockets_before + 32) << "uid " << uid << "'s sessions were not taken";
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

// The log from a given offset on, line by line with each line's offset, read
// as the daemon appends to it.
class LogReader {
public:
    struct Line {
        off_t at;
        std::string pid;     // between the brackets
        std::string message; // after "] "
    };
    // The lines completed since the last call.
    std::vector<Line> more()
    {
        std::vector<Line> out;
        if (fd_ < 0)
            fd_ = open(ns::log_path, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return out;
        char buf[1 << 16];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            rest_.append(buf, static_cast<size_t>(n));
        size_t start = 0, lf;
        while ((lf = rest_.find('\n', start)) != std::string::npos) {
            std::string_view line(rest_.data() + start, lf - start);
            size_t open_bracket = line.find('['), close_bracket = line.find("] ");
            if (open_bracket != std::string_view::npos && close_bracket != std::string_view::npos)
                out.push_back({base_ + static_cast<off_t>(start),
                               std::string(line.substr(open_bracket + 1, close_bracket - open_bracket - 1)),
                               std::string(line.substr(close_bracket + 2))});
            start = lf + 1;
        }
        rest_.erase(0, start);
        base_ += static_cast<off_t>(start);
        return out;
    }
    ~LogReader()
    {
        if (fd_ >= 0)
            close(fd_);
    }

private:
    int fd_ = -1;
    std::string rest_;
    off_t base_ = 0;
};

bool process_stopped(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

// While nobody floods with every session it may hold, filling application
// lists, walking them with stopapp lines and having its sessions end with
// their lists closed, a line from root or from another user waits in the log
// behind at most nobody's share of two dispatch passes: the rest of the pass
// under way when it arrived, and the pass that reads it. The daemon is stopped
// while the flood fills every socket it holds and the probes send, so that
// each probe meets a backlog far larger than that share; what the log holds
// between the moment the probe was sent and its line is read off the log's
// own order, so that a busy machine cannot change the verdict.
TEST_F(Bounds, OthersWaitAtMostTwoPassesOfAFloodersShare)
{
    pid_t daemon = ns::run_daemon({.nofile = 65536});
    ASSERT_GT(daemon, 1);
    const std::string flood_start = "startserver 0 flood\n";

    // Half the flooder's sessions live on with 256 entries, each pair of
    // lines a walk over the whole list; the other half add entries until
    // they meet the bound and end with their lists closed, and come back.
    // First the long-lived ones are set up and read, so that they come before
    // the probes in the dispatcher's order; then, each time it is told to,
    // the flooder fills every socket it holds and answers with the bytes they
    // hold that the daemon has not read.
    int order[2], answer[2];
    ASSERT_EQ(pipe(order), 0);
    ASSERT_EQ(pipe(answer), 0);
    pid_t flooder = spawn_as(nobody, [&] {
        close(order[1]);
        close(answer[0]);
        struct Conn {
            int fd = -1;
            std::string out;
            size_t off = 0;
            int k = 0;
        };
        std::vector<Conn> conns(UID_MAX_SESSIONS);
        auto lives = [](size_t i) { return i % 2 == 0; };
        auto next_lines = [&](size_t i, Conn& c) {
            c.out.clear();
            c.off = 0;
            for (int j = 0; j < 500; ++j, ++c.k) {
                std::string name = "f" + std::to_string(i) + "_" + std::to_string(c.k);
                c.out += "startapp " + name + "\nstopapp zz\n";
                if (lives(i))
                    c.out += "stopapp " + name + "\n";
            }
        };
        auto connect_flood = [&](size_t i, Conn& c) {
            c.fd = ns::connect_client(true);
            c.out = flood_start;
            c.off = 0;
            if (lives(i))
                for (unsigned j = 1; j < SESSION_MAX_APPS; ++j)
                    c.out += "startapp k" + std::to_string(i) + "_" + std::to_string(j) + "\n";
            return c.fd >= 0;
        };
        bool ready = true;
        for (size_t i = 0; i < conns.size(); i += 2)
            ready = ready && connect_flood(i, conns[i]) && ns::send_all(conns[i].fd, conns[i].out) &&
                    ns::wait_consumed(conns[i].fd, 30000ms);
        long ok = ready ? 0 : -1;
        if (write(answer[1], &ok, sizeof ok) != static_cast<ssize_t>(sizeof ok) || !ready)
            _exit(1);
        for (size_t i = 0; i < conns.size(); i += 2)
            next_lines(i, conns[i]);
        char command;
        while (read(order[0], &command, 1) == 1) {
            long queued = 0;
            for (size_t i = 0; i < conns.size(); ++i) {
                Conn& c = conns[i];
                for (int attempt = 0; attempt < 2; ++attempt) {
                    if (c.fd < 0 && !connect_flood(i, c))
                        break; // the listen queue is full until the daemon runs again
                    ssize_t n = 0;
                    for (;;) {
                        if (c.off == c.out.size())
                            next_lines(i, c);
                        n = send(c.fd, c.out.data() + c.off, c.out.size() - c.off, MSG_NOSIGNAL | MSG_DONTWAIT);
                        if (n > 0)
                            c.off += static_cast<size_t>(n);
                        else if (!(n < 0 && errno == EINTR))
                            break;
                    }
                    if (n < 0 && errno == EAGAIN)
                        break; // full
                    close(c.fd); // ended by the daemon at a bound: come back
                    c.fd = -1;
                }
                int pending = 0;
                if (c.fd >= 0 && ioctl(c.fd, SIOCOUTQ, &pending) == 0)
                    queued += pending;
            }
            if (write(answer[1], &queued, sizeof queued) != static_cast<ssize_t>(sizeof queued))
                _exit(1);
        }
    });
    close(order[0]);
    close(answer[1]);
    const std::string flooder_pid = std::to_string(flooder);
    auto hang_guard = ns::bound(30000ms);
    {
        long ready = -1;
        struct pollfd p = {answer[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, static_cast<int>(ns::bound(60000ms).count())), 1);
        ASSERT_EQ(read(answer[0], &ready, sizeof ready), static_cast<ssize_t>(sizeof ready));
        ASSERT_EQ(ready, 0) << "the flood's long-lived sessions were not set up";
    }

    // Everything nobody may read in two passes, and the sessions those reads
    // may end. A line the flood logs stands for the bytes it sent for it; a
    // line may have begun in a read before the probe, so each read may add
    // one line more.
    const size_t share_bytes = 2 * UID_READS_PER_PASS * SESSION_READ_SIZE;
    const size_t share_sessions = 2 * UID_READS_PER_PASS;
    auto flood_bytes = [&](const std::string& message) -> size_t {
        if (!message.empty() && message.back() == ')' && message.find(" (") != std::string::npos)
            return 0; // a close line: counted as a session ended
        if (message.rfind("startserver ", 0) == 0)
            return flood_start.size();
        return message.size() + 1;
    };

    struct Window {
        size_t bytes = 0, sessions_ended = 0, lines = 0;
        bool probe_seen = false;
    };
    const uid_t probe_uids[] = {0, 54321};
    const int rounds = 12;
    std::vector<Window> windows; // per round and probe
    std::vector<long> backlogs;
    size_t longest = 0, flood_lines = 0;
    LogReader reader;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Fresh probe sessions, accepted and read before the daemon stops:
        // they sit behind the flood's older sessions in the dispatcher's order.
        std::vector<int> probes;
        for (uid_t uid : probe_uids) {
            ASSERT_EQ(seteuid(uid), 0);
            int fd = ns::connect_client();
            ASSERT_EQ(seteuid(0), 0);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(ns::send_all(fd, "startserver 1000000 probe\n"));
            ASSERT_TRUE(ns::wait_consumed(fd, hang_guard));
            probes.push_back(fd);
        }
        ASSERT_EQ(kill(daemon, SIGSTOP), 0);
        auto deadline = ns::Clock::now() + hang_guard;
        while (!process_stopped(daemon) && ns::Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(process_stopped(daemon));
        ASSERT_EQ(write(order[1], "f", 1), 1);
        long backlog = -1;
        struct pollfd p = {answer[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, static_cast<int>(hang_guard.count())), 1);
        ASSERT_EQ(read(answer[0], &backlog, sizeof backlog), static_cast<ssize_t>(sizeof backlog));
        backlogs.push_back(backlog);
        struct stat st;
        ASSERT_EQ(stat(ns::log_path, &st), 0);
        const off_t sent_at = st.st_size; // nothing is written while the daemon is stopped
        std::vector<std::string> names;
        for (size_t i = 0; i < probes.size(); ++i) {
            names.push_back("probe" + std::to_string(probe_uids[i]) + "_" + std::to_string(round));
            ASSERT_TRUE(ns::send_all(probes[i], "startapp " + names[i] + "\nstopapp " + names[i] + "\n"));
        }
        ASSERT_EQ(kill(daemon, SIGCONT), 0);

        std::vector<Window> w(probes.size());
        deadline = ns::Clock::now() + hang_guard;
        auto all_seen = [&] { return std::all_of(w.begin(), w.end(), [](auto& x) { return x.probe_seen; }); };
        while (!all_seen()) {
            ASSERT_LT(ns::Clock::now(), deadline) << "a probe's line never reached the log";
            auto lines = reader.more();
            if (lines.empty())
                std::this_thread::sleep_for(1ms);
            for (auto& l : lines) {
                for (size_t i = 0; i < w.size(); ++i)
                    if (l.message == "startapp " + names[i])
                        w[i].probe_seen = true;
                if (l.pid != flooder_pid)
                    continue;
                ++flood_lines;
                size_t bytes = flood_bytes(l.message);
                longest = std::max(longest, bytes);
                if (l.at < sent_at)
                    continue;
                bool ends = l.message.rfind("stopserver (", 0) == 0;
                for (Window& x : w) {
                    if (x.probe_seen)
                        continue;
                    x.bytes += bytes;
                    x.sessions_ended += ends;
                    ++x.lines;
                }
            }
        }
        windows.insert(windows.end(), w.begin(), w.end());
        for (int fd : probes)
            close(fd);
    }
    kill(flooder, SIGKILL);
    close(order[1]);
    close(answer[0]);

    // Every round met a backlog larger than the share: the probes had to pass it.
    for (long b : backlogs)
        EXPECT_GT(b, static_cast<long>(share_bytes)) << "the flood's unread bytes when the probes were sent";
    const size_t allowed = share_bytes + 2 * UID_READS_PER_PASS * longest;
    std::vector<size_t> waits;
    size_t probes_behind_flood = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
        const Window& x = windows[i];
        SCOPED_TRACE("probe of uid " + std::to_string(probe_uids[i % 2]) + " in round " + std::to_string(i / 2));
        EXPECT_LE(x.bytes, allowed) << "bytes of nobody's lines logged before the probe's (" << x.lines << " lines)";
        EXPECT_LE(x.sessions_ended, share_sessions);
        waits.push_back(x.bytes);
        probes_behind_flood += x.lines > 0;
    }
    std::sort(waits.begin(), waits.end());
    std::sort(backlogs.begin(), backlogs.end());
    printf("%zu probes behind a flood of %zu lines: nobody's bytes logged before a probe: median %zu, most %zu, "
           "allowed %zu (two passes of %d reads of %zu bytes); %zu probes waited for some; "
           "the flood's unread bytes when a probe was sent: median %ld\n",
           windows.size(), flood_lines, waits[waits.size() / 2], waits.back(), allowed, UID_READS_PER_PASS,
           SESSION_READ_SIZE, probes_behind_flood, backlogs[backlogs.size() / 2]);
}

} // namespace
