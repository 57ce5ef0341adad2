// tallyreport: the page's charts: each application's peak (the most of its
// runs at once) in each interval of the local calendar, counted by the same
// interval table as --every, keyed by the application rather than by the
// report's groups.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "every.h"

// One interval of an application's chart.
struct chart_bar {
    time_span span;  // cut to the window
    bool partial;    // cut at --since or --until
    uint32_t peak;   // 0: none ran in it
    int64_t peak_at; // the first instant that many ran
};

class chart_table {
public:
    // every: the report's unit; EVERY_NONE: chosen by the length of what
    // is covered, known only at the end of the lines.
    chart_table(every_unit every, const run_window& window);

    // app's count of runs at once changed at time t (as interval_table::change).
    void change(uint32_t app, int64_t t, int64_t delta);
    // The lines have ended.
    void finish();
    // The unit of the charts over [first, last] (the first and last
    // instants covered).
    every_unit unit(int64_t first, int64_t last) const;
    // The bars of app over the intervals of [first, last], one for each
    // interval, idle ones included.
    std::vector<chart_bar> bars(uint32_t app, int64_t first, int64_t last);
    // The applications that ran in the window.
    const std::vector<uint32_t>& apps() const { return apps_; }

private:
    every_unit every_;
    run_window window_;
    // Without a unit given: hours while what the changes span stays within
    // the hours' limit, and days throughout, which add up to weeks and
    // months exactly (a week and a month start at a day's first instant).
    std::unique_ptr<interval_table> main_, hours_; // main_: the unit given, or days
    int64_t first_change_ = INT64_MAX, last_change_ = INT64_MIN;
    std::vector<uint32_t> apps_;
    std::vector<bool> seen_;
    interval_table& source(every_unit unit);
};
