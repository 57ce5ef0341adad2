// tallyreport: the peak: how many applications ran at once, and when. For
// one log, counted line by line; for a store, each host's changes are kept
// second by second and the hosts are merged by time at the end.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chart.h"
#include "every.h"
#include "holders.h"
#include "runs.h"

// What the fleet-wide peaks need of one host: for each second in which its
// count of running applications changed, how far the count rose at most and
// where it ended, relative to where it stood before that second; and the
// same for each group. Kept day by day as variable-length numbers, a few
// bytes a second.
class peak_stream {
public:
    void put(int64_t time, uint32_t group, int64_t up, int64_t net);
    struct record {
        uint32_t second; // of the day
        uint32_t group;  // name_table::none: the total
        int64_t up, net;
    };
    struct day {
        int64_t number; // days since the epoch
        // The records: a plain buffer, as one is put for nearly every line.
        std::unique_ptr<uint8_t[]> bytes;
        uint32_t size = 0, capacity = 0;
        int32_t last = 0; // the second of the day of the last record put
        template <typename F>
        void each(F f) const;
    };
    const std::vector<day>& days() const { return days_; }
    // The record's group as the tally that merges the streams numbers it (a
    // stream taken in from another tally numbers its own).
    uint32_t group_of(uint32_t group) const
    {
        return group == UINT32_MAX || ids_.empty() ? group : ids_[group];
    }
    void renumber(const std::vector<uint32_t>& ids);
    // The host's records are complete: no room is kept for more.
    void close();

private:
    std::vector<day> days_;
    std::vector<uint32_t> ids_;
};

// Whose runs held which peaks: none, the overall peak's, or each group's too.
enum holder_scope { HOLDERS_NONE, HOLDERS_TOTAL, HOLDERS_GROUPS };

struct peak_options {
    run_window window;
    bool hosts = false; // a store: the peaks are merged across hosts
    holder_scope holders = HOLDERS_NONE;
};

// Counts the applications running as the reconstruction tells it, for the
// peak of all of them, and each group's runs, for the group's own peak
// (applications, or sessions when the grouping counts sessions).
class peak_count final : public run_observer {
public:
    peak_count(const peak_options& opts, group_set& groups) : opts_(opts), groups_(groups) {}

    void app_started(const run_change& a) override;
    void app_stopped(const run_change& a) override;
    void session_started(const run_change& s) override;
    void session_stopped(const run_change& s) override;
    void session_open_at_end(const run_change& s) override;

    // Before each line is handled: its time, and whether it lies in the window.
    void line_begins(int64_t time, bool in_window)
    {
        ++seq_;
        line_time_ = time;
        line_in_window_ = in_window;
        if (opts_.hosts)
            begin_second(time);
    }

    // One log: a line inside the window was handled; held stop lines count
    // as stopped. The peak's stamp is the line's own.
    void line_done(std::string_view stamp, uint64_t held)
    {
        int64_t running = static_cast<int64_t>(open_) - static_cast<int64_t>(held);
        if (running > static_cast<int64_t>(apps_)) {
            apps_ = static_cast<uint64_t>(running);
            at_.assign(stamp);
            if (opts_.holders != HOLDERS_NONE)
                total_holders_.reset(seq_);
            at_time_ = line_time_;
        }
    }

    // One log: the window opened at time; what runs now, before the first
    // line after that second, ran then.
    void window_opens(int64_t time, uint64_t held);

    // Each group's peak in each interval too.
    void set_intervals(interval_table* every) { every_ = every; }
    // Each application's peak in each interval too, for the page's charts.
    void set_chart(chart_table* chart) { chart_ = chart; }

    // A store: the lines of a host, each between line_begins and end_line.
    void begin_host();
    void end_line(uint64_t held);
    // The host's lines have ended; what the reconstruction then closes does
    // not count (it stays open in the peak), until host_closed.
    void host_closing();
    void host_closed();
    // Takes in another tally's hosts; groups gives its group numbers in
    // ours, names its names' numbers.
    void absorb(peak_count& other, const std::vector<uint32_t>& groups, const std::vector<uint32_t>& names);
    // Merges every host's records: the fleet's peak, and each group's.
    void merge();

    // The most applications open at once (0: none ran), and the stamp of
    // the line, or the second, that first reached it.
    uint64_t apps() const { return apps_; }
    const std::string& at() const { return at_; }
    uint64_t seq() const { return seq_; }
    // A store, after merge: the second of the peak (valid when apps() > 0).
    int64_t at_time() const { return at_time_; }
    // One log, after the lines: the runs running at the peak, and at each
    // group's (with HOLDERS_GROUPS; none for a group without a peak).
    const std::vector<holder>& holders() const { return total_holders_.runs; }
    const std::vector<holder>* group_holders(uint32_t group) const
    {
        return group < group_holders_.size() ? &group_holders_[group].runs : nullptr;
    }
    // A store: the runs that held the peaks are found again afterwards (see
    // fleet.cpp), and handed in here.
    std::vector<holder>& holders_to_fill() { return total_holders_.runs; }
    std::vector<holder_list>& group_holders_to_fill() { return group_holders_; }

private:
    // One host's changes of its running applications (or a group's runs)
    // within the current second: the count before the second, its highest
    // after any line of the second, and where it ends.
    struct level {
        uint32_t group;
        int64_t before, high, end;
    };
    peak_options opts_;
    group_set& groups_;
    interval_table* every_ = nullptr;
    chart_table* chart_ = nullptr;
    int64_t line_time_ = 0;
    bool line_in_window_ = false;
    uint64_t seq_ = 0;  // lines begun, numbered as the runs number them
    uint64_t open_ = 0; // applications running now (on this host)
    holder_list total_holders_;
    std::vector<holder_list> group_holders_; // with HOLDERS_GROUPS, by group
    void ended(const run_change& r, uint64_t total_ended);
    uint64_t apps_ = 0;
    std::string at_;
    int64_t at_time_ = 0;
    bool started_ = false;
    bool recording_ = true; // not while a host's open runs are closed at its end
    int64_t second_ = 0;
    uint32_t lines_ = 0; // lines of the second handled so far
    level total_{name_table::none, 0, 0, 0};
    // One host's counts of one kind of key (the groups' runs, or each
    // application's for the charts), followed within the second, and each
    // host's stream of them.
    struct key_levels {
        std::vector<level> changed;   // the keys changed in this second
        std::vector<int64_t> running; // per key, on this host
        std::vector<uint32_t> ran;    // the keys whose running is not 0 or was not
        std::vector<peak_stream> streams;
        void note(uint32_t key, int64_t delta, bool after_lines);
        void end_line();
        void end_second(int64_t second);
        void host_closed();
        void absorb(key_levels& other, const std::vector<uint32_t>& ids);
    };
    key_levels per_group_, per_app_;
    // Each host's peak stream of the total.
    std::vector<peak_stream> totals_;

    // A window with a start: what runs then is a peak at that instant.
    bool window_has_start() const
    {
        return opts_.window.since != INT64_MIN && opts_.window.since < opts_.window.until;
    }
    void group_running(uint32_t group, int64_t delta);
    void app_running(uint32_t app, int64_t delta);
    void begin_second(int64_t time);
    void end_second();
    void merge_total();
    void merge_groups();
    void merge_apps();
};
