// tallyreport: who ran which Windows applications, how often and for how long,
// from tallyd's log. Options, then the inputs in order, then the report.
#include <getopt.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>
#include <string>
#include <vector>

#include "dates.h"
#include "fleet.h"
#include "input.h"
#include "report.h"
#include "tally.h"

// Read when no FILE is given, by read_logs like any named file, so --rotated applies to it too.
static const char default_log[] = "/var/log/brisande.log";

// A status of its own: the report was not made at all.
static const int status_out_of_memory = 3;

// Options as parse_options leaves them, for main; reading is handed to read_logs or read_store,
// which note where they are, so that a bad_alloc caught in main can say how far the reading got.
static struct {
    tally_options tally;
    report_options report;
    bool rotated = false;
    const char* hosts = nullptr; // the store's folder: HOST/brisande.log beneath it
    const char* groups = nullptr;
    // What is being read, for a message that says how far it got.
    reading_position reading;
} g;

// Only --help prints this, to standard output before exit 0; usage errors print their own message
// and a pointer to --help instead.
static void usage(FILE* to)
{
    fputs("Usage: tallyreport [OPTION]... [FILE]...\n"
          "Reports which users ran which Windows applications, how often and for how\n"
          "long, from tallyd's log (/var/log/brisande.log when no FILE is given; - reads\n"
          "standard input).\n"
          "\n"
          "  -b, --by=GROUPS              user (server runs per user), app (application\n"
          "                               runs per application) or user,app (application\n"
          "                               runs per user and application; the default)\n"
          "  -s, --since=DATE             count runs that start at DATE or later\n"
          "  -u, --until=DATE             count runs that start before DATE\n"
          "                               DATE: YYYY-MM-DD, 'YYYY-MM-DD HH:MM[:SS]' or the\n"
          "                               log's 'YYYY.MM.DD HH:MM:SS', in local time;\n"
          "                               YYYY-MM-DDTHH:MM[:SS] with an optional Z,\n"
          "                               +HH:MM or -HH:MM; now, today, yesterday; or -N\n"
          "                               and m, h, d or w: minutes, hours, days or weeks\n"
          "                               ago\n"
          "  -H, --hosts=DIR              read the central store DIR of a fleet's logs\n"
          "                               (DIR/HOST/brisande.log, one folder a host):\n"
          "                               runs are rebuilt host by host, the peak is\n"
          "                               fleet-wide, and --by also takes host\n"
          "  -f, --format=FORMAT          table (the default), csv, json, or html (one\n"
          "                               page that stands alone, with a chart for each\n"
          "                               application)\n"
          "      --only-user=NAME         count only the runs of the user NAME\n"
          "      --only-app=NAME          count only the runs of the application NAME\n"
          "      --only-host=NAME         with --hosts, read only the host NAME\n"
          "                               (each repeatable; names match whole, as the\n"
          "                               log writes them; the peaks count what they\n"
          "                               let in)\n"
          "  -e, --every=UNIT             a row for each hour, day, week or month of the\n"
          "                               local calendar and each group: its runs, time\n"
          "                               and peak in that interval\n"
          "  -w, --wide                   show names whole in the table (they are cut\n"
          "                               to 32 columns otherwise)\n"
          "  -r, --rotated                read each FILE's rotated copies too (FILE.1,\n"
          "                               FILE.2.gz, ...), oldest first\n"
          "      --runs                   one row per application run (per session with\n"
          "                               --by user): host, user, application, pid,\n"
          "                               start, end, length and how it ended, in order\n"
          "                               of start; with a window, the runs that overlap it\n"
          "  -v, --verbose                name on standard error each unparsed line,\n"
          "                               ambiguous line and lost run (host, file, line\n"
          "                               number and the line), at most 100 of each\n"
          "  -h, --help                   show this help and exit\n"
          "\n"
          "Exit status: 0 when every input was read, 1 when one could not be read\n"
          "(the report then covers the rest) or standard output could not be written,\n"
          "2 for a usage error, 3 when memory ran out (no report).\n",
          to);
}

// fmt holds at most one %s, filled from arg; a null fmt prints only the pointer to --help. Every
// path ends the process with status 2.
[[noreturn]] static void usage_error(const char* fmt, const char* arg)
{
    if (fmt) {
        fputs("tallyreport: ", stderr);
        fprintf(stderr, fmt, arg);
    }
    fputs("Try 'tallyreport --help' for more information.\n", stderr);
    exit(2);
}

