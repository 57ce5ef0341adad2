// tallyreport: the line parser, the local-time reader, the reconstruction of
// runs and the report, shared by the program, its tests and its fuzz target.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// ---- one line of tallyd's log ----------------------------------------------

enum line_kind {
    LINE_STARTSERVER,
    LINE_STARTAPP,
    LINE_STOPAPP,
    LINE_STOPSERVER,
};

struct civil_time {
    int year, month, day, hour, minute, second;
};

struct log_line {
    std::string_view stamp; // "YYYY.MM.DD HH:MM:SS", as written
    civil_time when;
    int32_t pid;
    line_kind kind;
    // startserver: the user; startapp and stopapp: the name, whole; a
    // stopserver with a reason: the reason.
    std::string_view text;
    bool has_reason; // stopserver only
};

// True when the line (without its line feed) is one that tallyd writes.
bool parse_line(std::string_view line, log_line& out);
// The time stamp alone: true when the line starts with a well-formed one.
bool parse_stamp(std::string_view line, civil_time& out);

// Turns the log's zone-less local times into calendar time. In the hour that
// a daylight-saving change repeats, each reading is taken as the earliest
// instant not before the previous line's, so that a run across the change
// comes out with its real length.
class local_clock {
public:
    local_clock();
    int64_t resolve(const civil_time& c);
    // A new log begins (another host's): its first stamp follows no earlier line.
    void restart() { previous_ = INT64_MIN; }
    // How many hours were read from the C library's zone data.
    uint64_t hours_read() const { return hours_read_; }

private:
    // What one local hour of the calendar holds, asked of the C library once.
    struct hour_entry {
        int64_t key = INT64_MIN;
        int64_t start = 0;      // the hour's start read as if it were UTC
        int64_t base[2] = {};   // regular: the hour's start for each reading, ascending
        int32_t offset[2] = {}; // irregular: the offsets from UTC that may hold in it
        int8_t count = 0;       // readings (regular) or offsets (irregular)
        bool regular = false;   // one offset for each reading, all through the hour
    };
    // Logs merged from several machines, or a clock stepped back and forth,
    // jump between hours: more than the last one is kept.
    hour_entry cache_[256];
    int64_t previous_ = INT64_MIN;
    uint64_t hours_read_ = 0;
    void fill(hour_entry& e, int64_t key, const civil_time& c);
    int64_t pick(const int64_t* candidates, int count);
};

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS", local time; false when malformed or
// when the date cannot exist. A reading that the end of daylight saving
// repeats means its first occurrence.
bool parse_bound(const char* text, int64_t& out);

// ---- names and groups ---------------------------------------------------------

// An array grown page by page: growing never copies it, so it never needs
// twice its size for a moment.
template <typename T, unsigned PageBits>
class paged_array {
public:
    size_t size() const { return size_; }
    T& operator[](size_t i) { return pages_[i >> PageBits][i & mask]; }
    const T& operator[](size_t i) const { return pages_[i >> PageBits][i & mask]; }
    T& push_back(const T& v)
    {
        if ((size_ >> PageBits) == pages_.size())
            pages_.push_back(std::make_unique<T[]>(size_t(1) << PageBits));
        T& slot = (*this)[size_++];
        slot = v;
        return slot;
    }

private:
    static constexpr size_t mask = (size_t(1) << PageBits) - 1;
    std::vector<std::unique_ptr<T[]>> pages_;
    size_t size_ = 0;
};

// Open addressing over items numbered 0, 1, 2 ... that are kept elsewhere.
// Beside each number lies a byte of the item's hash, so that most probes
// look at no item at all.
class hash_index {
public:
    // The slot of the item that same() accepts, or the free slot where it would go.
    template <typename Same>
    size_t probe(uint64_t hash, Same same) const
    {
        size_t mask = slots_.size() - 1;
        uint8_t tag = tag_of(hash);
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            if (tags_[i] == 0 || (tags_[i] == tag && same(slots_[i])))
                return i;
        }
    }
    bool used(size_t slot) const { return tags_[slot] != 0; }
    uint32_t number(size_t slot) const { return slots_[slot]; }
    void put(size_t slot, uint64_t hash, uint32_t number)
    {
        tags_[slot] = tag_of(hash);
        slots_[slot] = number;
    }
    // True when the index must grow before item number count goes in: it
    // stays at most three quarters full, so that probes stay short.
    bool full(size_t count) const { return (count + 1) * 4 > slots_.size() * 3; }
    // Twice the size, with items 0 to count-1 put back in order (their
    // storage is read front to back).
    template <typename HashOf>
    void grow(size_t count, HashOf hash_of)
    {
        size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
        std::vector<uint32_t>().swap(slots_);
        std::vector<uint8_t>().swap(tags_);
        slots_.resize(size);
        tags_.resize(size);
        for (uint32_t n = 0; n < count; ++n) {
            uint64_t hash = hash_of(n);
            size_t i = hash & (size - 1);
            while (tags_[i] != 0)
                i = (i + 1) & (size - 1);
            put(i, hash, n);
        }
    }
    bool empty() const { return slots_.empty(); }
    void clear()
    {
        std::vector<uint32_t>().swap(slots_);
        std::vector<uint8_t>().swap(tags_);
    }

