// tallyd benchmark: end-to-end log lines per second of the real daemon in its
// namespace with N clients sending M events each, against the floor of the
// same lines written and flushed one by one by a plain loop; then the memory
// and wake-ups of many idle sessions; then how long root's and another user's
// lines take to reach the log while a user other than root floods, against
// the same lines on a quiet daemon.
//
//   tallyd_bench [--clients N] [--events M] [--runs R] [--idle K] [--idle-seconds S]
//                [--flood-seconds F]
#include "ns_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Defaults that main's flags override; a throughput run sends clients × events lines, 1000 × 200 =
// 200,000 by default.
struct Params {
    int clients = 1000;
    int events = 200;
    int runs = 5;
    int idle = 10000;
    int idle_seconds = 10;
    int flood_seconds = 4;
} params;

// Each test runs in a fresh harness namespace; the descriptor limit is raised first so that
// thousands of client sockets fit in this process.
class Bench : public testing::Test {
protected:
    void SetUp() override
    {
        struct rlimit rl = {65536, 65536};
        setrlimit(RLIMIT_NOFILE, &rl);
        ns::setup_test();
    }
    void TearDown() override { ns::teardown_test(); }
};

double seconds_since(ns::Clock::time_point t0)
{
    return std::chrono::duration<double>(ns::Clock::now() - t0).count();
}

// Takes its own copy and sorts it; an even count averages the two middle values, so {1, 3, 5, 7}
// gives (3 + 5) / 2 = 4.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

off_t file_size(const char* path)
{
    struct stat st;
    // -1 when stat fails, so a missing log still compares below any expected size.
    return stat(path, &st) == 0 ? st.st_size : -1;
}

std::string app_name(int client, int k)
{
    char buf[32];
    // Both numbers are zero-padded to five digits, so client 7, event 12 gives "app00007_00012":
    // 14 characters for any pair below 100000.
    snprintf(buf, sizeof buf, "app%05d_%05d", client, k);
    return buf;
}

