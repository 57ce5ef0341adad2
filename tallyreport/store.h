// tallyreport: reading the hosts of a fleet's central store: a second thread
// opens each host's files in turn and unpacks the gzip ones while the
// calling thread rebuilds the runs.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "input.h"
#include "tally.h"

// One host of a store: its name and its files, oldest first.
struct host_files {
    std::string name;
    std::vector<log_file> files;
};

// The store's hosts, shared by the threads that read them: each thread takes
// the next host that no other has taken, so that a thread that gets less of
// the processors reads fewer hosts rather than holding up the report.
class host_queue {
public:
    // order: the hosts' places in hosts, in the order they are handed out.
    host_queue(const std::vector<host_files>& hosts, std::vector<size_t> order)
        : hosts_(hosts), order_(std::move(order)) {}
    const std::vector<host_files>& hosts() const { return hosts_; }
    // The next host's place in hosts(); hosts().size() when none is left.
    size_t take()
    {
        size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        return i < order_.size() ? order_[i] : hosts_.size();
    }

private:
    const std::vector<host_files>& hosts_;
    std::vector<size_t> order_;
    std::atomic<size_t> next_{0};
};

// What read_hosts tells its caller as it goes.
struct store_events {
    virtual ~store_events() = default;
    virtual void file_begins(const std::string& path) = 0;
    // host: its place in the queue's hosts().
    virtual void file_failed(size_t host, const std::string& path, const std::string& error) = 0;
};

// Reads hosts taken from the queue until none is left, each file to its end:
// the files are opened and gzip unpacked on a second thread (by the system's
// zlib, or its gzip where the library cannot be loaded) while this one
// rebuilds the runs. False when some file could not be read whole.
bool read_hosts(host_queue& hosts, tally& t, store_events& events);
