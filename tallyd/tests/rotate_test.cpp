// tallyd tests: the log under rotation. The daemon follows its path by itself:
// Debian's logrotate with the shipped snippet renames the live log, and not a
// line may be lost or written twice; a rename without a new file, a removal
// and a link planted at the path are met as well.
#include "ns_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The daemon notices at once that its path names another file, or none, by
// inotify, or else after its next pass (an idle one ends within a second).
// The tests wait for the new log no longer than a hang guard and print how
// long it took: on a busy machine either may be late, and no line may be lost
// for it.

using Rotate = ns::Test;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string read_gzip(const std::string& path)
{
    std::string cmd = "gzip -dc '" + path + "'", out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// How many times each numbered line ("startapp nN") stands in the text.
void count_numbers(const std::string& text, std::map<long, int>& seen)
{
    size_t at = 0;
    while ((at = text.find("] startapp n", at)) != std::string::npos) {
        at += 12;
        seen[atol(text.c_str() + at)] += 1;
    }
}

// Sends "startapp n0" ... as fast as the socket takes them, from a thread.
struct Flood {
    int fd;
    std::atomic<long> sent{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit Flood(int fd_) : fd(fd_)
    {
        thread = std::thread([this] {
            std::string batch;
            for (long i = 0; !stop; i += 50) {
                batch.clear();
                for (long k = i; k < i + 50; ++k)
                    batch += "startapp n" + std::to_string(k) + "\n";
                if (!ns::send_all(fd, batch))
                    return;
                sent = i + 50;
                // Short pauses keep the flood to what a busy machine's clients
                // send, so that compressing the rotated copies keeps up.
                std::this_thread::sleep_for(ns::emulated() ? 2ms : 1ms);
            }
        });
    }
    long finish()
    {
        stop = true;
        thread.join();
        return sent;
    }
};

// Waits until pred holds, at most the hang guard (and no less than timeout).
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = {})
{
    auto deadline = ns::Clock::now() + ns::hang_guard(timeout);
    while (!pred()) {
        if (ns::Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string log_at(int n, bool gz)
{
    return std::string(ns::log_path) + "." + std::to_string(n) + (gz ? ".gz" : "");
}

// Every number below `total` stands exactly once in the given files.
void expect_each_line_once(const std::vector<std::string>& texts, long total)
{
    std::map<long, int> seen;
    for (const std::string& t : texts)
        count_numbers(t, seen);
    long lost = 0, doubled = 0;
    for (long i = 0; i < total; ++i) {
        auto it = seen.find(i);
        if (it == seen.end())
            ++lost;
        else if (it->second > 1)
            ++doubled;
    }
    EXPECT_EQ(lost, 0) << "lines lost of " << total;
    EXPECT_EQ(doubled, 0) << "lines written twice of " << total;
    printf("%ld numbered lines: %ld lost, %ld written twice\n", total, lost, doubled);
}

int run_logrotate()
{
    pid_t rot = fork();
    if (rot == 0) {
        execl(TALLYD_LOGROTATE, TALLYD_LOGROTATE, "-f", "-s", "/var/log/logrotate.state", TALLYD_LOGROTATE_CONF,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return ns::wait_child(rot, 60s);
}

// Ten rotations by Debian's logrotate with the shipped snippet, under a flood,
// each once the daemon has followed the last and written to its new log:
// every line is found exactly once across every rotated copy, plain or
// compressed.
TEST_F(Rotate, FloodAcrossTenRotationsLosesNothing)
{
    ASSERT_EQ(access(TALLYD_LOGROTATE, X_OK), 0) << "logrotate is needed: " << TALLYD_LOGROTATE;
    pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
    int fd = ns::connect_client();
    ASSERT_GE(fd, 0);
    Flood flood(fd);
    // The snippet keeps 8 copies: the oldest, which a rotation deletes, is
    // read just before it goes.
    std::vector<std::string> gone;
    const int rotations = 10;
    // The snippet makes no new file (nocreate): the path names a file again
    // once the daemon has followed the rotation, and 2,000 lines in it spread
    // the flood over every copy. Until then a second
    // rotation would compress the copy that it still writes to.
    auto followed = [] {
        return wait_for([] {
            std::string text = read_file(ns::log_path);
            return std::count(text.begin(), text.end(), '\n') >= 2000;
        });
    };
    for (int r = 0; r < rotations; ++r) {
        ASSERT_TRUE(followed()) << "the daemon did not follow rotation " << r;
        if (exists(log_at(8, true)))
            gone.push_back(read_gzip(log_at(8, true)));
        ASSERT_EQ(run_logrotate(), 0) << "logrotate, rotation " << r + 1;
        ASSERT_TRUE(exists(log_at(1, false))) << "rotation " << r + 1 << " left no brisande.log.1";
    }
    ASSERT_TRUE(followed()) << "the daemon did not follow the last rotation";
    long total = flood.finish();
    ASSERT_TRUE(ns::wait_consumed(fd, 30s));
    ASSERT_TRUE(ns::wait_log([&](auto& l) { return !l.empty() && l.back() == "[0] startapp n" + std::to_string(total - 1); },
                             30s))
        << "the last line never reached the new log";
    ASSERT_GT(total, 1000);

    std::vector<std::string> texts = gone;
    texts.push_back(read_file(ns::log_path));
    texts.push_back(read_file(log_at(1, false)));
    for (int n = 2; n <= 8; ++n) {
        EXPECT_FALSE(exists(log_at(n, false))) << "delaycompress leaves only .1 plain";
        if (exists(log_at(n, true)))
            texts.push_back(read_gzip(log_at(n, true)));
    }
    EXPECT_EQ(texts.size(), static_cast<size_t>(rotations + 1));
    EXPECT_FALSE(exists(std::string(ns::log_path) + ".backup")) << "logrotate moved a file aside";
    expect_each_line_once(texts, total);

    struct stat st;
    ASSERT_EQ(stat(ns::log_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the daemon's new log";
    EXPECT_EQ(ns::count_syslog("couldn't reopen /var/log/brisande.log: Too many levels of symbolic links\n"), 0);
    close(fd);
}

// The file renamed with no new one made, then removed: each time the daemon
// makes a new log, 0640, and later lines go there; lines written before the
// reopen are in the renamed file, not lost.
TEST_F(Rotate, RenameOrRemovalStartsANewLog)
{
    pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
    int fd = ns::connect_client();
    ASSERT_GE(fd, 0);
    const std::string renamed = std::string(ns::log_path) + ".old";
    long n = 0;
    auto send_numbered = [&](int count) {
        std::string batch;
        for (int i = 0; i < count; ++i)
            batch += "startapp n" + std::to_string(n++) + "\n";
        ASSERT_TRUE(ns::send_all(fd, batch));
        ASSERT_TRUE(ns::wait_consumed(fd));
    };

    send_numbered(100);
    ASSERT_EQ(rename(ns::log_path, renamed.c_str()), 0);
    auto moved_at = ns::Clock::now();
    send_numbered(100); // into the renamed file, until the daemon notices
    ASSERT_TRUE(wait_for([] { return exists(ns::log_path); })) << "no new log after a rename";
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ns::Clock::now() - moved_at);
    printf("new log after a rename in %lld ms\n", static_cast<long long>(took.count()));
    send_numbered(100);
    ASSERT_TRUE(ns::wait_log([&](auto& l) { return !l.empty() && l.back() == "[0] startapp n" + std::to_string(n - 1); },
                             5000ms));
    struct stat st;
    ASSERT_EQ(stat(ns::log_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    expect_each_line_once({read_file(renamed), read_file(ns::log_path)}, n);

    // Removal: the lines of that moment are gone with the file, as with any
    // logger; the new file must come within the bound.
    ASSERT_EQ(unlink(ns::log_path), 0);
    auto removed_at = ns::Clock::now();
    ASSERT_TRUE(wait_for([] { return exists(ns::log_path); })) << "no new log after a removal";
    took = std::chrono::duration_cast<std::chrono::milliseconds>(ns::Clock::now() - removed_at);
    printf("new log after a removal in %lld ms\n", static_cast<long long>(took.count()));
    long first_after = n;
    send_numbered(100);
    ASSERT_TRUE(ns::wait_log([&](auto& l) { return l.size() == 100; }, 5000ms));
    EXPECT_EQ(ns::log_lines().front(), "[0] startapp n" + std::to_string(first_after));
    EXPECT_EQ(ns::count_syslog("couldn't reopen /var/log/brisande.log: No such file or directory\n"), 0);
    close(fd);
}

// Without inotify (this user's instances all taken), the daemon still finds
// a rename by looking at the path after its passes: an idle one ends within
// a second.
TEST_F(Rotate, WithoutInotifyARenameIsStillFollowed)
{
    const uid_t user = 4321;
    ASSERT_EQ(chown("/var/log", user, user), 0);
    ASSERT_EQ(chown("/run", user, user), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t hog = fork();
    if (hog == 0) {
        if (setgid(user) < 0 || setuid(user) < 0)
            _exit(3);
        int taken = 0;
        while (inotify_init1(IN_CLOEXEC) >= 0)
            ++taken;
        if (write(ready[1], &taken, sizeof taken) != sizeof taken)
            _exit(4);
        pause(); // killed by the test's end
        _exit(0);
    }
    close(ready[1]);
    int taken = 0;
    ASSERT_EQ(read(ready[0], &taken, sizeof taken), static_cast<ssize_t>(sizeof taken));
    close(ready[0]);
    ASSERT_GT(taken, 0);

    pid_t daemon = ns::run_daemon({.uid = user});
    ASSERT_GT(daemon, 1);
    int fd = ns::connect_client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ns::send_all(fd, "startapp n0\n"));
    ASSERT_TRUE(ns::wait_log_count(1, 5000ms));
    const std::string renamed = std::string(ns::log_path) + ".1";
    ASSERT_EQ(rename(ns::log_path, renamed.c_str()), 0);
    auto moved_at = ns::Clock::now();
    ASSERT_TRUE(wait_for([] { return exists(ns::log_path); })) << "no new log";
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ns::Clock::now() - moved_at);
    printf("without inotify, new log after a rename in %lld ms\n", static_cast<long long>(took.count()));
    ASSERT_TRUE(ns::send_all(fd, "startapp n1\n"));
    ASSERT_TRUE(ns::wait_log_count(1, 5000ms));
    expect_each_line_once({read_file(renamed), read_file(ns::log_path)}, 2);
    close(fd);
}

// A symbolic link planted at the path between the rename and the reopen is
// refused as at start-up and reported once; the lines go on into the renamed
// file, the link's target is never written. Once the link is gone the daemon
// starts a new log and says so.
TEST_F(Rotate, LinkPlantedAtThePathIsRefusedAndWritingGoesOn)
{
    pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
    int fd = ns::connect_client();
    ASSERT_GE(fd, 0);
    const std::string renamed = std::string(ns::log_path) + ".1", target = "/var/log/target";
    int t = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(t, 0);
    close(t);
    ASSERT_EQ(symlink(target.c_str(), renamed.c_str()), 0);
    ASSERT_TRUE(ns::send_all(fd, "startapp n0\n"));
    ASSERT_TRUE(ns::wait_log_count(1, 5000ms));
    // The log renamed and the link put in its place in one step, so that the
    // daemon cannot open the path between the two.
    ASSERT_EQ(renameat2(AT_FDCWD, ns::log_path, AT_FDCWD, renamed.c_str(), RENAME_EXCHANGE), 0) << strerror(errno);

    const std::string refused = "couldn't reopen /var/log/brisande.log: Too many levels of symbolic links\n";
    ASSERT_TRUE(ns::wait_syslog([&](const ns::SyslogLine& l) { return l.msg == refused; }, ns::hang_guard()));
    long n = 1;
    for (int i = 0; i < 20; ++i) { // some seconds of lines, the daemon looking again and again
        ASSERT_TRUE(ns::send_all(fd, "startapp n" + std::to_string(n++) + "\n"));
        std::this_thread::sleep_for(ns::bound(150ms));
    }
    ASSERT_TRUE(ns::wait_consumed(fd));
    EXPECT_EQ(ns::count_syslog(refused), 1) << "the refusal is reported once";
    EXPECT_EQ(read_file(target), "") << "the link's target was written";
    std::string kept = read_file(renamed);
    ASSERT_TRUE(wait_for([&] { return (kept = read_file(renamed)).find("startapp n" + std::to_string(n - 1) + "\n") != std::string::npos; },
                         ns::bound(5000ms)));

    ASSERT_EQ(unlink(ns::log_path), 0);
    ASSERT_TRUE(ns::wait_syslog([](const ns::SyslogLine& l) { return l.msg == "reopened /var/log/brisande.log\n"; },
                                ns::hang_guard()));
    ASSERT_TRUE(ns::send_all(fd, "startapp n" + std::to_string(n++) + "\n"));
    ASSERT_TRUE(ns::wait_log_count(1, 5000ms));
    struct stat st;
    ASSERT_EQ(lstat(ns::log_path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    expect_each_line_once({read_file(renamed), read_file(ns::log_path)}, n);
    EXPECT_EQ(ns::count_syslog(refused), 1);
    close(fd);
}

} // namespace
