// tallyd tests: no line lost under load — 1,000 concurrent clients send
// numbered applications in chunks that split lines, some say goodbye, some hang
// up, some stay, and SIGTERM arrives mid-stream.
#include "ns_harness.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace std::chrono_literals;

namespace {

using Load = ns::Test;

enum EndKind { Goodbye, HangUp, StayOpen };

struct Client {
    int pid;
    EndKind end;
    std::string script;
    std::vector<std::string> logged; // what the daemon writes for the script, in order
    size_t off = 0;
    int fd = -1;
    bool finished = false;
};

Client make_client(int i)
{
    Client c;
    c.pid = i + 1;
    c.end = static_cast<EndKind>(i % 3);
    auto add = [&](const std::string& line) {
        c.script += line + "\n";
        c.logged.push_back(line);
    };
    c.script = "startserver " + std::to_string(c.pid) + " load\n";
    c.logged.push_back("startserver pid=" + std::to_string(c.pid) + " user=load");
    int apps = i % 10 == 0 ? 600 : 30; // every tenth sends far more than one read
    for (int k = 0; k < apps; ++k) {
        std::string name = "a" + std::to_string(i) + "_" + std::to_string(k);
        add("startapp " + name);
        if (k % 3 == 2)
            add("stopapp a" + std::to_string(i) + "_" + std::to_string(k - 1));
    }
    if (c.end == Goodbye)
        c.script += "stopserver\n";
    return c;
}

// What a session must have logged: a prefix of its lines, then one close line
// for each application still listed (newest first) and one stopserver line.
void check_session(const Client& c, const std::vector<std::string>& got, int& killed, int& complete)
{
    SCOPED_TRACE("client pid " + std::to_string(c.pid));
    if (got.empty())
        return; // never read before the end: nothing to log
    ASSERT_TRUE(got.back().rfind("stopserver", 0) == 0) << got.back();
    std::string reason;
    const std::string& last = got.back();
    if (last != "stopserver")
        reason = last.substr(12, last.size() - 13);
    std::vector<std::string> apps;
    size_t j = 0;
    for (; j < got.size() && j < c.logged.size() && got[j] == c.logged[j]; ++j) {
        const std::string& l = c.logged[j];
        if (l.rfind("startapp ", 0) == 0)
            apps.push_back(l.substr(9));
        else if (l.rfind("stopapp ", 0) == 0) {
            auto it = std::find(apps.rbegin(), apps.rend(), l.substr(8));
            if (it != apps.rend())
                apps.erase(std::next(it).base());
        }
    }
    std::vector<std::string> closing(got.begin() + static_cast<long>(j), got.end());
    std::vector<std::string> expected;
    for (auto it = apps.rbegin(); it != apps.rend(); ++it)
        expected.push_back("stopapp " + *it + (reason.empty() ? "" : " (" + reason + ")"));
    expected.push_back(reason.empty() ? "stopserver" : "stopserver (" + reason + ")");
    ASSERT_EQ(closing, expected) << "after " << j << " of " << c.logged.size() << " lines";
    if (reason == "killed") {
        ++killed;
        return;
    }
    // A goodbye or a hang-up closes only after every line sent was handled.
    EXPECT_EQ(j, c.logged.size());
    EXPECT_EQ(reason, c.end == Goodbye ? "" : "crash");
    ++complete;
}

TEST_F(Load, ThousandClientsAndSigtermLoseNoLine)
{
    const int clients_wanted = 1000;
    struct rlimit rl = {16384, 16384};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    pid_t daemon = ns::run_daemon({.nofile = 16384});
    ASSERT_GT(daemon, 1);

    std::vector<Client> clients;
    size_t total = 0;
    for (int i = 0; i < clients_wanted; ++i) {
        clients.push_back(make_client(i));
        total += clients.back().script.size();
    }
    std::mt19937 rng(12345);
    size_t written = 0, next_connect = 0;
    // SIGTERM comes once most bytes are sent and the log shows both kinds of
    // session it is to meet: one that has ended by itself, and one still
    // open. Sent is not read: on a busy machine the daemon lags far behind.
    auto next_look = ns::Clock::now();
    auto both_kinds_logged = [&] {
        if (ns::Clock::now() < next_look)
            return false;
        next_look = ns::Clock::now() + 100ms;
        bool ended = false, open = false;
        for (const std::string& l : ns::log_lines()) {
            int pid = atoi(l.c_str() + 1);
            if (pid <= 0)
                continue;
            if ((pid - 1) % 3 == StayOpen)
                open = true;
            else if (l.find("] stopserver") != std::string::npos && l.find("(killed)") == std::string::npos)
                ended = true;
        }
        return ended && open;
    };
    bool termed = false;
    int status = -1;
    auto deadline = ns::Clock::now() + ns::bound(90000ms);
    while (ns::Clock::now() < deadline) {
        for (int n = 0; n < 64 && !termed && next_connect < clients.size(); ++n) {
            int fd = ns::connect_client(true);
            if (fd < 0)
                break; // backlog full: later
            clients[next_connect++].fd = fd;
        }
        std::vector<pollfd> pfds;
        std::vector<Client*> who;
        for (auto& c : clients) {
            if (c.fd >= 0 && !c.finished) {
                pfds.push_back({c.fd, POLLOUT, 0});
                who.push_back(&c);
            }
        }
        if (pfds.empty() && next_connect == clients.size() && !termed && both_kinds_logged()) {
            ASSERT_EQ(kill(daemon, SIGTERM), 0); // everything sent already
            termed = true;
        }
        poll(pfds.data(), pfds.size(), 5);
        for (size_t k = 0; k < pfds.size(); ++k) {
            if (!pfds[k].revents)
                continue;
            Client& c = *who[k];
            // Until every client is connected each sends only its first line,
            // so that all 1,000 stream at once afterwards.
            size_t end = next_connect < clients.size() ? c.script.find('\n') + 1 : c.script.size();
            if (c.off >= end)
                continue;
            size_t chunk = std::min(end - c.off, static_cast<size_t>(1 + rng() % 3000));
            ssize_t w = send(c.fd, c.script.data() + c.off, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0) {
                if (errno != EAGAIN && errno != EINTR)
                    c.finished = true; // the daemon is gone
                continue;
            }
            c.off += static_cast<size_t>(w);
            written += static_cast<size_t>(w);
            if (c.off == c.script.size()) {
                c.finished = true;
                if (c.end != StayOpen) {
                    close(c.fd);
                    c.fd = -2;
                }
            }
        }
        if (!termed && next_connect == clients.size() && written >= total * 6 / 10 && both_kinds_logged()) {
            ASSERT_EQ(kill(daemon, SIGTERM), 0);
            termed = true;
        }
        if (termed) {
            int st;
            if (waitpid(daemon, &st, WNOHANG) == daemon) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
        }
    }
    if (status < 0)
        status = ns::wait_exit(daemon, ns::bound(10000ms));
    ASSERT_TRUE(termed);
    EXPECT_EQ(status, 1);
    for (auto& c : clients)
        if (c.fd >= 0)
            close(c.fd);

    std::map<int, std::vector<std::string>> by_pid;
    for (const std::string& line : ns::log_lines()) {
        size_t close = line.find("] ");
        ASSERT_NE(close, std::string::npos);
        by_pid[atoi(line.c_str() + 1)].push_back(line.substr(close + 2));
    }
    int killed = 0, complete = 0, silent = 0;
    for (const Client& c : clients) {
        auto it = by_pid.find(c.pid);
        if (it == by_pid.end())
            ++silent;
        check_session(c, it == by_pid.end() ? std::vector<std::string>{} : it->second, killed, complete);
    }
    // Sessions ended before their number was read close with pid 0.
    for (const std::string& l : by_pid[0])
        EXPECT_EQ(l, "stopserver (killed)");
    EXPECT_LE(by_pid[0].size(), static_cast<size_t>(silent));
    EXPECT_GT(complete, 0);
    EXPECT_GT(killed, 0) << "SIGTERM should have come mid-stream";
    printf("load: %d sessions complete, %d killed mid-stream, %d never read; %zu of %zu bytes sent\n", complete,
           killed, silent, written, total);
}

} // namespace
