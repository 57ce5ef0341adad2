// tallyd tests: the poll dispatcher's table rules and dispatch pass, on real
// pipes in this process.
#include "tallyd.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// One handler call as record saw it, so that a test can check the order and the arguments of a
// pass.
struct Call {
    int fd;
    int revents;
    void* context;
};
// Shared by every test here; SetUp empties it so that no call from one test is seen by the next.
std::vector<Call> calls;

// The handler for every registration in these tests; it does nothing but keep the call.
int record(int fd, int revents, void* context)
{
    calls.push_back({fd, revents, context});
    return 0;
}

int tag(int i)
{
    return 1000 + i; // descriptors in table tests need not be open
}

class PollTable : public testing::Test {
protected:
    // poll_reset comes first because RemovalShiftsLaterSlotsDown calls SetUp again for each case,
    // without TearDown, over a table that is already filled.
    void SetUp() override
    {
        poll_reset();
        calls.clear();
        poll_init();
    }
    void TearDown() override { poll_reset(); }
    // Registers tag(0) to tag(n-1), each with its own index as context, so that expect_slots can
    // tell which registration sits in a slot; a second call starts again at tag(0) and so adds
    // duplicates.
    void fill(int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(poll_register(tag(i), POLLIN, record, reinterpret_cast<void*>(static_cast<intptr_t>(i))), 1);
    }
    // Checks that the table holds exactly the given registrations in the given slot order, and
    // that every slot from poll_count up to poll_capacity is free, marked by fd -1.
    void expect_slots(const std::vector<int>& tags)
    {
        ASSERT_EQ(poll_count, static_cast<int>(tags.size()));
        for (size_t i = 0; i < tags.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(poll_fds[i].fd, tag(tags[i]));
            EXPECT_EQ(poll_handlers[i].context, reinterpret_cast<void*>(static_cast<intptr_t>(tags[i])));
        }
        for (int i = poll_count; i < poll_capacity; ++i)
            EXPECT_EQ(poll_fds[i].fd, -1) << "slot " << i << " should be free";
    }
};

// The table starts with 32 slots. The 33rd registration doubles it to 64, goes after the old slots
// and leaves the new ones free. 31 more fill it to 64, and the 65th doubles it again to 128.
TEST_F(PollTable, GrowsByDoublingAtThe33rdRegistration)
{
    EXPECT_EQ(poll_capacity, 32);
    fill(32);
    EXPECT_EQ(poll_capacity, 32);
    fill(1);
    EXPECT_EQ(poll_capacity, 64);
    EXPECT_EQ(poll_count, 33);
    EXPECT_EQ(poll_fds[32].fd, tag(0));
    for (int i = 33; i < 64; ++i)
        EXPECT_EQ(poll_fds[i].fd, -1);
    fill(31);
    fill(1);
    EXPECT_EQ(poll_capacity, 128);
}

