// tallyreport benchmark: writes a fleet's central store as the receiver's
// rsyslog and logrotate leave it: DIR/hostNNN/brisande.log (the current
// week, half of it) and the rotated weeks brisande.log.1 ... .WEEKS, plain
// (bench/fleet_bench.sh compresses .2 and up, as delaycompress does).
// Four hosts in five are desktops (one or two users, a few sessions a working
// day), one in five a terminal server (20 to 40 users); each session runs a
// dozen applications, a few at once, and ends as sessions do, now and then
// crashed or killed. Stamps are UTC, for TZ=UTC.
// Usage: tallyreport_genstore DIR HOSTS WEEKS
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

uint64_t rng_state = 0x2545f4914f6cdd1dull;

uint32_t next_random(uint32_t n)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return static_cast<uint32_t>(rng_state % n);
}

const char* const apps[] = {"Microsoft Word", "Microsoft Excel", "Outlook", "Adobe Reader 9", "iexplore",
                            "Lotus Notes", "SAP GUI (DE)", "notepad", "Visio", "AutoCAD LT",
                            "QuickBooks 2006", "WinZip", "Photoshop CS2", "calc", "cmd"};
constexpr uint32_t app_count = sizeof apps / sizeof apps[0];

struct line {
    int64_t time;
    uint32_t order; // the daemon's writing order within a second
    std::string text;
};

// One session's lines: startserver, applications a few at once, and its end.
void session(std::vector<line>& out, int64_t start, int pid, const std::string& user, uint32_t& order)
{
    auto put = [&](int64_t t, const std::string& text) { out.push_back({t, order++, text}); };
    put(start, "[" + std::to_string(pid) + "] startserver pid=" + std::to_string(pid) + " user=" + user);
    struct app_run {
        int64_t end;
        uint32_t started; // the daemon lists its entries in this order
        uint32_t app;
    };
    std::vector<app_run> open;
    int64_t t = start + 5 + next_random(60);
    uint32_t runs = 6 + next_random(14);
    std::string tag = "[" + std::to_string(pid) + "] ";
    for (uint32_t i = 0; i < runs; ++i) {
        uint32_t a = i < 2 ? i : next_random(app_count); // Word and Excel most of all
        put(t, tag + "startapp " + apps[a]);
        open.push_back({t + 60 + next_random(3 * 3600), i, a});
        t += 30 + next_random(1800);
        for (;;) {
            auto first = std::min_element(open.begin(), open.end(),
                                          [](const app_run& x, const app_run& y) { return x.end < y.end; });
            if (first == open.end() || (first->end > t && open.size() <= 4))
                break;
            int64_t end = std::min(first->end, t);
            // The daemon closes the newest entry of that name.
            auto newest = first;
            for (auto k = open.begin(); k != open.end(); ++k)
                if (k->app == first->app)
                    newest = k;
            put(end, tag + "stopapp " + apps[first->app]);
            open.erase(newest);
        }
    }
    int64_t end = t + next_random(600);
    uint32_t how = next_random(50);
    const char* reason = how == 0 ? "crash" : how == 1 ? "killed" : nullptr;
    // The close lines name what is still listed, newest first.
    for (size_t j = open.size(); j-- > 0;)
        put(end, tag + "stopapp " + apps[open[j].app] + (reason ? std::string(" (") + reason + ")" : ""));
    put(end, tag + (reason ? std::string("stopserver (") + reason + ")" : "stopserver"));
}

void write_week(const std::string& path, std::vector<line>& lines)
{
    std::stable_sort(lines.begin(), lines.end(),
                     [](const line& a, const line& b) { return a.time != b.time ? a.time < b.time : a.order < b.order; });
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    static char buf[1 << 16];
    setvbuf(f, buf, _IOFBF, sizeof buf);
    char stamp[32];
    int64_t stamped = INT64_MIN;
    for (auto& l : lines) {
        if (l.time != stamped) {
            time_t tt = static_cast<time_t>(l.time);
            struct tm tm;
            gmtime_r(&tt, &tm);
            strftime(stamp, sizeof stamp, "%Y.%m.%d %H:%M:%S", &tm);
            stamped = l.time;
        }
        fprintf(f, "%s %s\n", stamp, l.text.c_str());
    }
    if (fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: tallyreport_genstore DIR HOSTS WEEKS\n");
        return 2;
    }
    std::string dir = argv[1];
    int hosts = atoi(argv[2]), weeks = atoi(argv[3]);
    const int64_t monday = 1767571200; // 2026-01-05 00:00 UTC
    mkdir(dir.c_str(), 0755);
    for (int h = 0; h < hosts; ++h) {
        char name[32];
        snprintf(name, sizeof name, "host%03d", h);
        std::string host_dir = dir + "/" + name;
        mkdir(host_dir.c_str(), 0755);
        bool server = h % 5 == 4;
        uint32_t users = server ? 20 + next_random(21) : 1 + next_random(2);
        int pid = 1000 + static_cast<int>(next_random(20000));
        // Week 0 is the oldest copy; the last one is the current log, half written.
        for (int w = 0; w <= weeks; ++w) {
            std::vector<line> lines;
            uint32_t order = 0;
            int days = w == weeks ? 3 : 5;
            for (int d = 0; d < days; ++d) {
                int64_t day = monday + static_cast<int64_t>(w) * 7 * 86400 + d * 86400;
                for (uint32_t u = 0; u < users; ++u) {
                    uint32_t sessions = server ? 1 + next_random(2) : 2 + next_random(3);
                    int64_t t = day + 7 * 3600 + next_random(2 * 3600);
                    for (uint32_t s = 0; s < sessions; ++s) {
                        pid = pid >= 32000 ? 300 : pid + 1 + static_cast<int>(next_random(40));
                        session(lines, t, pid, "user" + std::to_string(u), order);
                        t += 2 * 3600 + next_random(3 * 3600);
                    }
                }
            }
            std::string path = host_dir + "/brisande.log";
            if (w < weeks)
                path += "." + std::to_string(weeks - w);
            write_week(path, lines);
        }
    }
    return 0;
}