private:
    static uint8_t tag_of(uint64_t hash) { return static_cast<uint8_t>(0x80 | hash >> 57); }
    std::vector<uint32_t> slots_;
    std::vector<uint8_t> tags_; // 0: a free slot
};

// Users and application names, each stored once (its length, then its bytes,
// in large blocks) and used by number.
class name_table {
public:
    static constexpr uint32_t none = UINT32_MAX;
    uint32_t intern(std::string_view name);
    // The number of a name seen before, or none.
    uint32_t find(std::string_view name) const;
    std::string_view operator[](uint32_t id) const;
    uint32_t size() const { return static_cast<uint32_t>(where_.size()); }
    // Each name's place in bytewise order. The index that intern and find use
    // is dropped: call no more of them after.
    std::vector<uint32_t> ranks();

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    size_t free_left_ = 0, last_block_ = 0;
    paged_array<const char*, 12> where_;
    hash_index index_;
    const char* store(std::string_view name);
};

enum group_by {
    BY_USER = 1,     // server runs, per user
    BY_APP = 2,      // application runs, per application
    BY_USER_APP = 3, // application runs, per user and application
    BY_HOST = 4,     // with a store of hosts: per host (with the others, per host and ...)
};

enum end_kind {
    END_NORMAL,
    END_CRASHED, // any reason other than "killed": the session ended without a goodbye
    END_KILLED,
    END_LOST,
    END_OPEN,
};

// A group's names; a key the grouping leaves out is none.
struct group_key {
    uint32_t user = name_table::none, app = name_table::none, host = name_table::none;
    bool operator==(const group_key&) const = default;
};

// The lengths of a group's runs once they differ, for the exact median: the
// newest as they come, the rest as (seconds, runs) pairs in order. Memory
// follows the number of distinct lengths in the group, not the number of its runs.
class length_counts {
public:
    void add(uint32_t seconds)
    {
        recent_.push_back(seconds);
        if (recent_.size() >= 64 && recent_.size() >= merged_.size())
            merge();
    }
    void add_many(uint32_t seconds, uint64_t runs);
    // Another distribution, in order of length.
    void add_sorted(const std::vector<std::pair<uint32_t, uint32_t>>& more);
    // The whole distribution, in order of length.
    const std::vector<std::pair<uint32_t, uint32_t>>& sorted();

private:
    void merge();
    std::vector<uint32_t> recent_;
    std::vector<std::pair<uint32_t, uint32_t>> merged_;
};

// One group of the report: 72 bytes, as most groups of a log with many
// distinct names hold one run, or runs of one length.
struct group_totals {
    group_key key;
    uint64_t runs = 0, seconds = 0, crashed = 0, killed = 0, lost = 0, open = 0;
    uint32_t first_length = 0; // the length of every run with a time, until one differs
    uint32_t spread = 0;       // then 1 + the number of its length_counts
    uint64_t timed() const { return runs - lost; } // runs with a time: all but lost
};

// The groups, found by key through an open-addressing index.
class group_table {
public:
    group_totals& at(group_key key);
    size_t size() const { return groups_.size(); }
    group_totals& operator[](size_t i) { return groups_[i]; }
    // No more at() after.
    void drop_index() { index_.clear(); }

private:
    paged_array<group_totals, 10> groups_;
    hash_index index_;
};

struct tally_options {
    group_by by = BY_USER_APP;
    int64_t since = INT64_MIN, until = INT64_MAX;
    // The logs of several hosts (begin_host before each): runs are rebuilt
    // host by host, and the peak is merged across hosts by time stamp.
    bool hosts = false;
};

// What the fleet-wide peak needs of one host: for each second in which its
// count of running applications changed, how far the count rose at most and
// where it ended, relative to where it stood before that second; and the
// same for each application. Kept day by day as variable-length numbers, a
// few bytes a second.
class peak_stream {
public:
    void put(int64_t time, uint32_t app, int64_t up, int64_t net);
    struct record {
        uint32_t second; // of the day
        uint32_t app;    // name_table::none: the total
        int64_t up, net;
    };
    struct day {
        int64_t number; // days since the epoch
        std::vector<uint8_t> bytes;
        template <typename F>
        void each(F f) const;
    };
    const std::vector<day>& days() const { return days_; }
    // The record's application as the tally that merges the streams numbers
    // it (a stream taken in from another tally numbers its own).
    uint32_t app_of(uint32_t app) const { return app == UINT32_MAX || ids_.empty() ? app : ids_[app]; }
    void renumber(const std::vector<uint32_t>& ids);
    // The host's records are complete: no room is kept for more.
    void close();

private:
    std::vector<day> days_;
    std::vector<uint32_t> ids_;
};

struct tally_ops;

// Streams lines through the reconstruction (tally_ops, which keeps the runs
// open in the log by pid); memory follows the open runs, the names seen and
// the groups.
class tally {
public:
    explicit tally(const tally_options& opts);
    ~tally();
    tally(const tally&) = delete;
    tally& operator=(const tally&) = delete;

