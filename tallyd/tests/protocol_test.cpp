// tallyd tests: the session protocol and close sequences, driven over the real
// socket of the real daemon, one case a session.
#include "ns_harness.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

using Protocol = ns::Test;

// How the connection of a case ends; CasesOverTheRealSocket takes a different close path for each.
enum class End {
    HangUp,         // the client closes after its last chunk
    HangUpSamePass, // the last chunk and the hang-up reach the daemon in one pass
    DaemonCloses,   // the daemon must close the connection by itself
};

// One session: the chunks sent, how it ends, and the log lines, without time stamps, that it must
// add in this order.
struct Case {
    const char* name;
    std::vector<std::string> chunks; // each is read by the daemon before the next is sent
    End end;
    std::vector<std::string> expected;
};

// The cases run in this order against one daemon, each on a fresh connection, so each case's lines
// follow the last case's lines in the same log. They pin down the parsing: "startserver 12ab"
// gives pid 12 and user "ab"; a missing or non-numeric number gives pid 0 and user "(null)"; a
// name longer than 32 bytes keeps only its first 32; and 99999999999 is clamped to 2147483647. A
// hang-up closes the open applications newest first, each with "(crash)", and then the server.
const Case cases[] = {
    {"basic session",
     {"startserver 4711 alice\nstartapp notepad\n"},
     End::HangUp,
     {"[4711] startserver pid=4711 user=alice", "[4711] startapp notepad", "[4711] stopapp notepad (crash)",
      "[4711] stopserver (crash)"}},
    {"number without a name",
     {"startserver 4711\n"},
     End::HangUp,
     {"[4711] startserver pid=4711 user=(null)", "[4711] stopserver (crash)"}},
    {"startserver without a space",
     {"startserver\n"},
     End::HangUp,
     {"[0] startserver pid=0 user=(null)", "[0] stopserver (crash)"}},
    {"startserver with an empty argument",
     {"startserver \n"},
     End::HangUp,
     {"[0] startserver pid=0 user=(null)", "[0] stopserver (crash)"}},
    {"startserver without a number",
     {"startserver x\n"},
     End::HangUp,
     {"[0] startserver pid=0 user=(null)", "[0] stopserver (crash)"}},
    {"number and name without a space",
     {"startserver 12ab\n"},
     End::HangUp,
     {"[12] startserver pid=12 user=ab", "[12] stopserver (crash)"}},
    {"long name cut to 32",
     {"startserver 3 abcdefghijklmnopqrstuvwxyz0123456789ABCD\n"},
     End::HangUp,
     {"[3] startserver pid=3 user=abcdefghijklmnopqrstuvwxyz012345", "[3] stopserver (crash)"}},
    {"second startserver replaces both",
     {"startserver 1 bob\nstartserver 2 carol\n"},
     End::HangUp,
     {"[1] startserver pid=1 user=bob", "[2] startserver pid=2 user=carol", "[2] stopserver (crash)"}},
    {"signs and white space",
     {"startserver  -5\tbob\nstartserver +7 \v eve\n"},
     End::HangUp,
     {"[-5] startserver pid=-5 user=bob", "[7] startserver pid=7 user=eve", "[7] stopserver (crash)"}},
    {"unknown words, case, prefixes, leading space, CR, empty lines",
     {"STARTSERVER 1 bob\nstartservers 1 bob\n startserver 1 bob\nstop\nstopserver\r\n\n\nstartapps x\n"},
     End::HangUp,
     {"[0] stopserver (crash)"}},
    {"application name with spaces",
     {"startapp Microsoft Word\n"},
     End::HangUp,
     {"[0] startapp Microsoft Word", "[0] stopapp Microsoft Word (crash)", "[0] stopserver (crash)"}},
    {"duplicate applications, one stopped",
     {"startapp x\nstartapp x\nstopapp x\n"},
     End::HangUp,
     {"[0] startapp x", "[0] startapp x", "[0] stopapp x", "[0] stopapp x (crash)", "[0] stopserver (crash)"}},
    {"stopapp of a name not listed",
     {"startapp a\nstopapp y\n"},
     End::HangUp,
     {"[0] startapp a", "[0] stopapp y", "[0] stopapp a (crash)", "[0] stopserver (crash)"}},
    {"stopapp without a space removes the newest",
     {"startapp a\nstartapp b\nstopapp\n"},
     End::HangUp,
     {"[0] startapp a", "[0] startapp b", "[0] stopapp (null)", "[0] stopapp a (crash)", "[0] stopserver (crash)"}},
    {"startapp without a space is listed without a name",
     {"startapp\n"},
     End::HangUp,
     {"[0] startapp (null)", "[0] stopapp (null) (crash)", "[0] stopserver (crash)"}},
    {"crash closes newest first",
     {"startserver 9 ann\nstartapp a\nstartapp b\n"},
     End::HangUp,
     {"[9] startserver pid=9 user=ann", "[9] startapp a", "[9] startapp b", "[9] stopapp b (crash)",
      "[9] stopapp a (crash)", "[9] stopserver (crash)"}},
    {"stopserver closes without a reason",
     {"startserver 7 dan\nstartapp a\nstopserver\n"},
     End::DaemonCloses,
     {"[7] startserver pid=7 user=dan", "[7] startapp a", "[7] stopapp a", "[7] stopserver"}},
    {"stopserver and hang-up in one pass",
     {"startserver 8 fay\nstartapp a\n", "stopserver\n"},
     End::HangUpSamePass,
     {"[8] startserver pid=8 user=fay", "[8] startapp a", "[8] stopapp a", "[8] stopserver"}},
    {"stopserver then startserver in one read keeps the session",
     {"stopserver\nstartserver 5 bob\n"},
     End::HangUp,
     {"[5] startserver pid=5 user=bob", "[5] stopserver (crash)"}},
    {"stopserver without a line feed is a crash",
     {"startapp x\nstopserver"},
     End::HangUp,
     {"[0] startapp x", "[0] stopapp x (crash)", "[0] stopserver (crash)"}},
    {"a line split across reads",
     {"star", "tapp x\n"},
     End::HangUp,
     {"[0] startapp x", "[0] stopapp x (crash)", "[0] stopserver (crash)"}},
    {"a line split across three reads",
     {"startserver 6", "1 g", "il\nstartapp y\n"},
     End::HangUp,
     {"[61] startserver pid=61 user=gil", "[61] startapp y", "[61] stopapp y (crash)", "[61] stopserver (crash)"}},
    // Control bytes are kept in the name but written escaped, so that a
    // client cannot forge a line of its own or steer a terminal.
    {"carriage return stays in the name, written escaped",
     {"startapp x\r\n"},
     End::HangUp,
     {"[0] startapp x#015", "[0] stopapp x#015 (crash)", "[0] stopserver (crash)"}},
    {"an escaped name still matches its stopapp",
     {"startapp y\r\nstartapp y\nstopapp y\r\n"},
     End::HangUp,
     {"[0] startapp y#015", "[0] startapp y", "[0] stopapp y#015", "[0] stopapp y (crash)", "[0] stopserver (crash)"}},
    {"NUL ends the text of a line",
     {std::string("startapp ab\0cd\nstartserver 4\0 zed\n", 34)},
     End::HangUp,
     {"[0] startapp ab", "[4] startserver pid=4 user=(null)", "[4] stopapp ab (crash)", "[4] stopserver (crash)"}},
    {"lines before startserver log with pid 0",
     {"startapp x\nstartserver 3 eve\n"},
     End::HangUp,
     {"[0] startapp x", "[3] startserver pid=3 user=eve", "[3] stopapp x (crash)", "[3] stopserver (crash)"}},
    {"number beyond int is clamped",
     {"startserver 99999999999 big\n"},
     End::HangUp,
     {"[2147483647] startserver pid=2147483647 user=big", "[2147483647] stopserver (crash)"}},
};