// The floor: the same prefixed lines, formatted and flushed one by one.
double cpu_seconds_self()
{
    struct timespec ts;
    // CLOCK_PROCESS_CPUTIME_ID sums the CPU time of every thread of this process.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU time per line, a figure that other load on the machine hardly moves.
double floor_cpu_us, daemon_cpu_us;

// Writes the daemon's line format with stdio, one write per line, and returns wall-clock lines per
// second; it also leaves the CPU cost per line in floor_cpu_us. It returns 0 when the file cannot
// be opened.
double floor_lines_per_second(int clients, int events)
{
    FILE* f = fopen("/var/log/floor.log", "a");
    if (!f)
        return 0;
    time_t when = -1;
    char stamp[256];
    auto t0 = ns::Clock::now();
    double c0 = cpu_seconds_self();
    for (int k = 0; k < events; ++k) {
        for (int c = 0; c < clients; ++c) {
            time_t now = time(nullptr);
            // The stamp is formatted only when the second changes, as log_stamp does in the
            // daemon, so both sides pay the same for it.
            if (now != when) {
                struct tm tm;
                localtime_r(&now, &tm);
                strftime(stamp, sizeof stamp, "%Y.%m.%d %H:%M:%S", &tm);
                when = now;
            }
            // The pid is c + 1, the same one the daemon's lines carry for client c after its
            // startserver line.
            fprintf(f, "%s [%d] ", stamp, c + 1);
            fprintf(f, "startapp %s", app_name(c, k).c_str());
            fputc('\n', f);
            fflush(f);
        }
    }
    double s = seconds_since(t0);
    // CPU seconds turned into microseconds per line: 2 s over 200,000 lines gives 10 us.
    floor_cpu_us = (cpu_seconds_self() - c0) * 1e6 / (clients * static_cast<double>(events));
    fclose(f);
    // Removed so that each call starts with an empty file.
    unlink("/var/log/floor.log");
    return clients * static_cast<double>(events) / s;
}

// One run: returns end-to-end lines per second, or 0 on failure.
double daemon_lines_per_second(int clients, int events)
{
    pid_t daemon = ns::run_daemon({.nofile = 65536});
    if (daemon <= 1)
        return 0;
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c) {
        int fd = ns::connect_client();
        // Client c announces itself as pid c + 1; any failure here aborts the run with 0.
        if (fd < 0 || !ns::send_all(fd, "startserver " + std::to_string(c + 1) + " bench\n"))
            return 0;
        fds.push_back(fd);
    }
    // One startserver line per client must be logged before timing starts, so connection setup
    // stays out of the measurement.
    if (!ns::wait_log_count(static_cast<size_t>(clients), 60000ms))
        return 0;
    off_t start_size = file_size(ns::log_path);
    std::vector<std::string> payload(static_cast<size_t>(clients));
    off_t expected = start_size;
    for (int c = 0; c < clients; ++c) {
        std::string prefix = "[" + std::to_string(c + 1) + "] startapp ";
        for (int k = 0; k < events; ++k) {
            std::string name = app_name(c, k);
            payload[static_cast<size_t>(c)] += "startapp " + name + "\n";
            // Bytes each line adds: the 19-character stamp and its space (20), "[pid] startapp ",
            // the name and the line feed. For client 0 that is 20 + 13 + 14 + 1 = 48.
            expected += static_cast<off_t>(20 + prefix.size() + name.size() + 1);
        }
        // Non-blocking, so a socket whose buffer is full never stalls the others.
        fcntl(fds[static_cast<size_t>(c)], F_SETFL, O_NONBLOCK);
    }
    std::vector<size_t> off(static_cast<size_t>(clients), 0);
    long cpu0 = ns::cpu_ms(daemon);
    auto t0 = ns::Clock::now();
    // One bound covers both sending and waiting for the log to catch up.
    auto deadline = t0 + 300s;
    size_t open = static_cast<size_t>(clients);
    std::vector<pollfd> pfds;
    while (open > 0 && ns::Clock::now() < deadline) {
        pfds.clear();
        for (int c = 0; c < clients; ++c)
            if (off[static_cast<size_t>(c)] < payload[static_cast<size_t>(c)].size())
                pfds.push_back({fds[static_cast<size_t>(c)], POLLOUT, static_cast<short>(0)});
        // pfds holds only the unfinished sockets in client order. The loop below skips the same
        // finished clients, so i stays in step with pfds.
        poll(pfds.data(), pfds.size(), 100);
        size_t i = 0;
        for (int c = 0; c < clients; ++c) {
            auto& p = payload[static_cast<size_t>(c)];
            auto& o = off[static_cast<size_t>(c)];
            if (o >= p.size())
                continue;
            if (pfds[i++].revents) {
                ssize_t w = send(fds[static_cast<size_t>(c)], p.data() + o, p.size() - o, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) {
                    o += static_cast<size_t>(w);
                    // A client leaves the count once its whole payload has gone out.
                    open -= o == p.size();
                }
            }
        }
    }
    // Sent is not yet logged; the clock runs until the file has grown by every expected byte.
    while (file_size(ns::log_path) < expected && ns::Clock::now() < deadline)
        std::this_thread::sleep_for(200us);
    double s = seconds_since(t0);
    // Only an exact size counts; a short or over-long log makes the run return 0, and the test
    // fails.
    bool complete = file_size(ns::log_path) == expected;
    // cpu_ms is in milliseconds; × 1e3 gives microseconds per line.
    daemon_cpu_us = (ns::cpu_ms(daemon) - cpu0) * 1e3 / (clients * static_cast<double>(events));
    for (int fd : fds)
        close(fd);
    kill(daemon, SIGKILL);
    ns::wait_exit(daemon, 5000ms);
    return complete ? clients * static_cast<double>(events) / s : 0;
}

