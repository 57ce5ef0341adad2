// tallyreport: each application's peak per interval, for the page's charts.
// The unit is the report's (--every) or chosen from the length covered:
// hours up to two days, days up to about three months (92 days), weeks up
// to two years (731 days), months beyond.
#include "chart.h"

#include <algorithm>

namespace {

constexpr int64_t hours_limit = 2 * day_seconds, days_limit = 92 * day_seconds, weeks_limit = 731 * day_seconds;

} // namespace

chart_table::chart_table(every_unit every, const run_window& window) : every_(every), window_(window)
{
    main_ = std::make_unique<interval_table>(every == EVERY_NONE ? EVERY_DAY : every, window);
    if (every == EVERY_NONE && (window.since == INT64_MIN || window.until == INT64_MAX ||
                                window.until - window.since <= hours_limit))
        hours_ = std::make_unique<interval_table>(EVERY_HOUR, window);
}

void chart_table::change(uint32_t app, int64_t t, int64_t delta)
{
    if (app >= seen_.size())
        seen_.resize(std::max<size_t>(app + 1, seen_.size() * 2));
    if (!seen_[app]) {
        seen_[app] = true;
        apps_.push_back(app);
    }
    main_->change(app, t, delta);
    if (!hours_)
        return;
    hours_->change(app, t, delta);
    // Once the changes span more than the hours' limit, so does what the
    // page covers: the hours are not needed.
    first_change_ = std::min(first_change_, t);
    last_change_ = std::max(last_change_, t);
    int64_t first = window_.since != INT64_MIN ? window_.since : first_change_;
    int64_t last = window_.until != INT64_MAX ? window_.until - 1 : last_change_;
    if (last >= first && last - first >= hours_limit)
        hours_.reset();
}

void chart_table::finish()
{
    main_->finish();
    if (hours_)
        hours_->finish();
}

every_unit chart_table::unit(int64_t first, int64_t last) const
{
    if (every_ != EVERY_NONE)
        return every_;
    int64_t length = last - first + 1;
    if (length <= hours_limit && hours_)
        return EVERY_HOUR;
    if (length <= days_limit)
        return EVERY_DAY;
    return length <= weeks_limit ? EVERY_WEEK : EVERY_MONTH;
}

interval_table& chart_table::source(every_unit unit)
{
    return unit == EVERY_HOUR && hours_ ? *hours_ : *main_;
}

std::vector<chart_bar> chart_table::bars(uint32_t app, int64_t first, int64_t last)
{
    std::vector<chart_bar> out;
    if (first > last)
        return out;
    every_unit u = unit(first, last);
    interval_table& from = source(u);
    interval_table target(u, window_);
    calendar whole(u);
    // Each target interval is whole source intervals (the same, or days):
    // its peak is the highest of theirs, first reached in the first of them.
    for (time_span s = target.slot(first); s.start <= last; s = target.next(s)) {
        time_span cal = whole.at(s.start);
        chart_bar b{s, cal.start != s.start || cal.end != s.end, 0, 0};
        for (time_span d = from.slot(s.start); d.start < s.end; d = from.next(d))
            if (const interval_cell* c = from.find(d.start, app); c && c->peak > b.peak) {
                b.peak = c->peak;
                b.peak_at = c->peak_at;
            }
        out.push_back(b);
    }
    return out;
}
