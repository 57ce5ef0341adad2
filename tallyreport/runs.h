// tallyreport: the server and application runs, rebuilt from the log's lines
// by pid as tallyd made them. A finished run goes to its group; the peak is
// told when applications start and stop.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "groups.h"
#include "line.h"
#include "problems.h"
#include "tables.h"

// An application run or a session (server run) that starts or stops, as
// the peak sees it.
struct run_change {
    uint32_t app;   // an application: its name's number; a session: none
    uint32_t user;  // the user of the session
    uint32_t group; // its group, when the grouping counts runs of its kind; else none
    int32_t pid;
    int64_t start; // when it started
    uint32_t host;
    // The lines are numbered from 1 as they are handled: the line that
    // started the run, and (when it stops) the line after which the count
    // of all applications no longer holds it: a held stop line's own, not
    // the later one that settles it. UINT64_MAX: still open at the end.
    uint64_t seq, ended;
};

// Told by the reconstruction, line by line, when applications and sessions
// start running and when they stop (or leave the count because their run
// turned out lost or in doubt). Stop lines still held back (see
// runs::held_stops) are not yet told. A session still open at the end of
// the lines is not told to stop.
class run_observer {
public:
    virtual void app_started(const run_change& a) = 0;
    virtual void app_stopped(const run_change& a) = 0;
    virtual void session_started(const run_change& s) = 0;
    virtual void session_stopped(const run_change& s) = 0;
    // A session still open when the lines end (not told to stop).
    virtual void session_open_at_end(const run_change&) {}

protected:
    ~run_observer() = default;
};

// What the lines could not say for sure; shown under the report.
struct line_problems {
    uint64_t unparsed = 0;  // lines that are no line of tallyd's, or fit no run
    uint64_t ambiguous = 0; // lines of pid 0, or of a pid that stood for two sessions at once
    uint64_t flagged = 0;   // runs that ended before they began
    problem_log* named = nullptr; // with -v: where each unparsed line, ambiguous line and lost run is named
};

struct pid_slot;
class pid_map;
class interval_table;
class run_listing;

// Which runs count: those that start inside [since, until).
struct run_window {
    int64_t since = INT64_MIN, until = INT64_MAX;
    bool contains(int64_t time) const { return time >= since && time < until; }
};

// Which runs count (--only-user, --only-app, --only-host): with names of a
// kind given, only the runs whose name of that kind is one of them, byte for
// byte as the log holds it. The runs left out are still rebuilt, so that
// their lines explain what follows, but nothing of them is counted.
struct run_filter {
    std::vector<std::string> users, apps, hosts;
    bool user(std::string_view name) const { return users.empty() || listed(users, name); }
    bool app(std::string_view name) const { return apps.empty() || listed(apps, name); }
    bool host(std::string_view name) const { return hosts.empty() || listed(hosts, name); }
    // A "stopapp" line that may end a run that counts: its text is such an
    // application's name, or one followed by tallyd's " (reason)".
    bool may_stop_app(std::string_view text) const;

private:
    static bool listed(const std::vector<std::string>& names, std::string_view name)
    {
        for (const std::string& n : names)
            if (n == name)
                return true;
        return false;
    }
};

class runs {
public:
    runs(const run_window& window, const run_filter& only, name_table& names, group_set& groups,
         run_observer& observer, line_problems& problems);
    ~runs();
    runs(const runs&) = delete;
    runs& operator=(const runs&) = delete;

    // One line of the log, read at time; line_in_window: whether its stamp
    // lies in the window, for the counts of problems.
    void handle(const log_line& l, int64_t time, bool line_in_window);
    // Every run still open ends "open" at time, the last one read; the pid
    // map is emptied for the next host's lines.
    void finish(int64_t time);
    // The host whose lines these are, for the groups' keys.
    void set_host(uint32_t host) { host_ = host; }
    // Runs go to no group: the lines are read again, only to tell the observer.
    void stop_counting() { counting_ = false; }
    // Each finished run goes to the list of --runs too.
    void set_listing(run_listing* listing) { listing_ = listing; }
    // Each finished run goes to its group's intervals too.
    void set_intervals(interval_table* every) { every_ = every; }
    // "stopapp" lines held until the pid's next line tells whether they are
    // close lines: their applications stop, one way or the other. With
    // filters, only the lines that may stop a run that counts.
    uint64_t held_stops() const { return held_; }

private:
    template <bool filtered>
    struct rules;
    template <bool filtered>
    friend struct rules;
    run_window window_;
    const run_filter& only_;
    // No filter of users or applications: every run counts, unasked.
    bool everything_;
    name_table& names_;
    group_set& groups_;
    run_observer& observer_;
    line_problems& problems_;
    uint32_t host_ = name_table::none;
    interval_table* every_ = nullptr;
    uint64_t held_ = 0;
    uint64_t seq_ = 0; // lines handled
    bool counting_ = true;
    run_listing* listing_ = nullptr;
    std::unique_ptr<pid_map> pids_;
};
