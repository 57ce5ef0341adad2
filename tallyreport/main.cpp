// tallyreport: who ran which Windows applications, how often and for how long,
// from tallyd's log. Options, then the inputs in order, then the report.
#include "tallyreport.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>

static const char default_log[] = "/var/log/brisande.log";

static struct {
    tally_options tally;
    output_format format = FORMAT_TABLE;
    bool rotated = false;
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
          "  -r, --rotated                read each FILE's rotated copies too (FILE.1,\n"
          "                               FILE.2.gz, ...), oldest first\n"
          "  -h, --help                   show this help and exit\n"
          "\n"
          "Exit status: 0 when every input was read, 1 when one could not be read\n"
          "(the report then covers the rest), 2 for a usage error.\n",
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

static void parse_options(int argc, char** argv)
{
    static const struct option longopts[] = {
        {"by", required_argument, nullptr, 'b'},     {"since", required_argument, nullptr, 's'},
        {"until", required_argument, nullptr, 'u'},  {"format", required_argument, nullptr, 'f'},
        {"rotated", no_argument, nullptr, 'r'},      {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "b:s:u:f:rh", longopts, nullptr)) != -1) {
        switch (c) {
        case 'b':
            if (strcmp(optarg, "user") == 0)
                g.tally.by = BY_USER;
            else if (strcmp(optarg, "app") == 0)
                g.tally.by = BY_APP;
            else if (strcmp(optarg, "user,app") == 0 || strcmp(optarg, "app,user") == 0)
                g.tally.by = BY_USER_APP;
            else
                usage_error("--by takes user, app or user,app, not '%s'\n", optarg);
            break;
        case 's':
        case 'u':
            if (!parse_bound(optarg, c == 's' ? g.tally.since : g.tally.until))
                usage_error("not a date (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS'): '%s'\n", optarg);
            break;
        case 'f':
            if (strcmp(optarg, "table") == 0)
                g.format = FORMAT_TABLE;
            else if (strcmp(optarg, "csv") == 0)
                g.format = FORMAT_CSV;
            else if (strcmp(optarg, "json") == 0)
                g.format = FORMAT_JSON;
            else
                usage_error("--format takes table, csv or json, not '%s'\n", optarg);
            break;
        case 'r':
            g.rotated = true;
            break;
        case 'h':
            usage(stdout);
            exit(0);
        default:
            usage_error(nullptr, nullptr); // getopt has said what was wrong
        }
    }
}

int main(int argc, char** argv)
{
    parse_options(argc, argv);
    std::vector<std::string> paths(argv + optind, argv + argc);
    if (paths.empty())
        paths.push_back(default_log);

    int status = 0;
    tally t(g.tally);
    for (auto& path : paths) {
        std::string error;
        std::vector<std::string> files = rotated_set(path, g.rotated && path != "-", error);
        if (!error.empty()) {
            fprintf(stderr, "tallyreport: %s\n", error.c_str());
            status = 1;
        }
        for (auto& file : files) {
            if (!read_log(file, t, error)) {
                fprintf(stderr, "tallyreport: %s: %s\n", file.c_str(), error.c_str());
                status = 1;
            }
        }
    }
    t.finish();

    std::string report = format_report(t, g.tally.by, g.format);
    if (fwrite(report.data(), 1, report.size(), stdout) != report.size() || fflush(stdout) != 0) {
        perror("tallyreport: standard output");
        return 1;
    }
    return status;
}
