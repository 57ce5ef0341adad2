// tallyd tests: runs each test inside a private mount and pid namespace where
// the daemon's fixed paths, /dev/log and /proc are the test's own, and offers
// helpers to start the real daemon, talk to it and read its log and syslog.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ns {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* socket_path = "/var/run/brisande.tallyd.socket";
inline constexpr const char* log_path = "/var/log/brisande.log";

// True when the daemon runs under an emulator (the 32-bit build).
bool emulated();
// Scales a time-out for the emulator.
std::chrono::milliseconds bound(std::chrono::milliseconds ms);
// A wait for something that must come returns as soon as it has come; its
// time-out only tells a hang from a slow machine. The waits below therefore
// give up no sooner than this, half a minute (scaled for the emulator),
// whatever shorter time-out a caller names, so that a busy machine cannot
// turn a late answer into a failure.
std::chrono::milliseconds hang_guard(std::chrono::milliseconds ms = {});

// Entry for every namespace test program: lists tests as usual, runs them
// inside a fresh namespace (fails loudly when it cannot be had).
int main(int argc, char** argv);

// Called by the fixture: fresh tmpfs over /run and /var/log, a new /dev/log
// receiver; and at the end every process the test started is killed.
void setup_test();
void teardown_test();

// That fixture, for every namespace test.
class Test : public testing::Test {
protected:
    void SetUp() override { setup_test(); }
    void TearDown() override { teardown_test(); }
};

struct SyslogLine {
    int priority;
    int pid;
    std::string msg; // as sent, with its trailing line feed
};
std::vector<SyslogLine> syslog_lines();
// Waits until some line satisfies pred; returns it (or an empty line).
bool wait_syslog(const std::function<bool(const SyslogLine&)>& pred, std::chrono::milliseconds timeout,
                 SyslogLine* out = nullptr);
int count_syslog(const std::string& msg);

struct StartOptions {
    mode_t umask = 022;
    uid_t uid = 0;      // run as this user when not 0
    rlim_t nofile = 0;  // hard descriptor limit when not 0
    rlim_t nofile_soft = 0; // soft limit when not 0 (else the hard one)
    bool close_std = false; // start with descriptors 0, 1 and 2 closed
};
// Starts the daemon as a user would and returns the starting command's exit
// status (-1 when it did not end in time).
int start_daemon(const StartOptions& opts = {});
// The daemon's pid, from its "started\n" line; -1 when it did not come.
pid_t wait_started();
// Starts the daemon and waits until it serves; fails the test otherwise.
pid_t run_daemon(const StartOptions& opts = {});
// Exit status of a daemon (reparented to the test, the namespace's init);
// -1 when it did not end in time.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout);
// Waits for a child that a test forked, at most timeout (scaled by bound());
// its exit status, or -1 when it was killed by a signal or, past the
// timeout, by this call, so that no test leaves it running.
int wait_child(pid_t pid, std::chrono::milliseconds timeout);

int connect_client(bool nonblocking = false);
bool send_all(int fd, const std::string& bytes);
// Waits until the daemon has read everything sent on fd.
bool wait_consumed(int fd, std::chrono::milliseconds timeout = 5000ms);

// Log lines without their time stamp ("[pid] message"); fails the test when a
// stamp is malformed.
std::vector<std::string> log_lines();
bool wait_log_count(size_t n, std::chrono::milliseconds timeout);
bool wait_log(const std::function<bool(const std::vector<std::string>&)>& pred, std::chrono::milliseconds timeout);

long rss_kib(pid_t pid);
long voluntary_switches(pid_t pid);
// CPU time the process has used, user and system, in milliseconds.
long cpu_ms(pid_t pid);

} // namespace ns
