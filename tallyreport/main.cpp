// tallyreport: who ran which Windows applications, how often and for how long,
// from tallyd's log. Options, then the inputs in order, then the report.
#include "tallyreport.h"

#include <dirent.h>
#include <errno.h>
#include <getopt.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

static const char default_log[] = "/var/log/brisande.log";

// A status of its own: the report was not made at all.
static const int status_out_of_memory = 3;

static struct {
    tally_options tally;
    report_options report;
    bool rotated = false;
    const char* hosts = nullptr; // the store's folder: HOST/brisande.log beneath it
    const char* groups = nullptr;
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
          "  -H, --hosts=DIR              read the central store DIR of a fleet's logs\n"
          "                               (DIR/HOST/brisande.log, one folder a host):\n"
          "                               runs are rebuilt host by host, the peak is\n"
          "                               fleet-wide, and --by also takes host\n"
          "  -f, --format=FORMAT          table (the default), csv or json\n"
          "  -w, --wide                   show names whole in the table (they are cut\n"
          "                               to 32 columns otherwise)\n"
          "  -r, --rotated                read each FILE's rotated copies too (FILE.1,\n"
          "                               FILE.2.gz, ...), oldest first\n"
          "  -h, --help                   show this help and exit\n"
          "\n"
          "Exit status: 0 when every input was read, 1 when one could not be read\n"
          "(the report then covers the rest) or standard output could not be written,\n"
          "2 for a usage error, 3 when memory ran out (no report).\n",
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

// A comma-separated list of grouping keys, each once, in any order; host
// only with a store of hosts.
static bool parse_groups(const char* text, bool hosts, group_by& out)
{
    static const struct {
        const char* name;
        int key;
    } keys[] = {{"user", BY_USER}, {"app", BY_APP}, {"host", BY_HOST}};
    int by = 0;
    std::string_view rest = text;
    for (;;) {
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
    out = static_cast<group_by>(by);
    return true;
}

static void parse_options(int argc, char** argv)
{
    static const struct option longopts[] = {
        {"by", required_argument, nullptr, 'b'},     {"since", required_argument, nullptr, 's'},
        {"until", required_argument, nullptr, 'u'},  {"format", required_argument, nullptr, 'f'},
        {"rotated", no_argument, nullptr, 'r'},      {"help", no_argument, nullptr, 'h'},
        {"wide", no_argument, nullptr, 'w'},         {"hosts", required_argument, nullptr, 'H'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "b:s:u:f:rwhH:", longopts, nullptr)) != -1) {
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
    if (g.groups && !parse_groups(g.groups, g.hosts != nullptr, g.tally.by)) {
        if (g.hosts)
            usage_error("--by takes a comma-separated list of user, app and host, not '%s'\n", g.groups);
        usage_error("--by takes user, app or user,app, not '%s'\n", g.groups);
    }
    if (g.hosts && optind < argc)
        usage_error("--hosts reads the store's folder; it takes no FILE ('%s')\n", argv[optind]);
}

// The store's hosts: every folder in it (not those whose names begin with a
// dot), in bytewise order of their names.
static bool list_hosts(const char* store, std::vector<std::string>& hosts, std::string& error)
{
    DIR* d = opendir(store);
    if (!d) {
        error = strerror(errno);
        return false;
    }
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string path = std::string(store) + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            hosts.push_back(e->d_name);
    }
    closedir(d);
    std::sort(hosts.begin(), hosts.end());
    return true;
}

// Memory ran out on the second reading thread: the message says where.
struct out_of_memory_at {
    std::string message;
};

// The hosts that the second thread takes, read into a tally of its own. It
// keeps where it is reading, for a message should memory run out, and the
// files that could not be read, to be told in the hosts' order.
struct store_half : store_events {
    explicit store_half(const tally_options& opts) : t(opts) {}
    tally t;
    std::vector<std::pair<size_t, std::string>> failures;
    std::string reading;
    uint64_t first_line = 0;
    int status = 0;
    void file_begins(const std::string& path) override
    {
        reading = path;
        first_line = t.lines;
    }
    void file_failed(size_t host, const std::string& path, const std::string& error) override
    {
        failures.emplace_back(host, "tallyreport: " + path + ": " + error + "\n");
    }
    void read(host_queue& hosts)
    {
        if (!read_hosts(hosts, t, *this))
            status = 1;
        reading.clear();
        t.end_hosts();
    }
    std::string out_of_memory() const
    {
        if (reading.empty())
            return "tallyreport: out of memory making the report of " + std::to_string(t.group_count()) +
                   " groups\n";
        return "tallyreport: out of memory at line " +
               std::to_string(std::max<uint64_t>(t.lines - first_line, 1)) + " of " + reading + " (" +
               std::to_string(t.group_count()) + " groups so far); no report\n";
    }
};

// Each host of the store, its rotated copies (with -r) oldest first.
// Everything in the store is a file that rsyslog or logrotate made: only
// regular files are read. A host's folder without its current log (the
// receiver makes it again with the host's next line after a rotation) is
// read for what it has. Hosts share no runs, only names and groups: two
// threads take the hosts in turn, the largest first, each into a tally of
// its own, and the first tally takes in the second's.
static int read_store(tally& t)
{
    int status = 0;
    std::vector<std::string> names;
    std::string error;
    if (!list_hosts(g.hosts, names, error)) {
        fprintf(stderr, "tallyreport: %s: %s\n", g.hosts, error.c_str());
        return 1;
    }
    std::vector<host_files> hosts;
    std::vector<std::pair<off_t, size_t>> sizes; // bytes on disk, host
    for (auto& name : names) {
        std::string path = std::string(g.hosts) + "/" + name + "/brisande.log";
        error.clear();
        host_files h{name, rotated_set(path, g.rotated, error)};
        if (!error.empty()) {
            fprintf(stderr, "tallyreport: %s\n", error.c_str());
            status = 1;
        }
        struct stat st;
        if (lstat(path.c_str(), &st) < 0 && errno == ENOENT)
            h.files.pop_back();
        off_t bytes = 0;
        for (auto& f : h.files) {
            f.rotated_copy = true;
            if (stat(f.path.c_str(), &st) == 0)
                bytes += st.st_size;
        }
        sizes.emplace_back(bytes, hosts.size());
        hosts.push_back(std::move(h));
    }
    // The largest first, so that the two threads end together.
    std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<size_t> order;
    for (auto& s : sizes)
        order.push_back(s.second);
    host_queue queue(hosts, std::move(order));
    store_half second(g.tally);
    bool second_out_of_memory = false;
    std::thread helper;
    try {
        helper = std::thread([&] {
            try {
                second.read(queue);
            } catch (const std::bad_alloc&) {
                second_out_of_memory = true;
            }
        });
    } catch (const std::system_error&) {
        throw std::bad_alloc(); // no thread could be had: the memory or the threads ran out
    }
    struct joiner {
        std::thread& th;
        ~joiner()
        {
            if (th.joinable())
                th.join();
        }
    } join_helper{helper};
    struct first_half : store_events {
        tally& t;
        std::vector<std::pair<size_t, std::string>> failures;
        explicit first_half(tally& tt) : t(tt) {}
        void file_begins(const std::string& path) override
        {
            g.reading = path;
            g.first_line = t.lines;
        }
        void file_failed(size_t host, const std::string& path, const std::string& error) override
        {
            failures.emplace_back(host, "tallyreport: " + path + ": " + error + "\n");
        }
    } first(t);
    if (!read_hosts(queue, t, first))
        status = 1;
    g.reading.clear();
    t.end_hosts();
    helper.join();
    if (second_out_of_memory)
        throw out_of_memory_at{second.out_of_memory()};
    status |= second.status;
    // The files that could not be read, in the hosts' order.
    std::vector<std::pair<size_t, std::string>> failures = std::move(first.failures);
    failures.insert(failures.end(), second.failures.begin(), second.failures.end());
    std::stable_sort(failures.begin(), failures.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& f : failures)
        fputs(f.second.c_str(), stderr);
    g.reading.clear();
    t.absorb(second.t);
    return status;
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
        status = g.hosts ? read_store(t) : read_inputs(paths, t);
        write_report(t, g.report, stdout);
    } catch (const out_of_memory_at& e) {
        fputs(e.message.c_str(), stderr);
        return status_out_of_memory;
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
