// tallyreport: the list of runs of --runs, merged across a store's two
// readers and put in order for the report.
#include "listing.h"

#include <algorithm>

void run_listing::absorb(const run_listing& other, const std::vector<uint32_t>& ids)
{
    // none is no index into ids and passes through as it is; every other id is looked up, so ids
    // must cover each name number the other listing uses.
    auto map = [&ids](uint32_t id) { return id == name_table::none ? id : ids[id]; };
    runs_.reserve(runs_.size() + other.runs_.size());
    for (listed_run r : other.runs_) {
        r.host = map(r.host);
        r.user = map(r.user);
        r.app = map(r.app);
        runs_.push_back(r);
    }
}

void run_listing::sort(const std::vector<uint32_t>& rank)
{
    // none sorts before every name: it places 0 and a name its rank plus 1, so a name of rank 0
    // places 1; comparing places rather than ids gives the same order whichever tally the ids came
    // from.
    auto place = [&rank](uint32_t id) { return id == name_table::none ? 0 : uint64_t(rank[id]) + 1; };
    std::sort(runs_.begin(), runs_.end(), [&](const listed_run& a, const listed_run& b) {
        if (a.start != b.start)
            return a.start < b.start;
        if (a.host != b.host)
            return place(a.host) < place(b.host);
        if (a.user != b.user)
            return place(a.user) < place(b.user);
        if (a.app != b.app)
            return place(a.app) < place(b.app);
        if (a.pid != b.pid)
            return a.pid < b.pid;
        return a.end < b.end;
    });
}
