// tallyreport: --runs: every application run (or session), one row each,
// in order of its start, as `last` lists logins.
#pragma once

#include <stdint.h>

#include <vector>

#include "groups.h"
#include "runs.h"
#include "tables.h"

// One run as it ended: a session when app is none. A lost run has no end.
struct listed_run {
    uint32_t host, user, app;
    int32_t pid;
    int64_t start, end;
    end_kind kind;
};

// The runs of one kind (sessions, or application runs) that overlap the
// window. Every run listed is kept until the report: the list is what is
// asked for; 40 bytes a run.
class run_listing {
public:
    run_listing(bool sessions, const run_window& window) : sessions_(sessions), window_(window) {}
    void add(const listed_run& r)
    {
        if ((r.app == name_table::none) != sessions_ || !overlaps(r))
            return;
        runs_.push_back(r);
    }
    // Another tally's runs; ids gives its name numbers in ours.
    void absorb(const run_listing& other, const std::vector<uint32_t>& ids);
    // In order of start, then bytewise by host, user and application
    // (rank: each name's place), then pid.
    void sort(const std::vector<uint32_t>& rank);
    const std::vector<listed_run>& runs() const { return runs_; }

private:
    bool sessions_;
    run_window window_;
    std::vector<listed_run> runs_;
    // [start, end) meets the window; a run of no length (or lost, or one
    // whose clock went back) by its start.
    bool overlaps(const listed_run& r) const
    {
        if (r.start >= window_.until)
            return false;
        if (r.kind != END_LOST && r.end > r.start)
            return r.end > window_.since;
        return r.start >= window_.since;
    }
};
