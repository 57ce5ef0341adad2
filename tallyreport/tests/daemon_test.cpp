// tallyreport tests: the real tallyd, started inside a private mount and pid
// namespace where /run, /var/log and /dev are the test's own, serves scripted
// sessions; the report on the log it wrote must match the script.
#include <gtest/gtest.h>

#include "ns_harness.h"
#include "run_tool.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using testrun::bound;
using Clock = std::chrono::steady_clock;

namespace {

class Daemon : public testing::Test {
protected:
    void SetUp() override
    {
        // The stamps are read back as UTC.
        setenv("TZ", "UTC", 1);
        ns::setup_test();
    }
    void TearDown() override { ns::teardown_test(); }
};

// The log as the report reads it, stamps and all.
std::vector<std::string> log_lines()
{
    std::vector<std::string> lines;
    std::ifstream in(ns::log_path, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        if (!in.eof())
            lines.push_back(line);
    return lines;
}

bool wait_log_count(size_t n)
{
    return ns::wait_log_count(n, bound(5000ms));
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

// A line's stamp as CSV and JSON write it: ISO 8601 with the offset, +00:00
// under the report's TZ=UTC.
std::string iso_of(const std::string& line)
{
    std::string s = line.substr(0, 19);
    s[4] = s[7] = '-';
    s[10] = 'T';
    return s + "+00:00";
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
    const pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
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
    int alice = ns::connect_client();
    ASSERT_GE(alice, 0);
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
    int bob = ns::connect_client();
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
        int fd = ns::connect_client();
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
    int carol = ns::connect_client();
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
        std::map<size_t, int> changes; // by the line that starts or ends a run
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
        ++t.changes[r.from];
        --t.changes[r.to];
    }
    std::vector<std::string> rows = {"user,app,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at"};
    for (auto& [key, t] : want) {
        std::sort(t.lengths.begin(), t.lengths.end());
        int64_t median = (t.lengths[(t.lengths.size() - 1) / 2] + t.lengths[t.lengths.size() / 2]) / 2;
        // The most runs at once in the log's order, and the line that first reached it.
        int now = 0, peak = 0;
        size_t at = 0;
        for (auto& [line, change] : t.changes) {
            now += change;
            if (now > peak) {
                peak = now;
                at = line;
            }
        }
        rows.push_back(key.first + "," + key.second + "," + std::to_string(t.runs) + "," + std::to_string(t.seconds) +
                       "," + std::to_string(median) + "," + std::to_string(t.crashed) + "," +
                       std::to_string(t.killed) + ",0,0," + std::to_string(peak) + "," + iso_of(log[at - 1]));
    }
    int64_t notepad = stamp_time(log[2]) - stamp_time(log[1]);
    EXPECT_GE(notepad, 2);
    EXPECT_LE(notepad, static_cast<int64_t>(slept) + 1);

    // No path: the report reads the daemon's own log.
    auto csv = testrun::run({"--format", "csv"});
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    EXPECT_EQ(csv_rows(csv.out), rows);

    auto json = testrun::run({"--format", "json", ns::log_path});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    // Three at once: bob's two are gone, carol's second notepad joins nobody's game.
    // Who held it is named between the two.
    std::string head = "\"peak\": {\"apps\": 3, \"at\": \"" + iso_of(log[18]) + "\", \"holders\": [";
    std::string tail = "]}, \"unparsed\": 0, \"ambiguous\": 0, \"flagged\": 0}\n";
    ASSERT_NE(json.out.find("\"peak\": {"), std::string::npos) << json.out;
    std::string trailer = json.out.substr(json.out.find("\"peak\": {"));
    EXPECT_EQ(trailer.substr(0, head.size()), head);
    ASSERT_GE(trailer.size(), tail.size());
    EXPECT_EQ(trailer.substr(trailer.size() - tail.size()), tail);

    auto per_user = testrun::run({"--format", "csv", "--by", "user", ns::log_path});
    ASSERT_EQ(per_user.exit_code, 0) << per_user.err;
    auto session = [&](const std::string& user, size_t from, size_t to, const std::string& end) {
        std::string s = std::to_string(stamp_time(log[to - 1]) - stamp_time(log[from - 1]));
        return user + ",1," + s + "," + s + "," + (end == "crashed" ? "1" : "0") + "," + (end == "killed" ? "1" : "0") +
               ",0,0,1," + iso_of(log[from - 1]);
    };
    // Names sort bytewise; "nobody" comes after "carol".
    std::vector<std::string> users = {"user,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at",
                                      session("alice", 1, 8, "normal"), session("bob", 9, 14, "crashed"),
                                      session("carol", 17, 22, "killed"), session(nobody, 15, 24, "killed")};
    EXPECT_EQ(csv_rows(per_user.out), users);
}

} // namespace

int main(int argc, char** argv)
{
    return ns::main(argc, argv);
}