// A comma-separated list of grouping keys, each once, in any order; host
// only with a store of hosts.
static bool parse_groups(const char* text, bool hosts, group_by& out)
{
    static const struct {
        const char* name;
        int key;
    } keys[] = {{"user", BY_USER}, {"app", BY_APP}, {"host", BY_HOST}};
    // A bit for each key taken, so a repeated word finds its bit already set. "user,app" takes
    // user, drops five bytes, then takes app, which reaches the end; "user," and an empty text
    // fail on their empty word.
    int by = 0;
    std::string_view rest = text;
    for (;;) {
        // Without a comma find gives npos and the word is the whole rest.
        std::string_view word = rest.substr(0, rest.find(','));
        int key = 0;
        for (auto& k : keys)
            if (word == k.name && (hosts || k.key != BY_HOST))
                key = k.key;
        if (key == 0 || (by & key))
            return false;
        by |= key;
        if (word.size() == rest.size())
            break;
        rest.remove_prefix(word.size() + 1);
    }
    // out is written only when every word was good.
    out = static_cast<group_by>(by);
    return true;
}

// Long options only; each its own value, so that an abbreviation such as
// --only is refused as ambiguous rather than taken for one of them.
enum { OPT_ONLY_USER = 256, OPT_ONLY_APP, OPT_ONLY_HOST };

