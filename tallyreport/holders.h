// tallyreport: who held a peak: the runs that were running at the instant
// it was first reached, collected only for the peaks that the report shows.
#pragma once

#include <stdint.h>

#include <vector>

#include "runs.h"

// One run running at a peak: an application run, or a session (app none).
struct holder {
    uint32_t host, user, app;
    int32_t pid;
    int64_t start;
};

// The runs running just after the line numbered moment: those that started
// on it or before and ended after it. Nothing is kept of a run while it
// runs; it is named when it ends (or at the end, still open), and only if it
// spans the moment. A higher peak moves the moment and forgets the names, so
// what is kept never exceeds the peak.
struct holder_list {
    uint64_t moment = 0; // 0: no peak yet (lines are numbered from 1)
    std::vector<holder> runs;
    void reset(uint64_t at)
    {
        moment = at;
        runs.clear();
    }
    // ended: the line after which the run no longer counted.
    void ended(const run_change& r, uint64_t ended)
    {
        if (r.seq <= moment && ended > moment)
            runs.push_back({r.host, r.user, r.app, r.pid, r.start});
    }
};
