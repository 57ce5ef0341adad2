// tallyreport: the peak: how many applications ran at once, and when. For
// one log, counted line by line; for a store, each host's changes are kept
// second by second and the hosts are merged by time at the end.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runs.h"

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

struct peak_options {
    run_window window;
    bool hosts = false;   // a store: the peak is merged across hosts
    bool per_app = false; // with hosts: each application's own peak too
};

// Counts the applications running as the reconstruction tells it.
class peak_count final : public run_observer {
public:
    explicit peak_count(const peak_options& opts) : opts_(opts) {}

    void app_started(const app_change& a) override;
    void app_stopped(const app_change& a) override;

    // One log: a line inside the window was handled; held stop lines count
    // as stopped. The peak's stamp is the line's own.
    void line_done(std::string_view stamp, uint64_t held)
    {
        int64_t running = static_cast<int64_t>(open_) - static_cast<int64_t>(held);
        if (running > static_cast<int64_t>(apps_)) {
            apps_ = static_cast<uint64_t>(running);
            at_.assign(stamp);
        }
    }

    // One log: the window opens at time, after the last line before it, as
    // a line at that time would; the applications running then count.
    void window_opens(int64_t time, uint64_t held);

    // A store: the lines of a host, each between begin_line and end_line.
    void begin_host();
    void begin_line(int64_t time);
    void end_line(uint64_t held);
    // The host's lines have ended; what the reconstruction then closes does
    // not count (it stays open in the peak), until host_closed.
    void host_closing();
    void host_closed();
    // Takes in another tally's hosts; ids gives its name numbers in ours.
    void absorb(peak_count& other, const std::vector<uint32_t>& ids);
    // Merges every host's records: the fleet's peak, and each application's.
    void merge(uint32_t names);

    // The most applications open at once (0: none ran), and the stamp of
    // the line, or the second, that first reached it.
    uint64_t apps() const { return apps_; }
    const std::string& at() const { return at_; }
    // With per_app: the application's own peak across hosts, and when;
    // false when it never ran in the window.
    bool app_peak(uint32_t app, uint64_t& apps, std::string& at) const;

private:
    // One host's changes of its running applications within the current
    // second: the count before the second, its highest after any line of
    // the second, and where it ends.
    struct level {
        uint32_t app;
        int64_t before, high, end;
    };
    peak_options opts_;
    uint64_t open_ = 0; // applications running now (on this host)
    uint64_t apps_ = 0;
    std::string at_;
    bool started_ = false;
    bool recording_ = true; // not while a host's open runs are closed at its end
    int64_t second_ = 0;
    uint32_t lines_ = 0; // lines of the second handled so far
    level total_{name_table::none, 0, 0, 0};
    std::vector<level> changed_;  // the applications changed in this second
    std::vector<int64_t> running_; // per application (by name number), on this host
    std::vector<uint32_t> ran_;    // the applications whose running is not 0 or was not
    // Each host's peak stream, the total's and the applications'.
    std::vector<peak_stream> totals_, per_app_;
    std::vector<std::pair<uint64_t, int64_t>> app_peaks_; // by name number: (most, when)

    // A window with a start: what runs then is a peak at that instant.
    bool window_has_start() const
    {
        return opts_.window.since != INT64_MIN && opts_.window.since < opts_.window.until;
    }
    void app_running(uint32_t app, int64_t delta);
    void end_second();
    void merge_total();
    void merge_apps(uint32_t names);
};
