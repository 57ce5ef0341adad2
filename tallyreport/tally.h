// tallyreport: one tally of a log or of a store: the lines are parsed, read
// in local time and handed to the reconstruction of runs, which fills the
// groups and tells the peak.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chart.h"
#include "clock.h"
#include "every.h"
#include "groups.h"
#include "listing.h"
#include "peak.h"
#include "problems.h"
#include "runs.h"
#include "tables.h"

struct tally_options {
    group_by by = BY_USER_APP;
    int64_t since = INT64_MIN, until = INT64_MAX;
    // The logs of several hosts (begin_host before each): runs are rebuilt
    // host by host, and the peak is merged across hosts by time stamp.
    bool hosts = false;
    // Each group's runs, time and peak in each interval of the local calendar, too.
    every_unit every = EVERY_NONE;
    // Each unparsed line, ambiguous line and lost run is named (-v).
    bool verbose = false;
    // The runs that held the overall peak are named, or each group's too.
    holder_scope holders = HOLDERS_NONE;
    // Every run is listed (--runs): sessions when the grouping counts them.
    bool list_runs = false;
    // Only these users', applications' and hosts' runs count.
    run_filter only;
    // Each application's peak in each interval, for the page's charts.
    bool chart = false;
};

// Streams lines through the reconstruction; memory follows the open runs,
// the names seen and the groups.
class tally {
public:
    explicit tally(const tally_options& opts);
    tally(const tally&) = delete;
    tally& operator=(const tally&) = delete;

    void add_line(std::string_view line);
    // A line that is not whole (note says how: cut off at the end of the
    // input, or too long to keep, of which piece is the start): unparsed.
    void add_flawed_line(std::string_view piece, const char* note);
    // The lines that follow are the named file's (for -v).
    void begin_file(std::string_view path);
    // After the report: with -v, names the problems on out.
    void write_problems(FILE* out, bool utf8);
    // With -v: how many of a kind were named (or counted past the first).
    uint64_t named(problem_kind kind) const { return named_ ? named_->total(kind) : 0; }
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
    const group_totals& group(uint32_t i) const { return groups_[i]; }
    std::string_view name(uint32_t id) const { return id == name_table::none ? std::string_view() : names_[id]; }
    // The median length of the group's runs with a time; false when none has one.
    bool median(uint32_t group, uint64_t& out) { return groups_.median(group, out); }
    group_by by() const { return opts_.by; }
    // With opts.every: the groups' figures in each interval, and the
    // intervals that the report covers (the window, or the input's first
    // to last stamp where the window is open), cut to the window; an empty
    // span when there is none.
    interval_table* intervals() { return every_.get(); }
    time_span covered_first();
    time_span covered_last();
    // With opts.chart, after finish: each application's peak per interval.
    chart_table* chart() { return chart_.get(); }
    // The first and last instants that the report covers: the window's
    // bounds where it has them, else the input's first and last stamps;
    // false when it covers none.
    bool covered(int64_t& first, int64_t& last) const;
    const tally_options& options() const { return opts_; }
    // A store, after finish: who held the peaks is found by reading the
    // hosts' lines again (holders.h). Between begin_replay and end_replay
    // the lines, hosts and files go to that reading; false when no peak
    // needs it. last_second: no line after it matters.
    bool begin_replay();
    int64_t replay_until() const;
    void end_replay();
    // The first stamp of a file read (INT64_MAX: none, or not read).
    int64_t first_stamp(const std::string& path) const;
    size_t group_count() const { return groups_.size(); }

    uint64_t lines = 0; // lines read, for a message that says how far it got, and for -v
    line_problems problems;
    // The most applications open at once (0: none ran), and the stamp of
    // the line that first reached it.
    uint64_t peak_apps() const { return peak_.apps(); }
    const std::string& peak_at() const { return peak_.at(); }
    // With opts.list_runs, after finish: the runs, in order of start.
    const std::vector<listed_run>& listed_runs();
    // After finish: the runs running at the overall peak, and at a group's
    // (null without HOLDERS_GROUPS), in no particular order.
    const std::vector<holder>& peak_holders() const { return peak_.holders(); }
    const std::vector<holder>* group_holders(uint32_t group) const { return peak_.group_holders(group); }
    int64_t peak_time() const { return peak_.at_time(); } // the same, as an instant

private:
    tally_options opts_;
    run_window window_;
    local_clock clock_;
    name_table names_;
    group_set groups_;
    peak_count peak_;
    std::unique_ptr<problem_log> named_; // with verbose
    runs runs_;
    std::unique_ptr<interval_table> every_;
    std::unique_ptr<chart_table> chart_;
    int64_t last_time_ = INT64_MIN;
    int64_t first_stamp_ = INT64_MAX, last_stamp_ = INT64_MIN; // of all lines read
    uint32_t host_ = name_table::none;
    bool finished_ = false;
    bool window_opened_; // a line after since was read
    std::unique_ptr<holder_replay> replay_;
    std::unique_ptr<run_listing> listing_; // with list_runs
    // A store: each file's first stamp, so that a second reading stops at
    // the file that holds the last peak.
    std::vector<std::pair<std::string, int64_t>> file_starts_;
    bool file_started_ = true; // the current file's first stamp is known
    void end_host();
};
