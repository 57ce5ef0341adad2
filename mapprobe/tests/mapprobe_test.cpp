// End-to-end tests of mapprobe: the real binary in a process whose address
// space a preloaded library has shaped before main() runs.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "process.h"

namespace {

using Launch = test_support::tool_launch;
using Outcome = test_support::outcome;

// Read once for the whole suite; when true, the test that needs a refused request is skipped.
const bool emulated = test_support::emulated();
// Passed as argv[0], so every message the tool starts with argv[0] shows this name rather than the
// binary's path.
const std::string name = "mapprobe-as-called";

// Ends are exclusive and match the tool's requests: 0x00110000 + 0x00EF0000 = 0x01000000, and
// 0x65430000 + 0x00400000 = 0x65830000.
constexpr unsigned long low_start = 0x00110000, low_end = 0x01000000;
constexpr unsigned long high_start = 0x65430000, high_end = 0x65830000;

// Every launch built here preloads the shim; an empty pages string adds no MAPPROBE_TEST_OCCUPY,
// so the shim maps nothing. Several pages are joined with ':', as the shim splits them.
Launch occupying(std::string pages, std::vector<std::string> args = {})
{
    Launch launch;
    launch.args = std::move(args);
    launch.argv0 = name;
    launch.guest_env = {std::string("LD_PRELOAD=") + OCCUPY_SHIM};
    if (!pages.empty())
        launch.guest_env.push_back("MAPPROBE_TEST_OCCUPY=" + pages);
    return launch;
}

// A loadable segment's addresses in memory, half-open: from p_vaddr to p_vaddr + p_memsz.
struct Segment {
    unsigned long start, end;
};

// The executable's type and its loadable segments, from its ELF header (either class).
template <class Ehdr, class Phdr>
bool read_segments(const std::string& image, unsigned* type, std::vector<Segment>* loads)
{
    Ehdr eh;
    if (image.size() < sizeof eh)
        return false;
    std::memcpy(&eh, image.data(), sizeof eh);
    *type = eh.e_type;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Phdr ph;
        // Each header sits e_phentsize bytes after the last, counted from e_phoff; the size is
        // widened before the multiply. A header that runs past the image fails the whole read
        // rather than being skipped.
        size_t at = eh.e_phoff + i * size_t{eh.e_phentsize};
        if (at + sizeof ph > image.size())
            return false;
        std::memcpy(&ph, image.data() + at, sizeof ph);
        if (ph.p_type == PT_LOAD)
            loads->push_back({static_cast<unsigned long>(ph.p_vaddr),
                              static_cast<unsigned long>(ph.p_vaddr + ph.p_memsz)});
    }
    return true;
}

Outcome probe(Launch launch)
{
    launch.program = MAPPROBE;
    test_support::command c = test_support::tool_command(launch);
    // Bounds each run, so a tool that never returns fails the test instead of stalling it.
    c.timeout = std::chrono::seconds(60);
    return test_support::run(c);
}

// The address that follows "(got " in a message; 0 when there is none.
unsigned long address_received(const std::string& message)
{
    std::smatch m;
    // Anchored at the message's end with only lowercase hex digits, so the address must be the
    // last thing before the newline.
    if (!std::regex_search(message, m, std::regex(R"(\(got (0x[0-9a-f]+)\)\n$)")))
        return 0;
    return std::stoul(m[1].str(), nullptr, 16);
}