TEST_F(Protocol, CasesOverTheRealSocket)
{
    pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
    // The number of log lines that all earlier cases were expected to add.
    size_t total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = ns::log_lines().size();
        // Checked before connecting: a case that wrote extra or late lines would shift every later
        // comparison, so the test stops here.
        ASSERT_EQ(before, total);
        int fd = ns::connect_client();
        ASSERT_GE(fd, 0);
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            bool last = i + 1 == c.chunks.size();
            // While the daemon is stopped, the last chunk and the close both wait in the socket,
            // so the one pass after SIGCONT sees the data and the hang-up together. fd is set to
            // -1 so that it is not closed twice.
            if (last && c.end == End::HangUpSamePass) {
                ASSERT_EQ(kill(daemon, SIGSTOP), 0);
                ASSERT_TRUE(ns::send_all(fd, c.chunks[i]));
                close(fd);
                std::this_thread::sleep_for(20ms);
                ASSERT_EQ(kill(daemon, SIGCONT), 0);
                fd = -1;
                break;
            }
            ASSERT_TRUE(ns::send_all(fd, c.chunks[i]));
            // Waiting until the daemon has read each chunk makes every chunk a separate read,
            // which the cases with split lines need.
            ASSERT_TRUE(ns::wait_consumed(fd)) << "the daemon did not read chunk " << i;
        }
        // read gives 0 at the end of the stream once the daemon closes. A daemon that never closes
        // makes read fail with -1 after the receive time-out, 5 s or 20 s under the emulator, so
        // the test does not hang.
        if (c.end == End::DaemonCloses) {
            struct timeval tv = {static_cast<time_t>(ns::emulated() ? 20 : 5), 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char b;
            EXPECT_EQ(read(fd, &b, 1), 0) << "the daemon did not close the connection";
        }
        if (fd >= 0)
            close(fd);
        total += c.expected.size();
        ASSERT_TRUE(ns::wait_log_count(total, 5000ms));
        auto lines = ns::log_lines();
        // Only the lines added since this case began are compared.
        std::vector<std::string> got(lines.begin() + static_cast<long>(before), lines.end());
        EXPECT_EQ(got, c.expected);
    }
    // Nothing more arrives late.
    std::this_thread::sleep_for(ns::bound(200ms));
    EXPECT_EQ(ns::log_lines().size(), total);
    // A SIGTERM must end the daemon with exit status 1.
    EXPECT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(ns::wait_exit(daemon, ns::bound(5000ms)), 1);
}