static void parse_options(int argc, char** argv)
{
    // --runs answers as 'R', which the short option string lacks, so -R is refused and only the
    // long form sets it.
    static const struct option longopts[] = {
        {"by", required_argument, nullptr, 'b'},     {"since", required_argument, nullptr, 's'},
        {"until", required_argument, nullptr, 'u'},  {"format", required_argument, nullptr, 'f'},
        {"rotated", no_argument, nullptr, 'r'},      {"help", no_argument, nullptr, 'h'},
        {"wide", no_argument, nullptr, 'w'},         {"hosts", required_argument, nullptr, 'H'},
        {"every", required_argument, nullptr, 'e'},
        {"verbose", no_argument, nullptr, 'v'},      {"runs", no_argument, nullptr, 'R'},
        {"only-user", required_argument, nullptr, OPT_ONLY_USER},
        {"only-app", required_argument, nullptr, OPT_ONLY_APP},
        {"only-host", required_argument, nullptr, OPT_ONLY_HOST},
        {nullptr, 0, nullptr, 0},
    };
    // One now for both bounds.
    const int64_t now = time(nullptr);
    int c;
    // The short options mirror the long ones; r, w, v and h take no argument.
    while ((c = getopt_long(argc, argv, "b:s:u:f:rwvhH:e:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'b':
            g.groups = optarg; // read once --hosts is known
            break;
        case 'H':
            g.hosts = optarg;
            g.tally.hosts = true;
            break;
        case 's':
        case 'u':
            // parse_date writes straight into since or until, so a later --since replaces an
            // earlier one.
            if (!parse_date(optarg, now, c == 's' ? g.tally.since : g.tally.until))
                usage_error("not a date: '%s'\n"
                            "A DATE is YYYY-MM-DD, 'YYYY-MM-DD HH:MM[:SS]', YYYY-MM-DDTHH:MM[:SS] with an\n"
                            "optional Z, +HH:MM or -HH:MM, 'YYYY.MM.DD HH:MM:SS', now, today, yesterday,\n"
                            "or -N followed by m, h, d or w.\n",
                            optarg);
            break;
        case 'f':
            if (strcmp(optarg, "table") == 0)
                g.report.format = FORMAT_TABLE;
            else if (strcmp(optarg, "csv") == 0)
                g.report.format = FORMAT_CSV;
            else if (strcmp(optarg, "json") == 0)
                g.report.format = FORMAT_JSON;
            else if (strcmp(optarg, "html") == 0)
                g.report.format = FORMAT_HTML;
            else
                usage_error("--format takes table, csv, json or html, not '%s'\n", optarg);
            break;
        case 'r':
            g.rotated = true;
            break;
        case 'e': {
            static const struct {
                const char* name;
                every_unit unit;
            } units[] = {{"hour", EVERY_HOUR}, {"day", EVERY_DAY}, {"week", EVERY_WEEK}, {"month", EVERY_MONTH}};
            // Reset before the lookup, so that a bad value after a good --every is still refused
            // rather than keeping the earlier unit.
            g.tally.every = EVERY_NONE;
            for (auto& u : units)
                if (strcmp(optarg, u.name) == 0)
                    g.tally.every = u.unit;
            if (g.tally.every == EVERY_NONE)
                usage_error("--every takes hour, day, week or month, not '%s'\n", optarg);
            break;
        }
        case OPT_ONLY_USER:
            // The lists keep argv's own strings, which last as long as the process.
            g.tally.only.users.push_back(optarg);
            break;
        case OPT_ONLY_APP:
            g.tally.only.apps.push_back(optarg);
            break;
        case OPT_ONLY_HOST:
            g.tally.only.hosts.push_back(optarg);
            break;
        case 'w':
            g.report.wide = true;
            break;
        case 'v':
            g.tally.verbose = true;
            break;
        case 'R':
            g.tally.list_runs = true;
            break;
        case 'h':
            usage(stdout);
            exit(0);
        default:
            // getopt_long returns '?' here for an unknown or ambiguous option or a missing
            // argument.
            usage_error(nullptr, nullptr); // getopt has said what was wrong
        }
    }
    // --by is read only after every option, so that --hosts may come after it; the message names
    // host only when host could have been taken.
    if (g.groups && !parse_groups(g.groups, g.hosts != nullptr, g.tally.by)) {
        if (g.hosts)
            usage_error("--by takes a comma-separated list of user, app and host, not '%s'\n", g.groups);
        usage_error("--by takes user, app or user,app, not '%s'\n", g.groups);
    }
    if (!g.tally.only.hosts.empty() && !g.hosts)
        usage_error("--only-host picks hosts of a store; it needs --hosts\n", nullptr);
    // Sessions are no application's: a filter of applications would leave
    // every row empty, or count sessions for what ran in them.
    if (!g.tally.only.apps.empty() && g.tally.by == BY_USER)
        usage_error("--only-app counts application runs; --by user counts sessions (try --by user,app)\n", nullptr);
    // Who held the peaks: the table and the page name the overall peak's,
    // JSON each row's too; CSV has no peak line.
    static const holder_scope holders[] = {HOLDERS_TOTAL, HOLDERS_NONE, HOLDERS_GROUPS, HOLDERS_TOTAL};
    // Indexed by format: the table's entries follow the order of the format values, table, csv,
    // json, html.
    g.tally.holders = holders[g.report.format];
    if (g.tally.list_runs) {
        // usage_error takes a format with one %s, so a fixed message passes an empty one.
        if (g.tally.every != EVERY_NONE)
            usage_error("--runs lists runs; it takes no --every%s\n", "");
        if (g.report.format == FORMAT_HTML)
            usage_error("--runs writes a table, csv or json%s, not a page\n", "");
        // Whatever the format chose above, a listing of runs asks for no holders.
        g.tally.holders = HOLDERS_NONE;
    }
    // Charts are asked of the tally only for the page.
    g.tally.chart = g.report.format == FORMAT_HTML;
    if (g.hosts && optind < argc)
        usage_error("--hosts reads the store's folder; it takes no FILE ('%s')\n", argv[optind]);
}

int main(int argc, char** argv)
{
    // Returns only when the options are good; help and usage errors end the process here.
    parse_options(argc, argv);
    // With --hosts no FILE remains, and paths goes unused: read_store takes the folder instead.
    std::vector<std::string> paths(argv + optind, argv + argc);
    if (paths.empty())
        paths.push_back(default_log);
    // The table measures names as the terminal shows them.
    setlocale(LC_CTYPE, "");
    // nl_langinfo gives the codeset of the locale just set from the environment; before setlocale
    // it would be the C locale's.
    g.report.utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    // Static, not local: stdout keeps using the buffer after main returns, when exit flushes it.
    // Full buffering writes 64 KiB at a time rather than line by line.
    static char out_buf[1 << 16];
    setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);

    // Stays 0 unless a reader reports an input it could not read.
    int status = 0;
    tally t(g.tally);
    try {
        // A store is read through read_store; otherwise each path in turn, the default log when
        // none was given.
        if (g.hosts)
            status = read_store(g.hosts, g.rotated, t, g.reading);
        else
            status = read_logs(paths, g.rotated, t, g.reading);
        // Written even when status is 1: the report covers the inputs that were read.
        write_report(t, g.report, stdout);
        t.write_problems(stderr, g.report.utf8);
    } catch (const out_of_memory_told&) {
        return status_out_of_memory;
    } catch (const std::bad_alloc&) {
        // Memory ran out: say where, and end with a status of its own rather
        // than abort.
        g.reading.say_out_of_memory(t);
        // g.reading holds the file and the first line of the read under way, as read_logs or
        // read_store set them.
        return status_out_of_memory;
    }
    // Full buffering delays write errors: fflush sends the rest and fails on its own error, and
    // ferror catches a write that failed earlier.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("tallyreport: standard output");
        return 1;
    }
    // 0, or 1 when an input could not be read.
    return status;
}