// Unregistering keeps the order of the rest by moving every later slot down one, and never shrinks
// the table: removing tag(7) from 32 registrations leaves 31 slots with the capacity still 32.
TEST_F(PollTable, RemovalShiftsLaterSlotsDown)
{
    struct Case {
        const char* name;
        int registered;
        int removed;
        std::vector<int> left;
    };
    std::vector<int> full;
    for (int i = 0; i < 32; ++i)
        if (i != 7)
            full.push_back(i);
    const Case cases[] = {
        {"middle of five", 5, 1, {0, 2, 3, 4}},
        {"last of five", 5, 4, {0, 1, 2, 3}},
        {"first of five", 5, 0, {1, 2, 3, 4}},
        {"from a full table", 32, 7, full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fill(c.registered);
        EXPECT_EQ(poll_unregister(tag(c.removed)), 1);
        expect_slots(c.left);
        EXPECT_EQ(poll_capacity, 32);
    }
}

TEST_F(PollTable, RemovingWhatIsNotRegisteredChangesNothing)
{
    fill(3);
    EXPECT_EQ(poll_unregister(tag(9)), 0);
    expect_slots({0, 1, 2});
}

// The slots become tag 5 (context 1), tag 0 and tag 5 (context 2). Unregistering tag 5 drops only
// the first match, so the second copy moves down to slot 1.
TEST_F(PollTable, TwiceRegisteredGetsTwoSlotsAndLosesTheLowerFirst)
{
    ASSERT_EQ(poll_register(tag(5), POLLIN, record, reinterpret_cast<void*>(1)), 1);
    fill(1);
    ASSERT_EQ(poll_register(tag(5), POLLIN, record, reinterpret_cast<void*>(2)), 1);
    EXPECT_EQ(poll_count, 3);
    EXPECT_EQ(poll_unregister(tag(5)), 1);
    ASSERT_EQ(poll_count, 2);
    EXPECT_EQ(poll_fds[1].fd, tag(5));
    EXPECT_EQ(poll_handlers[1].context, reinterpret_cast<void*>(2));
}

// Owns both ends of a fresh pipe and closes them when the test ends; one byte written to w makes r
// readable for poll.
struct Pipe {
    int r, w;
    Pipe()
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        r = p[0];
        w = p[1];
    }
    ~Pipe()
    {
        close(r);
        close(w);
    }
};

// Only a and c get a byte, so b's slot stays quiet. The handlers run in slot order with the
// revents that poll reported, and afterwards the pass zeroes the revents of every slot.
TEST_F(PollTable, PassCallsReadySlotsAndClearsTheirEvents)
{
    Pipe a, b, c;
    poll_register(a.r, POLLIN, record, &a);
    poll_register(b.r, POLLIN, record, &b);
    poll_register(c.r, POLLIN, record, &c);
    ASSERT_EQ(write(a.w, "x", 1), 1);
    ASSERT_EQ(write(c.w, "x", 1), 1);
    poll_dispatch();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].fd, a.r);
    EXPECT_EQ(calls[0].revents, POLLIN);
    EXPECT_EQ(calls[0].context, &a);
    EXPECT_EQ(calls[1].fd, c.r);
    for (int i = 0; i < poll_count; ++i)
        EXPECT_EQ(poll_fds[i].revents, 0);
}

// Nothing is written, so the pass can only end by its own time-out, and it must call nothing.
TEST_F(PollTable, TimedOutPassRunsNoCallback)
{
    Pipe a;
    poll_register(a.r, POLLIN, record, nullptr);
    auto start = std::chrono::steady_clock::now();
    poll_dispatch();
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(calls.empty());
    // It waited for its time-out, not less; the upper bound only tells a pass
    // that waits for ever from a late one on a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    const auto hang_guard = std::chrono::seconds(30);
    EXPECT_LT(waited, hang_guard);
}

// Set by the test before the pass; the handler cannot get it from its context, which is null for
// a.
Pipe* late_pipe;
int register_late(int fd, int revents, void* context)
{
    record(fd, revents, context);
    // Enough registrations to grow and move both arrays under the pass.
    for (int i = 0; i < 40; ++i)
        poll_register(late_pipe->r, POLLIN, record, late_pipe);
    return 0;
}

// late is already readable, yet the pass calls only a's handler, though the table grew under it
// from 1 to 41 slots (capacity 64). Once a is removed, the next pass calls each of the 40 late
// slots, since nothing reads the byte.
TEST_F(PollTable, DescriptorRegisteredDuringAPassWaitsForTheNext)
{
    Pipe a, late;
    late_pipe = &late;
    ASSERT_EQ(write(late.w, "x", 1), 1); // already readable when registered
    poll_register(a.r, POLLIN, register_late, nullptr);
    ASSERT_EQ(write(a.w, "x", 1), 1);
    poll_dispatch();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(poll_capacity, 64);
    calls.clear();
    poll_unregister(a.r);
    poll_dispatch();
    EXPECT_EQ(calls.size(), 40u);
}

} // namespace
