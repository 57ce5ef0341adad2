// tallyreport tests: the real tallyd, started inside a private mount and pid
// namespace where /run, /var/log and /dev are the test's own, serves scripted
// sessions; the report on the log it wrote must match the script.
#include <gtest/gtest.h>

#include "namespace_main.h"
#include "run_tool.h"

#include <errno.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <linux/sockios.h>
#include <time.h>

#include <map>
#include <sstream>

#ifndef TALLYD_BINARY
#error TALLYD_BINARY must name the daemon
#endif

using namespace std::chrono_literals;
using testrun::bound;
using Clock = std::chrono::steady_clock;

namespace {

const char socket_path[] = "/var/run/brisande.tallyd.socket";
const char log_path[] = "/var/log/brisande.log";

[[noreturn]] void die(const char* what)
{
    fprintf(stderr, "tallyreport test namespace: %s: %s\n", what, strerror(errno));
    _exit(2);
}

void must_mount(const char* src, const char* dst, const char* type, unsigned long flags, const char* data)
{
    if (mount(src, dst, type, flags, data) < 0)
        die(dst);
}

// A /dev of our own without /dev/log, so that the daemon's syslog lines go
// nowhere instead of to the machine's syslog.
void namespace_mounts()
{
    must_mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    must_mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    must_mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755");
    for (auto [name, minor] : {std::pair{"null", 3}, {"zero", 5}, {"urandom", 9}}) {
        std::string path = std::string("/dev/") + name;
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) < 0)
            die(path.c_str());
        chmod(path.c_str(), 0666);
    }
}

