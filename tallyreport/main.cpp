// tallyreport: who ran which Windows applications, how often and for how long,
// from tallyd's log. Options, then the inputs in order, then the report.
#include "tallyreport.h"

#include <getopt.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>

static const char default_log[] = "/var/log/brisande.log";

// A status of its own: the report was not made at all.
static const int status_out_of_memory = 3;

static struct {
    tally_options tally;
    report_options report;
    bool rotated = false;
    // What is being read, and the tally's line count when it began, for a
    // message that says how far it got.
    std::string reading;
    uint64_t first_line = 0;
} g;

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
          "                               DATE: YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS', local time\n"
          "  -f, --format=FORMAT          table (the default), csv or json\n"
          "  -w, --wide                   show names whole in the table (they are cut\n"
          "                               to 32 columns otherwise)\n"
          "  -r, --rotated                read each FILE's rotated copies too (FILE.1,\n"
          "                               FILE.2.gz, ...), oldest first\n"
          "  -h, --help                   show this help and exit\n"
          "\n"
          "Exit status: 0 when every input was read, 1 when one could not be read\n"
          "(the report then covers the rest), 2 for a usage error, 3 when memory ran\n"
          "out (no report).\n",
          to);
}

[[noreturn]] static void usage_error(const char* fmt, const char* arg)
{
    if (fmt) {
        fputs("tallyreport: ", stderr);
        fprintf(stderr, fmt, arg);
    }
    fputs("Try 'tallyreport --help' for more information.\n", stderr);
    exit(2);
}

// A comma-separated list of grouping keys, each once, in any order.
static bool parse_groups(const char* text, group_by& out)
{
    static const struct {
        const char* name;
        int key;
    } keys[] = {{"user", BY_USER}, {"app", BY_APP}};
    int by = 0;
    std::string_view rest = text;
    for (;;) {
        std::string_view word = rest.substr(0, rest.find(','));
        int key = 0;
        for (auto& k : keys)
            if (word == k.name)
                key = k.key;
        if (key == 0 || (by & key))
            return false;
        by |= key;
        if (word.size() == rest.size())
            break;
        rest.remove_prefix(word.size() + 1);
    }
    out = static_cast<group_by>(by);
    return true;
}

static void parse_options(int argc, char** argv)
{
    static const struct option longopts[] = {
        {"by", required_argument, nullptr, 'b'},     {"since", required_argument, nullptr, 's'},
        {"until", required_argument, nullptr, 'u'},  {"format", required_argument, nullptr, 'f'},
        {"rotated", no_argument, nullptr, 'r'},      {"help", no_argument, nullptr, 'h'},
        {"wide", no_argument, nullptr, 'w'},         {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "b:s:u:f:rwh", longopts, nullptr)) != -1) {
        switch (c) {
        case 'b':
            if (!parse_groups(optarg, g.tally.by))
                usage_error("--by takes user, app or user,app, not '%s'\n", optarg);
            break;
        case 's':
        case 'u':
            if (!parse_bound(optarg, c == 's' ? g.tally.since : g.tally.until))
                usage_error("not a date (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS'): '%s'\n", optarg);
            break;
        case 'f':
            if (strcmp(optarg, "table") == 0)
                g.report.format = FORMAT_TABLE;
            else if (strcmp(optarg, "csv") == 0)
                g.report.format = FORMAT_CSV;
            else if (strcmp(optarg, "json") == 0)
                g.report.format = FORMAT_JSON;
            else
                usage_error("--format takes table, csv or json, not '%s'\n", optarg);
            break;
        case 'r':
            g.rotated = true;
            break;
        case 'w':
            g.report.wide = true;
            break;
        case 'h':
            usage(stdout);
            exit(0);
        default:
            usage_error(nullptr, nullptr); // getopt has said what was wrong
        }
    }
}

// Reads every input in turn into the tally; the exit status so far.
static int read_inputs(const std::vector<std::string>& paths, tally& t)
{
    int status = 0;
    for (auto& path : paths) {
        std::string error;
        g.reading = path;
        g.first_line = t.lines;
        std::vector<log_file> files = rotated_set(path, g.rotated && path != "-", error);
        if (!error.empty()) {
            fprintf(stderr, "tallyreport: %s\n", error.c_str());
            status = 1;
        }
        for (auto& file : files) {
            g.reading = file.path;
            g.first_line = t.lines;
            if (!read_log(file, t, error)) {
                fprintf(stderr, "tallyreport: %s: %s\n", file.path.c_str(), error.c_str());
                status = 1;
            }
        }
    }
    g.reading.clear();
    return status;
}

int main(int argc, char** argv)
{
    parse_options(argc, argv);
    std::vector<std::string> paths(argv + optind, argv + argc);
    if (paths.empty())
        paths.push_back(default_log);
    // The table measures names as the terminal shows them.
    setlocale(LC_CTYPE, "");
    g.report.utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    static char out_buf[1 << 16];
    setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);

    int status = 0;
    tally t(g.tally);
    try {
        status = read_inputs(paths, t);
        write_report(t, g.report, stdout);
    } catch (const std::bad_alloc&) {
        // Memory ran out: say where, and end with a status of its own rather
        // than abort. A report of part of the log would look whole.
        if (!g.reading.empty())
            fprintf(stderr, "tallyreport: out of memory at line %llu of %s (%zu groups so far); no report\n",
                    static_cast<unsigned long long>(std::max<uint64_t>(t.lines - g.first_line, 1)),
                    g.reading.c_str(), t.group_count());
        else
            fprintf(stderr, "tallyreport: out of memory making the report of %zu groups\n", t.group_count());
        return status_out_of_memory;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("tallyreport: standard output");
        return 1;
    }
    return status;
}
