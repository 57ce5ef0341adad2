// tallyreport: the report over time (--every): for each interval of the
// local calendar and each group, the runs that started in it, the part of
// every run that lies in it, and the most runs at once in it, by the
// window's rule applied to each interval.
#pragma once

#include <stdint.h>

#include <vector>

#include "clock.h"
#include "holders.h"
#include "runs.h"
#include "tables.h"

// One group's figures in one interval.
struct interval_cell {
    int64_t start;  // the interval's, cut at --since
    uint32_t key;   // the group (or, for a chart, the application)
    uint32_t runs;  // runs that started in it
    uint64_t seconds;
    uint32_t peak;  // 0: none ran in it
    int64_t peak_at;
};

class interval_table {
public:
    interval_table(every_unit unit, const run_window& window) : cal_(unit), window_(window) {}

    // The interval that holds t, cut to the window; start INT64_MIN before
    // it, INT64_MAX after it.
    time_span slot(int64_t t);
    // The slot after one that lies in the window; start INT64_MAX when none.
    time_span next(const time_span& s);

    // A run of key ended: it counts as a run in the slot it started in
    // (counted: it started inside the window), and the part of it that lies
    // in each slot is that slot's time.
    void add_run(uint32_t key, int64_t start, int64_t end, bool counted, bool timed);
    // key's count of runs at once changed at time t (the lines' order within
    // a second is kept): the slot's peak rises with it, and what ran when a
    // slot opened counts from its start.
    // seq: the line's number, for the runs that held each slot's peak.
    void change(uint32_t key, int64_t t, int64_t delta, uint64_t seq = 0);
    // The lines have ended (seq: the last line's number).
    void finish(uint64_t seq = 0);
    // One log: each cell's peak is named by the runs that held it (see
    // holders.h): a run of key that ended at now, told after the line told,
    // is named in each slot it ran in whose peak it held.
    void keep_holders() { holders_on_ = true; }
    void ended(const run_change& r, int64_t now, uint64_t told);
    // The runs that held the peak of key's cell in the slot starting at
    // start; null without keep_holders or without the cell.
    const std::vector<holder>* holders(int64_t start, uint32_t key) const;
    // A store: where the holders of cell n's peak go, found by a second reading.
    std::vector<holder>* holders_out(size_t n)
    {
        if (n >= holders_.size())
            holders_.resize(n + 1);
        return &holders_[n].runs;
    }
    // Takes in another table's runs and time (its keys as keys gives them);
    // a store's peaks come from the merge, through change.
    void absorb(const interval_table& other, const std::vector<uint32_t>& keys);

    size_t size() const { return cells_.size(); }
    const interval_cell& operator[](size_t i) const { return cells_[i]; }
    // The cell of key in the slot starting at start, or null.
    const interval_cell* find(int64_t start, uint32_t key) const;

private:
    struct key_state {
        uint32_t running = 0;
        uint32_t cell = name_table::none; // the cell of the slot last seen
        int64_t last = INT64_MIN;         // that slot's start
        bool pending = false;             // its changes so far came at its very start
    };
    calendar cal_;
    run_window window_;
    time_span last_slot_{0, 0}; // the slot looked up last: most lines fall in it
    paged_array<interval_cell, 12> cells_;
    hash_index index_;
    std::vector<key_state> keys_;
    bool holders_on_ = false;
    std::vector<holder_list> holders_; // by cell, with keep_holders
    uint64_t seq_ = 0;                 // the line whose change is being taken

    uint32_t cell(int64_t start, uint32_t key);
    key_state& state(uint32_t key);
    // A peak of value at time at: moment, the line after which it stood.
    void candidate(uint32_t cell, uint32_t value, int64_t at, uint64_t moment);
    void leave(uint32_t key, key_state& k, int64_t until_start);
};
