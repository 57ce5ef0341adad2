// tallyreport: who held a peak: the runs that were running at the instant
// it was first reached, collected only for the peaks that the report shows.
#pragma once

#include <stdint.h>

#include <memory>
#include <string_view>
#include <vector>

#include "clock.h"
#include "groups.h"
#include "runs.h"
#include "tables.h"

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

// A store's peaks are merged across hosts once every host is read, so who
// held them is only known then: each host's lines are read again, up to the
// last of the peaks, and the runs that held each peak named as for one log.
// A peak at second T holds, of each host, the runs running after the host's
// line of T at which its count was highest (the first such), or, when the
// host wrote no line in T, those running as T began: the merge's rule.
class holder_replay final : public run_observer {
public:
    // A peak to name: of a group's runs (applications, or sessions when the
    // grouping counts sessions), or of all applications (group none), on
    // one host (host) or on every host (none), at second.
    struct target {
        uint32_t group, host;
        int64_t second;
        std::vector<holder>* out; // where its holders go, from every host
    };
    holder_replay(name_table& names, group_set& groups, const run_window& window, const run_filter& only,
                  std::vector<target> targets);
    ~holder_replay();
    // The last second a peak was reached: no host's lines after it matter.
    int64_t last_second() const { return last_; }
    void begin_host(uint32_t host);
    void add_line(std::string_view text);
    void end_host();

    void app_started(const run_change& a) override;
    void app_stopped(const run_change& a) override;
    void session_started(const run_change& s) override;
    void session_stopped(const run_change& s) override;
    void session_open_at_end(const run_change& s) override;

private:
    struct state {
        target t;
        holder_list now; // on the host being read
        int64_t best = 0;
        bool seen = false;    // the host wrote a line in the second
        bool settled = false; // its moment on this host is known
    };
    std::vector<state> targets_;                 // by second
    std::vector<std::vector<uint32_t>> by_group_; // the targets of each group
    std::vector<uint32_t> total_;                // the targets of all applications
    std::vector<int64_t> running_;               // by group, on this host
    std::vector<uint32_t> ran_;
    int64_t last_ = INT64_MIN;
    uint32_t host_ = name_table::none;
    uint64_t seq_ = 0, open_ = 0;
    size_t next_ = 0;      // the first target whose second has not passed
    bool done_ = false;    // the host's lines are past the last target
    int64_t last_time_ = INT64_MIN;
    std::unique_ptr<local_clock> clock_;
    line_problems problems_;
    std::unique_ptr<runs> runs_;
    bool on_host(const state& s) const { return s.t.host == name_table::none || s.t.host == host_; }
    void settle_before(int64_t time);
    void ended(const run_change& r, uint64_t total_ended);
    void count(uint32_t group, int64_t delta);
};
