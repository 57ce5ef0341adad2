// tallyreport: the report's groups: their keys, their totals, the lengths of
// their runs for the exact median, and how the groups of two tallies merge.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "tables.h"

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

// One group of the report: 88 bytes, as most groups of a log with many
// distinct names hold one run, or runs of one length.
struct group_totals {
    group_key key;
    uint64_t runs = 0, seconds = 0, crashed = 0, killed = 0, lost = 0, open = 0;
    uint32_t first_length = 0; // the length of every run with a time, until one differs
    uint32_t spread = 0;       // then 1 + the number of its length_counts
    // Its runs running now (one log), the most at once in the window (0:
    // none ran in it), and the first instant that many ran.
    uint32_t running = 0, peak = 0;
    int64_t peak_at = 0;
    uint64_t timed() const { return runs - lost; } // runs with a time: all but lost
};

// The groups, found by key through an open-addressing index.
class group_table {
public:
    group_totals& at(group_key key) { return groups_[index(key)]; }
    // The group's number; a new group when none has the key.
    uint32_t index(group_key key);
    size_t size() const { return groups_.size(); }
    group_totals& operator[](size_t i) { return groups_[i]; }
    const group_totals& operator[](size_t i) const { return groups_[i]; }
    // No more at() after.
    void drop_index() { index_.clear(); }

private:
    paged_array<group_totals, 10> groups_;
    hash_index index_;
};

// The groups of one tally, and the lengths of their runs.
class group_set {
public:
    explicit group_set(group_by by) : by_(by) {}
    group_by by() const { return by_; }
    // Server runs are counted, per user, when the grouping has no application.
    bool per_server() const { return !(by_ & BY_APP); }
    // The group of a run of that user and application on that host.
    group_key key_of(uint32_t user, uint32_t app, uint32_t host) const
    {
        group_key key;
        if (by_ & BY_USER)
            key.user = user;
        if (by_ & BY_APP)
            key.app = app;
        if (by_ & BY_HOST)
            key.host = host;
        return key;
    }
    // The number of the group with that key, made when it is new.
    uint32_t find_or_add(group_key key) { return table_.index(key); }
    // Adds one run that started inside the window to its group: its whole
    // length for the median, and seconds, the part of it inside the window,
    // for the total. False when it ended before it began (a clock stepped
    // back): it then counts 0 seconds. A lost run has no length.
    bool add_run(uint32_t group, int64_t length, uint64_t seconds, end_kind kind);
    // A run that started before the window and ran into it: only the part
    // inside counts, as time.
    void add_time(uint32_t group, uint64_t seconds) { table_[group].seconds += seconds; }
    size_t size() const { return table_.size(); }
    const group_totals& operator[](size_t i) const { return table_[i]; }
    group_totals& operator[](size_t i) { return table_[i]; }
    // The median length of the group's runs with a time; false when none has one.
    bool median(uint32_t group, uint64_t& out);
    // Every group's lengths in order, so that what is left to do at the
    // merge and the report is little.
    void sort_lengths();
    // Takes in another tally's groups; ids gives its name numbers in ours.
    // Returns the numbers its groups have in ours.
    std::vector<uint32_t> absorb(group_set& other, const std::vector<uint32_t>& ids);
    // No more add_run after: the lookup index is dropped.
    void drop_index() { table_.drop_index(); }
    // The numbers of the groups with a run in the window, bytewise by
    // host, user, then application, given each name's place in bytewise order.
    std::vector<uint32_t> order(const std::vector<uint32_t>& rank);

private:
    group_by by_;
    group_table table_;
    std::vector<length_counts> spreads_;
    void add_length(group_totals& g, uint32_t length);
};
