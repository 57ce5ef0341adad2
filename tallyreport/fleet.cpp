// tallyreport: a fleet's central store: every folder is a host. Hosts share
// no runs, only names and groups: two threads take the hosts in turn, the
// largest first, each into a tally of its own, and the first tally takes in
// the second's.
#include "fleet.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "store.h"

namespace {

// The store's hosts: every folder in it (not those whose names begin with a
// dot), in bytewise order of their names.
bool list_hosts(const char* store, std::vector<std::string>& hosts, std::string& error)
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

// One reading thread's side: its tally, where it is reading (for a message
// should memory run out), and the files that could not be read, to be told
// in the hosts' order once both threads are done.
struct store_side : store_events {
    tally& t;
    reading_position& where;
    std::vector<std::pair<size_t, std::string>> failures;
    int status = 0;
    store_side(tally& tt, reading_position& w) : t(tt), where(w) {}
    void file_begins(const std::string& path) override
    {
        where.begin(path, t);
        t.begin_file(path);
    }
    void file_failed(size_t host, const std::string& path, const std::string& error) override
    {
        failures.emplace_back(host, "tallyreport: " + path + ": " + error + "\n");
    }
    void read(host_queue& hosts)
    {
        if (!read_hosts(hosts, t, *this))
            status = 1;
        where.path.clear();
        t.end_hosts();
    }
};

// The second reading, for who held the peaks: what could not be read was
// told by the first.
struct quiet_events : store_events {
    void file_begins(const std::string&) override {}
    void file_failed(size_t, const std::string&, const std::string&) override {}
};

// Once the merge has said when the peaks were, each host's files are read
// again, up to the one that holds the last peak's second: only the hosts'
// runs then open are named, and nothing is kept of every run beforehand.
void find_holders(const std::vector<host_files>& hosts, tally& t)
{
    if (!t.begin_replay())
        return;
    int64_t until = t.replay_until();
    std::vector<host_files> again;
    for (auto& h : hosts) {
        size_t keep = 0;
        for (size_t k = 0; k < h.files.size(); ++k)
            if (t.first_stamp(h.files[k].path) <= until)
                keep = k + 1;
        if (keep > 0)
            again.push_back({h.name, std::vector<log_file>(h.files.begin(), h.files.begin() + static_cast<ptrdiff_t>(keep))});
    }
    std::vector<size_t> order(again.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    host_queue queue(again, std::move(order));
    quiet_events events;
    read_hosts(queue, t, events);
    t.end_replay();
}

} // namespace

// Each host of the store, its rotated copies (with -r) oldest first.
// Everything in the store is a file that rsyslog or logrotate made: only
// regular files are read. A host's folder without its current log (the
// receiver makes it again with the host's next line after a rotation) is
// read for what it has. Hosts share no runs, only names and groups: two
// threads take the hosts in turn, the largest first, each into a tally of
// its own, and the first tally takes in the second's.
int read_store(const char* store, bool rotated, tally& t, reading_position& where)
{
    int status = 0;
    std::vector<std::string> names;
    std::string error;
    if (!list_hosts(store, names, error)) {
        fprintf(stderr, "tallyreport: %s: %s\n", store, error.c_str());
        return 1;
    }
    // --only-host: the other hosts are not read at all. A name that is no
    // host of the store is said, as a host that could not be read would be.
    const run_filter& only = t.options().only;
    for (const std::string& wanted : only.hosts)
        if (!std::binary_search(names.begin(), names.end(), wanted)) {
            fprintf(stderr, "tallyreport: %s/%s: no such host in the store\n", store, wanted.c_str());
            status = 1;
        }
    names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& n) { return !only.host(n); }),
                names.end());
    std::vector<host_files> hosts;
    std::vector<std::pair<off_t, size_t>> sizes; // bytes on disk, host
    for (auto& name : names) {
        std::string path = std::string(store) + "/" + name + "/brisande.log";
        error.clear();
        host_files h{name, rotated_set(path, rotated, error)};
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
    tally second_tally(t.options());
    reading_position second_where;
    store_side second(second_tally, second_where);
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
    store_side first(t, where);
    first.read(queue);
    helper.join();
    if (second_out_of_memory) {
        second_where.say_out_of_memory(second_tally);
        throw out_of_memory_told{};
    }
    status |= first.status | second.status;
    // The files that could not be read, in the hosts' order.
    std::vector<std::pair<size_t, std::string>> failures = std::move(first.failures);
    failures.insert(failures.end(), second.failures.begin(), second.failures.end());
    std::stable_sort(failures.begin(), failures.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& f : failures)
        fputs(f.second.c_str(), stderr);
    where.path.clear();
    t.absorb(second_tally);
    if (t.options().holders != HOLDERS_NONE)
        find_holders(hosts, t);
    return status;
}