    void add_line(std::string_view line);
    // With opts.hosts: the lines that follow are the named host's. The
    // previous host's open runs become "open" up to its last time read.
    void begin_host(std::string_view name);
    // With opts.hosts, on the thread that read the hosts: the last host's
    // open runs end, and the groups' lengths are put in order, so that what
    // absorb and the report have left to do is little.
    void end_hosts();
    // With opts.hosts: takes in what another tally read of other hosts (its
    // names, groups, counts and peak records), leaving it empty. Neither may
    // be finished.
    void absorb(tally& other);
    // Every run still open becomes "open" up to the last time read; with
    // hosts, the fleet-wide peaks are merged.
    void finish();
    // After finish: the groups' numbers, bytewise by host, user, then application.
    // No more lines after.
    std::vector<uint32_t> report_order();
    const group_totals& group(uint32_t i) { return groups_[i]; }
    std::string_view name(uint32_t id) const { return id == name_table::none ? std::string_view() : names_[id]; }
    // The median length of the group's runs with a time; false when none has one.
    bool median(uint32_t group, uint64_t& out);
    group_by by() const { return opts_.by; }
    size_t group_count() const { return groups_.size(); }

    uint64_t lines = 0; // lines read, for a message that says how far it got
    uint64_t unparsed = 0, ambiguous = 0, flagged = 0;
    uint64_t peak_apps = 0;
    std::string peak_at; // the time stamp of the line that reached the peak
    // With hosts and grouped by application alone: the application's own
    // peak across hosts, and when; false when it never ran in the window.
    bool app_peak(uint32_t app, uint64_t& apps, std::string& at) const;
    bool per_app_peaks() const { return opts_.hosts && opts_.by == BY_APP; }

private:
    friend struct tally_ops;
    tally_options opts_;
    local_clock clock_;
    name_table names_;
    group_table groups_;
    std::vector<length_counts> spreads_;
    int64_t last_time_ = INT64_MIN;
    uint64_t open_apps_ = 0;
    bool finished_ = false;
    std::unique_ptr<tally_ops> ops_;
    uint32_t host_ = name_table::none;
    // With hosts: each host's peak stream, the total's and the applications'.
    std::vector<peak_stream> totals_, per_app_;
    std::vector<std::pair<uint64_t, int64_t>> app_peaks_; // by name number: (most, when)
    void merge_peaks();
    void merge_app_peaks();
};

// ---- input ------------------------------------------------------------------

// One file to read; a rotated copy must be a regular file.
struct log_file {
    std::string path;
    bool rotated_copy;
};

// The files to read for one path: with rotated, its rotated copies beside it
// ("PATH.N" or "PATH.N.gz"), oldest first, then the path itself.
std::vector<log_file> rotated_set(const std::string& path, bool rotated, std::string& error);
// Feeds every line of the file to the tally; gzip data is recognised by its
// magic number and unpacked by the system's gzip. False, with a message in
// error, when the file could not be read whole.
bool read_log(const log_file& file, tally& t, std::string& error);
// Opens a file to read (a rotated copy only when it is a regular file) and
// tells whether it holds gzip data; -1, with a message in error, when not.
int open_log(const log_file& file, bool& gzip, std::string& error);
// Unpacks gzip data from fd through the system's gzip in a child process:
// consume reads gzip's output from the descriptor it is given and returns 1
// when all went well (gzip's own end is then checked), 0 with a message in
// error, or another value, handed back as it is.
int through_gzip(int fd, const std::function<int(int)>& consume, std::string& error);

// Splits the bytes of one file into lines for the tally. A last piece without
// a line feed was torn off and counts as a line that does not parse.
class line_feeder {
public:
    // Lines longer than this are no line of tallyd's (its input lines stop at
    // 64 KiB, escaped at most four times as long); they are skipped, not held.
    static constexpr size_t max_line = 1 << 20;
    static constexpr size_t chunk = 1 << 20;
    explicit line_feeder(tally& t);
    // Read straight into the feeder: at most room() bytes at space(), then commit.
    char* space() { return buf_.data() + held_; }
    size_t room() const { return buf_.size() - held_; }
    void commit(size_t n);
    void add(const char* p, size_t n);
    // The file ends; the feeder may take the next one.
    void end();

private:
    tally& t_;
    std::vector<char> buf_;
    size_t held_ = 0;      // bytes of an unfinished line at the start of buf_
    bool skipping_ = false; // inside an over-long line
};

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

// ---- output -----------------------------------------------------------------

enum output_format { FORMAT_TABLE, FORMAT_CSV, FORMAT_JSON };

struct report_options {
    output_format format = FORMAT_TABLE;
    bool wide = false; // the table shows names whole
    bool utf8 = false; // the table goes to a terminal that shows UTF-8 (the locale's character set)
};

// Writes the report as it goes; the caller checks the stream for errors.
// After it the tally takes no more lines.
void write_report(tally& t, const report_options& opts, FILE* out);