class Daemon : public testing::Test {
protected:
    void SetUp() override
    {
        must_mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
        struct stat st;
        if (lstat("/var/run", &st) == 0 && !S_ISLNK(st.st_mode))
            must_mount("tmpfs", "/var/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
        must_mount("tmpfs", "/var/log", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
        setenv("TZ", "UTC", 1);
    }
    void TearDown() override
    {
        // As init of the namespace, kill(-1) reaches every process the test started.
        kill(-1, SIGKILL);
        auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            pid_t p = waitpid(-1, nullptr, WNOHANG);
            if (p < 0 && errno == ECHILD)
                break;
            if (p == 0)
                std::this_thread::sleep_for(5ms);
        }
    }
};

int connect_client()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, socket_path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Starts the daemon as a user would; true once it serves. It listens before it
// opens its log, so the log's existence says that it does. (A probe
// connection would itself be a session, and leave a line in the log.)
bool start_daemon()
{
    pid_t starter = fork();
    if (starter == 0) {
        if (testrun::emulated())
            execl(TALLYREPORT_EMULATOR, TALLYREPORT_EMULATOR, TALLYD_BINARY, static_cast<char*>(nullptr));
        else
            execl(TALLYD_BINARY, TALLYD_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    auto deadline = Clock::now() + bound(10000ms);
    int status = -1;
    while (waitpid(starter, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the starting command's status " << status;
    while (access(log_path, F_OK) != 0) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The daemon's pid: the peer of a connection (it listens after its fork).
pid_t peer_pid(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : -1;
}

std::vector<std::string> log_lines()
{
    std::vector<std::string> lines;
    std::ifstream in(log_path, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        if (!in.eof())
            lines.push_back(line);
    return lines;
}

bool wait_log_count(size_t n)
{
    auto deadline = Clock::now() + bound(5000ms);
    while (log_lines().size() < n) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool send_line(int fd, const std::string& line)
{
    std::string bytes = line + "\n";
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

int64_t stamp_time(const std::string& line)
{
    struct tm tm = {};
    EXPECT_NE(strptime(line.c_str(), "%Y.%m.%d %H:%M:%S", &tm), nullptr) << line;
    return static_cast<int64_t>(timegm(&tm));
}

std::vector<std::string> csv_rows(const std::string& out)
{
    std::vector<std::string> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        rows.push_back(line);
    }
    return rows;
}

TEST_F(Daemon, ScriptedSessionsAreReportedAsRun)
{
    ASSERT_TRUE(start_daemon()) << "tallyd did not come up";
    size_t lines = 0;
    auto say = [&](int fd, const std::string& line, size_t logged) {
        ASSERT_TRUE(send_line(fd, line));
        lines += logged;
        ASSERT_TRUE(wait_log_count(lines)) << "after " << line;
    };
    // Each expected run: user, application, its start line and end line (1-based), how it ended.
    struct Run {
        std::string user, app;
        size_t from, to;
        const char* end;
    };
    std::vector<Run> script;

    // alice ends her session herself; "Microsoft Word" is still listed then.
    int alice = connect_client();
    ASSERT_GE(alice, 0);
    pid_t daemon = peer_pid(alice);
    ASSERT_GT(daemon, 1);
    say(alice, "startserver 1001 alice", 1);
    say(alice, "startapp notepad", 1);
    auto slept_from = Clock::now();
    std::this_thread::sleep_for(2s);
    say(alice, "stopapp notepad", 1);
    double slept = std::chrono::duration<double>(Clock::now() - slept_from).count();
    say(alice, "startapp Calc (x)", 1);
    say(alice, "startapp Microsoft Word", 1);
    say(alice, "stopapp Calc (x)", 1);
    say(alice, "stopserver", 2);
    script.push_back({"alice", "notepad", 2, 3, "normal"});
    script.push_back({"alice", "Calc (x)", 4, 6, "normal"});
    script.push_back({"alice", "Microsoft Word", 5, 7, "normal"});

    // bob's session crashes with two applications open.
    int bob = connect_client();
    ASSERT_GE(bob, 0);
    say(bob, "startserver 1002 bob", 1);
    say(bob, "startapp winmine", 1);
    say(bob, "startapp notepad", 1);
    close(bob);
    lines += 3;
    ASSERT_TRUE(wait_log_count(lines));
    script.push_back({"bob", "notepad", 11, 12, "crashed"});
    script.push_back({"bob", "winmine", 10, 13, "crashed"});

    // An ordinary user's session, under its own process number, runs an
    // application whose own name ends like a close reason.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t user_client = fork();
    if (user_client == 0) {
        close(go[1]);
        alarm(60);
        if (setgid(65534) < 0 || setuid(65534) < 0)
            _exit(120);
        int fd = connect_client();
        if (fd < 0 || !send_line(fd, "startserver " + std::to_string(getpid()) + " nobody") ||
            !send_line(fd, "startapp Solitaire (crash)"))
            _exit(121);
        char c;
        while (read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(go[0]);
    lines += 2;
    ASSERT_TRUE(wait_log_count(lines));
    struct passwd* pw = getpwuid(65534);
    ASSERT_NE(pw, nullptr);
    std::string nobody = pw->pw_name;

    // carol starts the same application twice and stops one.
    int carol = connect_client();
    ASSERT_GE(carol, 0);
    say(carol, "startserver 1004 carol", 1);
    say(carol, "startapp notepad", 1);
    say(carol, "startapp notepad", 1);
    say(carol, "stopapp notepad", 1);
    script.push_back({"carol", "notepad", 19, 20, "normal"});

    // The daemon is stopped: the open sessions close newest first, "killed".
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    lines += 4;
    ASSERT_TRUE(wait_log_count(lines));
    int status = -1;
    auto deadline = Clock::now() + bound(10000ms);
    while (waitpid(daemon, &status, WNOHANG) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    close(go[1]);
    script.push_back({"carol", "notepad", 18, 21, "killed"});
    script.push_back({nobody, "Solitaire (crash)", 16, 23, "killed"});

    std::vector<std::string> log = log_lines();
    ASSERT_EQ(log.size(), 24u);
    EXPECT_EQ(log[20].substr(20), "[1004] stopapp notepad (killed)");
    EXPECT_EQ(log[22].substr(log[22].find(']')), "] stopapp Solitaire (crash) (killed)");

    // What the script says the report must hold, from the stamps of the lines it made.
    struct Totals {
        int runs = 0, crashed = 0, killed = 0;
        int64_t seconds = 0;
        std::vector<int64_t> lengths;
    };
    std::map<std::pair<std::string, std::string>, Totals> want;
    for (auto& r : script) {
        Totals& t = want[{r.user, r.app}];
        int64_t length = stamp_time(log[r.to - 1]) - stamp_time(log[r.from - 1]);
        ++t.runs;
        t.seconds += length;
        t.lengths.push_back(length);
        t.crashed += std::string(r.end) == "crashed";
        t.killed += std::string(r.end) == "killed";
    }
    std::vector<std::string> rows = {"user,app,runs,seconds,median_seconds,crashed,killed,lost,open"};
    for (auto& [key, t] : want) {
        std::sort(t.lengths.begin(), t.lengths.end());
        int64_t median = (t.lengths[(t.lengths.size() - 1) / 2] + t.lengths[t.lengths.size() / 2]) / 2;
        rows.push_back(key.first + "," + key.second + "," + std::to_string(t.runs) + "," + std::to_string(t.seconds) +
                       "," + std::to_string(median) + "," + std::to_string(t.crashed) + "," +
                       std::to_string(t.killed) + ",0,0");
    }
    int64_t notepad = stamp_time(log[2]) - stamp_time(log[1]);
    EXPECT_GE(notepad, 2);
    EXPECT_LE(notepad, static_cast<int64_t>(slept) + 1);

    // No path: the report reads the daemon's own log.
    auto csv = testrun::run({"--format", "csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv_rows(csv.out), rows);

    auto json = testrun::run({"--format", "json", log_path});
    ASSERT_EQ(json.status, 0) << json.err;
    // Three at once: bob's two are gone, carol's second notepad joins nobody's game.
    std::string trailer = "\"peak\": {\"apps\": 3, \"at\": \"" + log[18].substr(0, 19) +
                          "\"}, \"unparsed\": 0, \"ambiguous\": 0, \"flagged\": 0}\n";
    ASSERT_NE(json.out.find("\"peak\""), std::string::npos) << json.out;
    EXPECT_EQ(json.out.substr(json.out.find("\"peak\"")), trailer);

    auto per_user = testrun::run({"--format", "csv", "--by", "user", log_path});
    ASSERT_EQ(per_user.status, 0) << per_user.err;
    auto session = [&](const std::string& user, size_t from, size_t to, const std::string& end) {
        std::string s = std::to_string(stamp_time(log[to - 1]) - stamp_time(log[from - 1]));
        return user + ",1," + s + "," + s + "," + (end == "crashed" ? "1" : "0") + "," + (end == "killed" ? "1" : "0") +
               ",0,0";
    };
    // Names sort bytewise; "nobody" comes after "carol".
    std::vector<std::string> users = {"user,runs,seconds,median_seconds,crashed,killed,lost,open",
                                      session("alice", 1, 8, "normal"), session("bob", 9, 14, "crashed"),
                                      session("carol", 17, 22, "killed"), session(nobody, 15, 24, "killed")};
    EXPECT_EQ(csv_rows(per_user.out), users);
}

} // namespace

int main(int argc, char** argv)
{
    // pid 1 of its own namespace: the daemon is reparented to the tests, and
    // everything left dies with them.
    return run_tests_in_namespace(argc, argv, "tallyreport's daemon tests", namespace_mounts);
}
