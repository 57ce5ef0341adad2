// tallyd tests: session code in this process — the fault path's own line
// writer against the ordinary one, and the cap on unfinished input.
#include "tallyd.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Sessions : public testing::Test {
protected:
    void SetUp() override
    {
        log_write_reset();
        log_file = tmpfile();
        ASSERT_TRUE(log_file);
    }
    void TearDown() override
    {
        close_all_sessions(nullptr);
        fclose(log_file);
        log_file = nullptr;
    }
    std::vector<std::string> lines()
    {
        fflush(log_file);
        std::vector<std::string> out;
        rewind(log_file);
        char buf[70000];
        while (fgets(buf, sizeof buf, log_file))
            out.emplace_back(buf);
        return out;
    }
    static void feed(session* s, std::string bytes) { session_input(s, bytes.data(), bytes.size()); }
};

std::string stamp_at(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y.%m.%d %H:%M:%S", &tm);
    return buf;
}

// The fault path formats its lines without stdio or the time-zone code; they
// must still read exactly like the ordinary ones, in a zone away from UTC.
TEST_F(Sessions, FaultPathWritesTheSameLines)
{
    const char* old_tz = getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    for (const char* tz : {"UTC0", "XYZ-5:30", "ABC+11"}) {
        SCOPED_TRACE(tz);
        setenv("TZ", tz, 1);
        tzset();
        // The daemon formats its stamp once a second and never changes zone;
        // let the second turn so that this zone is the one used.
        for (time_t t0 = time(nullptr); time(nullptr) == t0;)
            usleep(10000);
        TearDown();
        SetUp();
        session* s = session_new();
        // A name far over 1 KiB with control bytes: written whole and escaped.
        std::string long_name = std::string(3000, 'l') + "\x01" + std::string(3000, 'm');
        std::string long_logged = std::string(3000, 'l') + "#001" + std::string(3000, 'm');
        feed(s, "startserver -12 eve\nstartapp one\nstartapp two words\nstartapp\nstartapp " + long_name + "\n");
        time_t before = time(nullptr);
        close_all_sessions_raw("killed");
        time_t after = time(nullptr);
        auto got = lines();
        ASSERT_EQ(got.size(), 10u);
        std::vector<std::string> expected = {"[-12] stopapp " + long_logged + " (killed)\n",
                                             "[-12] stopapp (null) (killed)\n", "[-12] stopapp two words (killed)\n",
                                             "[-12] stopapp one (killed)\n", "[-12] stopserver (killed)\n"};
        for (size_t i = 0; i < expected.size(); ++i) {
            const std::string& line = got[5 + i];
            std::string stamp = line.substr(0, 19);
            EXPECT_TRUE(stamp == stamp_at(before) || stamp == stamp_at(after)) << line;
            EXPECT_EQ(line.substr(20), expected[i]);
        }
        // The ordinary close writes the same text.
        close_all_sessions("killed");
        got = lines();
        ASSERT_EQ(got.size(), 15u);
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(got[10 + i].substr(20), expected[i]);
    }
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(Sessions, UnfinishedInputIsCappedAt64KiB)
{
    session* s = session_new(); // bound to no user, as root's are
    feed(s, "startapp a\n" + std::string(SESSION_MAX_PENDING - 10, 'x'));
    feed(s, std::string(10, 'x'));
    EXPECT_EQ(s->state, SESSION_CONNECTED) << "exactly the cap is still allowed";
    EXPECT_EQ(s->inlen, SESSION_MAX_PENDING);
    feed(s, "\n");
    EXPECT_EQ(s->inlen, 0u);
    EXPECT_EQ(s->state, SESSION_CONNECTED);
    feed(s, std::string(SESSION_MAX_PENDING + 1, 'y'));
    EXPECT_EQ(s->state, SESSION_STOPPING);
    EXPECT_STREQ(s->reason, strerror(EMSGSIZE));
    EXPECT_EQ(s->inlen, 0u) << "the held bytes are released at once";
    close_stopping_sessions();
    EXPECT_EQ(sessions, nullptr);
    auto got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].substr(20), "[0] stopapp a (Message too long)\n");
    EXPECT_EQ(got[2].substr(20), "[0] stopserver (Message too long)\n");
}

TEST_F(Sessions, LineCompletedFromHeldBytesKeepsTextUpToANul)
{
    session* s = session_new();
    feed(s, std::string("startapp ab\0c", 13));
    feed(s, "d\nstartapp e");
    feed(s, "f\n");
    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].substr(20), "[0] startapp ab\n");
    EXPECT_EQ(got[1].substr(20), "[0] startapp ef\n");
    ASSERT_NE(s->apps, nullptr);
    EXPECT_STREQ(s->apps->name, "ef");
}

} // namespace