TEST_F(Bench, ThroughputAgainstTheFloor)
{
    std::vector<double> daemon_rates, floor_rates, ratios, daemon_cpu, floor_cpu;
    for (int r = 0; r < params.runs; ++r) {
        // The fixture's SetUp prepared the first run; later runs each get a fresh namespace, so no
        // log or daemon carries over.
        if (r) {
            ns::teardown_test();
            ns::setup_test();
        }
        // The floor is taken just before and just after the daemon's run and
        // averaged, so that drifting load on the machine weighs on both alike.
        double f1 = floor_lines_per_second(params.clients, params.events);
        // Saved because the second floor call overwrites floor_cpu_us.
        double floor_cpu1 = floor_cpu_us;
        double d = daemon_lines_per_second(params.clients, params.events);
        ASSERT_GT(d, 0) << "run " << r << ": not every line reached the log";
        double f = (f1 + floor_lines_per_second(params.clients, params.events)) / 2;
        floor_cpu_us = (floor_cpu1 + floor_cpu_us) / 2;
        daemon_rates.push_back(d);
        floor_rates.push_back(f);
        // The ratio is taken per run, and its median is reported. This is not the ratio of the two
        // medians, so each run's daemon is compared with its own floor.
        ratios.push_back(d / f);
        daemon_cpu.push_back(daemon_cpu_us);
        floor_cpu.push_back(floor_cpu_us);
        printf("run %d: daemon %.0f lines/s, floor %.0f lines/s, ratio %.2f; CPU per line: daemon %.2f us, floor %.2f us\n",
               r + 1, d, f, d / f, daemon_cpu_us, floor_cpu_us);
        fflush(stdout);
    }
    printf("throughput: %d clients x %d events, %d runs: median daemon %.0f lines/s, median floor %.0f lines/s, "
           "median ratio %.2f (goal >= 0.70)\n",
           params.clients, params.events, params.runs, median(daemon_rates), median(floor_rates), median(ratios));
    printf("CPU per line: median daemon %.2f us, median floor %.2f us, floor/daemon %.2f\n", median(daemon_cpu),
           median(floor_cpu), median(floor_cpu) / median(daemon_cpu));
}

TEST_F(Bench, IdleSessions)
{
    pid_t daemon = ns::run_daemon({.nofile = 65536});
    ASSERT_GT(daemon, 1);
    // Let the daemon settle before its baseline RSS is read.
    std::this_thread::sleep_for(200ms);
    long rss0 = ns::rss_kib(daemon);
    std::vector<int> fds;
    for (int c = 0; c < params.idle; ++c) {
        int fd = ns::connect_client();
        ASSERT_GE(fd, 0) << "client " << c;
        // Two lines per session (startserver and startapp), hence the 2 × idle lines awaited
        // below.
        ASSERT_TRUE(ns::send_all(fd, "startserver " + std::to_string(c + 1) + " idle\nstartapp notepad\n"));
        fds.push_back(fd);
    }
    ASSERT_TRUE(ns::wait_log_count(2 * static_cast<size_t>(params.idle), 120000ms));
    std::this_thread::sleep_for(1500ms);
    long rss1 = ns::rss_kib(daemon);
    long sw0 = ns::voluntary_switches(daemon);
    long cpu0 = ns::cpu_ms(daemon);
    std::this_thread::sleep_for(std::chrono::seconds(params.idle_seconds));
    long sw1 = ns::voluntary_switches(daemon);
    long cpu1 = ns::cpu_ms(daemon);
    // Growth per session: 30,000 KiB over 10,000 sessions gives 3 KiB.
    double per_session = static_cast<double>(rss1 - rss0) / params.idle;
    // Voluntary context switches per second for the whole daemon, not per session: 5 over 10 s
    // gives 0.5.
    double wakeups = static_cast<double>(sw1 - sw0) / params.idle_seconds;
    printf("idle: %d sessions, RSS %ld KiB -> %ld KiB, %.2f KiB per session (goal <= 4), "
           "%.2f wake-ups/s over %d s (goal <= 1), %ld ms CPU\n",
           params.idle, rss0, rss1, per_session, wakeups, params.idle_seconds, cpu1 - cpu0);
    for (int fd : fds)
        close(fd);
}