// A client that sends far more than one read takes and then hangs up in the
// same pass loses nothing: every line is handled before the hang-up counts.
TEST_F(Protocol, HangUpAfterMoreThanOneReadLosesNoLine)
{
    pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
    int fd = ns::connect_client();
    ASSERT_GE(fd, 0);
    // The startserver line and 2,000 startapp lines make more bytes than one read takes. The
    // expected log ends with the crash stops in reverse order, app1999 first, and then the server.
    std::string bytes = "startserver 77 zoe\n";
    std::vector<std::string> expected = {"[77] startserver pid=77 user=zoe"};
    for (int i = 0; i < 2000; ++i) {
        bytes += "startapp app" + std::to_string(i) + "\n";
        expected.push_back("[77] startapp app" + std::to_string(i));
    }
    for (int i = 1999; i >= 0; --i)
        expected.push_back("[77] stopapp app" + std::to_string(i) + " (crash)");
    expected.push_back("[77] stopserver (crash)");
    // The daemon stays stopped while the bytes and the hang-up queue up, so after SIGCONT it finds
    // both at once.
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    ASSERT_TRUE(ns::send_all(fd, bytes));
    close(fd);
    ASSERT_EQ(kill(daemon, SIGCONT), 0);
    ASSERT_TRUE(ns::wait_log_count(expected.size(), 10000ms));
    EXPECT_EQ(ns::log_lines(), expected);
}

// A client that only shuts down its sending side stays open until the hang-up,
// and meanwhile does not keep the daemon busy.
TEST_F(Protocol, HalfClosedClientWaitsForTheHangUpQuietly)
{
    pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
    int fd = ns::connect_client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ns::send_all(fd, "startserver 5 amy\nstartapp a\n"));
    ASSERT_TRUE(ns::wait_consumed(fd));
    // Only the sending side closes. The daemon reads the end of the stream but must keep the
    // session open.
    shutdown(fd, SHUT_WR);
    // Gives the daemon time to see the end of the stream before the CPU window opens.
    std::this_thread::sleep_for(200ms);
    // A tenth of the window as it really was; a spinning daemon takes all the
    // CPU it is given, far more than that even on a busy machine.
    long before = ns::cpu_ms(daemon);
    auto window_start = ns::Clock::now();
    std::this_thread::sleep_for(2000ms);
    long after = ns::cpu_ms(daemon);
    double ms = std::chrono::duration<double, std::milli>(ns::Clock::now() - window_start).count();
    EXPECT_LE(after - before, ms / 10) << "CPU ms in " << ms << " ms: the daemon spins on a half-closed session";
    // The half-close alone has not ended the session, so no crash lines have been written yet.
    EXPECT_EQ(ns::log_lines().size(), 2u);
    close(fd);
    // The real hang-up adds "stopapp a (crash)" and then the server's stop as the fourth line.
    ASSERT_TRUE(ns::wait_log_count(4, 5000ms));
    EXPECT_EQ(ns::log_lines()[3], "[5] stopserver (crash)");
}

} // namespace