TEST(Mapprobe, ImageIsFixedAtTheClassicBaseOutsideBothRanges)
{
    // A position-independent image goes wherever the kernel puts it: a
    // 32-bit kernel chooses 0x00400000, inside the low range.
    std::ifstream f(MAPPROBE, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GE(image.size(), size_t{EI_NIDENT});
    ASSERT_EQ(image.compare(0, SELFMAG, ELFMAG), 0);
    unsigned type = 0;
    std::vector<Segment> loads;
    bool ok = image[EI_CLASS] == ELFCLASS32 ? read_segments<Elf32_Ehdr, Elf32_Phdr>(image, &type, &loads)
                                            : read_segments<Elf64_Ehdr, Elf64_Phdr>(image, &type, &loads);
    ASSERT_TRUE(ok);
    // A position-independent image would be placed by the kernel instead of at its link address.
    EXPECT_EQ(type, unsigned{ET_EXEC}) << "mapprobe must not be position-independent";
    ASSERT_FALSE(loads.empty());
    unsigned long lowest = loads[0].start;
    for (const Segment& s : loads) {
        SCOPED_TRACE(::testing::Message() << std::hex << s.start << "-" << s.end);
        lowest = std::min(lowest, s.start);
        // Each segment must lie wholly below or wholly above each range.
        EXPECT_TRUE(s.end <= low_start || s.start >= low_end);
        EXPECT_TRUE(s.end <= high_start || s.start >= high_end);
    }
    EXPECT_EQ(lowest, 0x08048000ul);
}

TEST(Mapprobe, BothRangesFreeIsSilentSuccessWhateverTheArguments)
{
    // The tool never reads its arguments, so empty, help-like and stray arguments must all give
    // the same silent success.
    const std::vector<std::string> cases[] = {{}, {"-h"}, {"--help", "x"}, {""}, {"-t", "-h", "1"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Outcome r = probe(occupying("", args));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST(Mapprobe, RangesEndExactlyWhereStated)
{
    // Pages just outside either range leave both requests where they asked.
    for (const char* page : {"0x10f000", "0x1000000", "0x6542f000", "0x65830000"}) {
        SCOPED_TRACE(page);
        Outcome r = probe(occupying(page));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST(Mapprobe, TakenLowRangeIsReportedAndTheHighRangeNotTried)
{
    // The high range is taken too: had it been requested, a second line would follow.
    struct Case {
        unsigned long page;
        std::vector<std::string> args;
    };
    // The first, a middle and the last page of the low range, once with arguments that must change
    // nothing.
    const Case cases[] = {
        {low_start, {}},
        {0x800000, {}},
        {low_end - 4096, {}},
        {0x800000, {"-h", "anything"}},
    };
    for (const Case& c : cases) {
        char pages[64];
        // A page 1 MiB into the high range is taken as well, e.g. "0x800000:0x65530000".
        std::snprintf(pages, sizeof pages, "%#lx:%#lx", c.page, high_start + 0x100000);
        SCOPED_TRACE(pages);
        Outcome r = probe(occupying(pages, c.args));
        // The address is read back from stderr and put into the expected text, so the full
        // comparison checks the wording while the two checks below require an address that is
        // present and not the one asked for.
        unsigned long got = address_received(r.err);
        char expected[128];
        std::snprintf(expected, sizeof expected, "%s: low 16Mb area is not free (got %#lx)\n", name.c_str(), got);
        EXPECT_EQ(r.err, expected);
        EXPECT_NE(got, 0ul);
        EXPECT_NE(got, low_start);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_code, 1);
    }
}

TEST(Mapprobe, TakenHighRangeAloneGivesOnlyTheHighMessage)
{
    // The first, a middle and the last page of the high range; the low range is left free, so the
    // first request succeeds.
    for (unsigned long page : {high_start, 0x65600000ul, high_end - 4096}) {
        char pages[32];
        std::snprintf(pages, sizeof pages, "%#lx", page);
        SCOPED_TRACE(pages);
        Outcome r = probe(occupying(pages, {"ignored"}));
        unsigned long got = address_received(r.err);
        char expected[128];
        std::snprintf(expected, sizeof expected, "%s: address 0x65430000 is not available (got %#lx)\n",
                      name.c_str(), got);
        EXPECT_EQ(r.err, expected);
        EXPECT_NE(got, 0ul);
        EXPECT_NE(got, high_start);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_code, 1);
    }
}

TEST(Mapprobe, UnopenableDevZeroMeansNoRequestAtAll)
{
    // A private mount namespace with an empty /dev: nothing of the machine changes.
    Launch launch;
    // Runs the tool in its own mount namespace with an empty tmpfs over /dev, so /dev/zero is
    // missing; "sh" fills $0 and the tool's command fills "$@".
    launch.wrapper = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                      "mount -t tmpfs none /dev && exec \"$@\"", "sh"};
    launch.guest_env = {std::string("LD_PRELOAD=") + OCCUPY_SHIM, "MAPPROBE_TEST_OCCUPY=0x800000"};
    Outcome r = probe(launch);
    // The low range is taken, so reaching any request would print its message.
    EXPECT_EQ(r.err, std::string(MAPPROBE) + ": open failed with 2\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
}

TEST(Mapprobe, RefusedRequestReportsTheErrorNumber)
{
    if (emulated)
        GTEST_SKIP() << "qemu-user does not apply a guest's RLIMIT_AS (it would bound the emulator's "
                        "own reservation), so a request cannot be refused there";
    struct Case {
        const char* name;
        unsigned long headroom;
    };
    // With 1 MiB of headroom the 0xEF0000-byte low request cannot fit; with the low request's size
    // plus 1 MiB, the low request fits and the 4 MiB high one cannot.
    const Case cases[] = {
        {"low request refused", 1ul << 20},
        {"high request refused", (low_end - low_start) + (1ul << 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launch launch = occupying("");
        launch.guest_env.push_back("MAPPROBE_TEST_HEADROOM=" + std::to_string(c.headroom));
        Outcome r = probe(launch);
        // 12 is ENOMEM, which mmap gives when RLIMIT_AS would be exceeded.
        EXPECT_EQ(r.err, name + ": map failed with 12\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_code, 1);
    }
}

} // namespace