// The flooder: a user other than root (nobody) with every session it may hold,
// filling application lists, walking them with stopapp lines that match
// nothing, and having sessions end at the bound with their lists closed.
pid_t start_flood(std::chrono::seconds how_long)
{
    // The parent gets the child's pid back at once; the child floods and ends with _exit.
    pid_t p = fork();
    if (p != 0)
        return p;
    // Set while still root, because a process that has given up root cannot raise its hard limit.
    struct rlimit rl = {20000, 20000};
    setrlimit(RLIMIT_NOFILE, &rl);
    // The group goes first: after setuid the process could no longer change it. Exit code 3 marks
    // a failed drop.
    if (setgid(65534) < 0 || setuid(65534) < 0)
        _exit(3);
    // One flooding connection: out holds the batch being sent, off how much of it has gone, and k
    // numbers its names so that each startapp adds a new entry.
    struct Conn {
        int fd = -1;
        std::string out;
        size_t off = 0;
        int k = 0;
    };
    std::vector<Conn> conns(32);
    auto end = ns::Clock::now() + how_long;
    while (ns::Clock::now() < end) {
        for (size_t i = 0; i < conns.size(); ++i) {
            Conn& c = conns[i];
            if (c.fd < 0) {
                // A fresh connection must first send its startserver line.
                c.fd = ns::connect_client(true);
                c.out = "startserver 0 flood\n";
                c.off = 0;
                if (c.fd < 0)
                    continue;
            }
            if (c.off == c.out.size()) {
                c.out.clear();
                c.off = 0;
                // Each batch holds 500 distinct startapp lines, which grow the list, and 500
                // stopapp lines that match no entry: 1000 lines per batch.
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
    // _exit keeps the child from running the test framework's exit handling and the destructors it
    // copied from the parent.
    _exit(0);
}

// Follows the log and notes when each probe line ("startapp probe...") appears.
class ProbeTail {
public:
    // Members are built in declaration order, and thread_ comes last, so mu_, seen_ and stop_
    // exist before run starts.
    ProbeTail() : thread_([this] { run(); }) {}
    ~ProbeTail()
    {
        // The thread sees the flag within one 200 us sleep or one read, then closes the file.
        stop_ = true;
        thread_.join();
    }
    bool seen(const std::string& name, ns::Clock::time_point* when)
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = seen_.find(name);
        if (it == seen_.end())
            return false;
        *when = it->second;
        return true;
    }

private:
    // Opens the log lazily, since it may not exist yet, and reads it from the start. At end of
    // file, read returns 0 and the loop sleeps and tries again.
    void run()
    {
        int fd = -1;
        std::string rest;
        char buf[1 << 16];
        while (!stop_) {
            if (fd < 0)
                fd = open(ns::log_path, O_RDONLY | O_CLOEXEC);
            ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : 0;
            if (n <= 0) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            // Every line of one read shares this time, so a wait is measured to about one poll
            // interval.
            auto now = ns::Clock::now();
            rest.append(buf, static_cast<size_t>(n));
            size_t start = 0, lf;
            while ((lf = rest.find('\n', start)) != std::string::npos) {
                std::string_view line(rest.data() + start, lf - start);
                size_t at = line.find("startapp probe");
                if (at != std::string_view::npos) {
                    std::lock_guard<std::mutex> lock(mu_);
                    // at + 9 skips "startapp ", so "[1] startapp probeq0_3" is stored as
                    // "probeq0_3". emplace keeps the first sighting of a name.
                    seen_.emplace(line.substr(at + 9), now);
                }
                start = lf + 1;
            }
            // A trailing partial line stays for the next read.
            rest.erase(0, start);
        }
        if (fd >= 0)
            close(fd);
    }
    std::mutex mu_;
    // std::less<> lets the map compare a key with other string types without building a
    // std::string first.
    std::map<std::string, ns::Clock::time_point, std::less<>> seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends a probe line from each socket in turn for the given time, 20 ms apart,
// and returns each one's waits in milliseconds (empty when a line never came).
std::vector<std::vector<double>> probe_waits(ProbeTail& tail, const std::vector<int>& fds, const std::string& tag,
                                             std::chrono::milliseconds how_long)
{
    std::vector<std::vector<double>> waits(fds.size());
    auto end = ns::Clock::now() + how_long;
    // Names are unique per tag, socket and round: tag "q", socket 1, round 4 gives "probeq1_4".
    for (int i = 0; ns::Clock::now() < end; ++i) {
        for (size_t p = 0; p < fds.size(); ++p) {
            std::string name = "probe" + tag + std::to_string(p) + "_" + std::to_string(i);
            auto sent = ns::Clock::now();
            // The stopapp line removes the entry again, so the probing session's list does not
            // grow.
            if (!ns::send_all(fds[p], "startapp " + name + "\nstopapp " + name + "\n"))
                return {};
            ns::Clock::time_point when;
            auto deadline = sent + ns::bound(30000ms);
            // Probes go one at a time, each waiting for its own line. An empty result tells the
            // caller that a line never arrived.
            while (!tail.seen(name, &when)) {
                if (ns::Clock::now() > deadline)
                    return {};
                std::this_thread::sleep_for(200us);
            }
            waits[p].push_back(std::chrono::duration<double, std::milli>(when - sent).count());
        }
        std::this_thread::sleep_for(20ms);
    }
    return waits;
}

// How long root's and another user's lines take to reach the log while nobody
// floods, against the same probes on the quiet daemon just before.
TEST_F(Bench, ServedWhileNobodyFloods)
{
    pid_t daemon = ns::run_daemon({.nofile = 65536});
    ASSERT_GT(daemon, 1);
    const uid_t uids[] = {0, 54321};
    std::vector<int> fds;
    for (uid_t uid : uids) {
        // Connecting under each uid in turn gives one root session and one bounded session of a
        // user that is not flooding.
        ASSERT_EQ(seteuid(uid), 0); // the daemon takes the peer's effective uid
        int fd = ns::connect_client();
        // Root is restored before the check, so a failed connect does not leave the process
        // running under another uid.
        ASSERT_EQ(seteuid(0), 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    ProbeTail tail;
    auto quiet = probe_waits(tail, fds, "q", std::chrono::seconds(params.flood_seconds));
    ASSERT_FALSE(quiet.empty()) << "a probe line never reached the log";
    // Two seconds longer than the probes: one for the lead-in below, one spare, so the flood
    // covers the whole flooded measurement.
    pid_t flooder = start_flood(std::chrono::seconds(params.flood_seconds + 2));
    std::this_thread::sleep_for(1s); // the flood is under way
    off_t before = file_size(ns::log_path);
    auto flooded = probe_waits(tail, fds, "f", std::chrono::seconds(params.flood_seconds));
    // Bytes the log grew by while the flooded probes ran, probe lines included.
    off_t during = file_size(ns::log_path) - before;
    kill(flooder, SIGKILL);
    ns::wait_child(flooder, 10000ms);
    ASSERT_FALSE(flooded.empty()) << "a probe line never reached the log under the flood";
    for (size_t p = 0; p < fds.size(); ++p) {
        // Sorted for the percentile and the worst case; median sorts its own copy of the quiet
        // waits.
        auto f = flooded[p];
        std::sort(f.begin(), f.end());
        double mq = median(quiet[p]), mf = median(f);
        // With 100 waits, index 90 is the 91st smallest, the 90th percentile.
        printf("flood: uid %u, %zu lines quiet and %zu flooded (the flood wrote %.1f MiB meanwhile): median wait "
               "quiet %.2f ms, flooded %.2f ms, 90th percentile flooded %.2f ms, worst flooded %.2f ms; "
               "flooded/quiet median %.1f, worst/median flooded %.1f\n",
               static_cast<unsigned>(uids[p]), quiet[p].size(), f.size(), during / 1048576.0, mq, mf,
               f[f.size() * 9 / 10], f.back(), mf / mq, f.back() / mf);
        close(fds[p]);
    }
}

} // namespace

// Takes each bench flag together with its value and passes every other argument, gtest's included,
// on to ns::main. A flag given last, without a value, passes on unchanged.
int main(int argc, char** argv)
{
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        int* target = a == "--clients" ? &params.clients
                      : a == "--events" ? &params.events
                      : a == "--runs" ? &params.runs
                      : a == "--idle" ? &params.idle
                      : a == "--idle-seconds" ? &params.idle_seconds
                      : a == "--flood-seconds" ? &params.flood_seconds
                                              : nullptr;
        if (target && i + 1 < argc)
            *target = atoi(argv[++i]);
        else
            rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    // The argument vector ends with a null pointer, as main's argv does.
    rest.push_back(nullptr);
    return ns::main(n, rest.data());
}
