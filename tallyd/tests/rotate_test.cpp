// tallyd tests: the shipped logrotate snippet rotates a live daemon's log with
// copytruncate; only lines inside the copy-to-truncate window may go missing.
#include "ns_harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

class Rotate : public testing::Test {
protected:
    void SetUp() override { ns::setup_test(); }
    void TearDown() override { ns::teardown_test(); }
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<int> numbers_in(const std::string& text)
{
    std::vector<int> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("] startapp n");
        if (at != std::string::npos)
            out.push_back(atoi(line.c_str() + at + 12));
    }
    return out;
}

TEST_F(Rotate, CopytruncateKeepsALiveDaemonsLines)
{
    pid_t daemon = ns::run_daemon();
    ASSERT_GT(daemon, 1);
    int fd = ns::connect_client();
    ASSERT_GE(fd, 0);
    const int total = ns::emulated() ? 4000 : 20000;
    std::atomic<int> sent{0};
    std::thread writer([&] {
        for (int i = 0; i < total; ++i) {
            if (!ns::send_all(fd, "startapp n" + std::to_string(i) + "\n"))
                return;
            sent = i + 1;
            if (i % 50 == 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    while (sent < total / 3)
        std::this_thread::sleep_for(1ms);

    pid_t rot = fork();
    if (rot == 0) {
        execl(TALLYD_LOGROTATE, TALLYD_LOGROTATE, "-f", "-s", "/var/log/logrotate.state", TALLYD_LOGROTATE_CONF,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    auto deadline = ns::Clock::now() + 30s;
    while (waitpid(rot, &status, WNOHANG) == 0 && ns::Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    writer.join();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "logrotate status " << status;
    ASSERT_TRUE(ns::wait_consumed(fd, 10000ms));
    ASSERT_TRUE(ns::wait_log([&](auto& l) { return !l.empty() && l.back() == "[0] startapp n" + std::to_string(total - 1); },
                             10000ms));

    std::string rotated = read_file(std::string(ns::log_path) + ".1");
    std::string current = read_file(ns::log_path);
    EXPECT_EQ(current.find('\0'), std::string::npos) << "the truncated log must not start with a hole";
    std::vector<int> before = numbers_in(rotated), after = numbers_in(current);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    // Each part is a run without gaps; between them lies only the window.
    for (size_t i = 0; i < before.size(); ++i)
        ASSERT_EQ(before[i], static_cast<int>(i));
    for (size_t i = 1; i < after.size(); ++i)
        ASSERT_EQ(after[i], after[i - 1] + 1);
    EXPECT_EQ(after.back(), total - 1);
    int lost = after.front() - before.back() - 1;
    EXPECT_GE(lost, 0);
    EXPECT_LT(lost, total / 4) << "lines lost in the copytruncate window";
    printf("rotation: %zu lines in brisande.log.1, %zu after, %d lost in the copytruncate window\n", before.size(),
           after.size(), lost);
    close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    return ns::main(argc, argv);
}
