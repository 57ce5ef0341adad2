// tallyreport benchmark: writes a log as tallyd writes it, with many sessions
// at once, applications with spaces and brackets in their names, and every
// way a session ends. Usage: tallyreport_genlog LINES [SHAPE] > FILE
// SHAPE "ordered" (the default): about 300 sessions at once, stamps in order.
// "jumps": 2,000 sessions at once whose stamps jump back and forth between
// two hours, as a merged or clock-stepped log has them.
// "names": every application name distinct, each run once: a group each.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

uint64_t rng_state = 0x9e3779b97f4a7c15ull;

uint32_t next_random(uint32_t n)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return static_cast<uint32_t>(rng_state % n);
}

const char* const apps[] = {"notepad", "winmine", "sol", "Microsoft Word", "Microsoft Excel", "Calc (x)",
                            "Adobe Reader 9", "iexplore", "Lotus Notes", "SAP GUI (DE)", "regedit", "cmd",
                            "Photoshop CS2", "QuickBooks 2006", "Visio", "AutoCAD LT", "Outlook", "WinZip",
                            "7-Zip File Manager", "Paint Shop Pro"};
constexpr int app_count = sizeof apps / sizeof apps[0];

struct session {
    int pid;
    std::string user;
    std::vector<int> open; // indexes into apps, oldest first
};

} // namespace

int main(int argc, char** argv)
{
    const char* shape = argc == 3 ? argv[2] : "ordered";
    bool jumps = strcmp(shape, "jumps") == 0, names = strcmp(shape, "names") == 0;
    if ((argc != 2 && argc != 3) || (!jumps && !names && strcmp(shape, "ordered") != 0)) {
        fprintf(stderr, "usage: tallyreport_genlog LINES [ordered|jumps|names]\n");
        return 2;
    }
    long long lines = atoll(argv[1]);
    static char outbuf[1 << 20];
    setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
    time_t now = 1767258000; // 2026-01-01, UTC
    char stamp[32] = "";
    time_t stamped = 0;
    int next_pid = 1000;
    std::vector<session> live;
    long long written = 0;
    auto put = [&](const session& s, const char* fmt, const char* a, const char* b) {
        time_t when = jumps && next_random(2) ? now + 3600 : now;
        if (when != stamped) {
            struct tm tm;
            gmtime_r(&when, &tm);
            strftime(stamp, sizeof stamp, "%Y.%m.%d %H:%M:%S", &tm);
            stamped = when;
        }
        printf("%s [%d] ", stamp, s.pid);
        printf(fmt, a, b);
        putchar('\n');
        ++written;
    };
    // One session after another, each running 1,000 applications of names
    // never seen before, one at a time.
    for (unsigned long n = 0; names && written < lines;) {
        session s;
        s.pid = next_pid++;
        s.user = "user" + std::to_string(next_random(10));
        std::string line = "startserver pid=" + std::to_string(s.pid) + " user=%s%s";
        put(s, line.c_str(), s.user.c_str(), "");
        for (int i = 0; i < 1000; ++i) {
            char name[32];
            snprintf(name, sizeof name, "Application %07lu", n++);
            put(s, "startapp %s%s", name, "");
            now += next_random(3);
            put(s, "stopapp %s%s", name, "");
        }
        put(s, "stopserver%s%s", "", "");
    }
    const size_t at_once = jumps ? 2000 : 300;
    while (!names && written < lines) {
        now += jumps ? next_random(8) == 0 : next_random(3);
        // Many sessions at once, each a few dozen lines long.
        if (live.size() < at_once && ((jumps ? live.size() < at_once / 2 : live.empty()) || next_random(8) == 0)) {
            session s;
            s.pid = next_pid;
            next_pid = next_pid >= 4000000 ? 1000 : next_pid + 1;
            s.user = "user" + std::to_string(next_random(500));
            std::string line = "startserver pid=" + std::to_string(s.pid) + " user=%s%s";
            put(s, line.c_str(), s.user.c_str(), "");
            live.push_back(std::move(s));
            continue;
        }
        size_t i = next_random(static_cast<uint32_t>(live.size()));
        session& s = live[i];
        uint32_t what = next_random(100);
        if (what < 45 && s.open.size() < 8) {
            int a = static_cast<int>(next_random(app_count));
            s.open.push_back(a);
            put(s, "startapp %s%s", apps[a], "");
        } else if (what < 90 && !s.open.empty()) {
            size_t k = next_random(static_cast<uint32_t>(s.open.size()));
            int a = s.open[k];
            put(s, "stopapp %s%s", apps[a], "");
            // The daemon removes the newest entry of that name.
            for (size_t j = s.open.size(); j-- > 0;)
                if (s.open[j] == a) {
                    s.open.erase(s.open.begin() + static_cast<long>(j));
                    break;
                }
        } else if (what >= 96) {
            const char* reason = what == 99 ? "crash" : what == 98 ? "killed" : nullptr;
            for (size_t j = s.open.size(); j-- > 0;)
                if (reason)
                    put(s, "stopapp %s (%s)", apps[s.open[j]], reason);
                else
                    put(s, "stopapp %s%s", apps[s.open[j]], "");
            if (reason)
                put(s, "stopserver (%s)%s", reason, "");
            else
                put(s, "stopserver%s%s", "", "");
            live.erase(live.begin() + static_cast<long>(i));
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
