// tallyreport: the peak. For one log the count of running applications is
// followed line by line; for a store each host's changes are kept second by
// second, and the hosts are merged by time once all are read.
#include "peak.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "clock.h"

// ---- counting ---------------------------------------------------------------------

void peak_count::app_started(const app_change& a)
{
    ++open_;
    app_running(a.app, 1);
}

void peak_count::app_stopped(const app_change& a)
{
    --open_;
    app_running(a.app, -1);
}

// An application's own count on this host changed (with hosts, grouped by
// application): noted for its peak across hosts.
void peak_count::app_running(uint32_t app, int64_t delta)
{
    if (!opts_.per_app || !recording_)
        return;
    if (app >= running_.size())
        running_.resize(std::max<size_t>(app + 1, running_.size() * 2));
    int64_t& now = running_[app];
    if (now == 0)
        ran_.push_back(app);
    level* l = nullptr;
    for (auto& a : changed_)
        if (a.app == app)
            l = &a;
    if (!l) {
        // Lines of this second before the first that changed it left it as it was.
        changed_.push_back({app, now, lines_ > 0 ? now : INT64_MIN, now});
        l = &changed_.back();
    }
    now += delta;
    l->end = now;
}

void peak_count::window_opens(int64_t time, uint64_t held)
{
    int64_t running = static_cast<int64_t>(open_) - static_cast<int64_t>(held);
    if (window_has_start() && running > static_cast<int64_t>(apps_)) {
        apps_ = static_cast<uint64_t>(running);
        at_ = log_stamp(time);
    }
}

// ---- a store: each host second by second --------------------------------------------

void peak_count::begin_host()
{
    totals_.emplace_back();
    if (opts_.per_app)
        per_app_.emplace_back();
}

// Within a host, lines count in the log's order, as for one log.
void peak_count::begin_line(int64_t time)
{
    if (started_ && time == second_)
        return;
    end_second();
    started_ = true;
    second_ = time;
    lines_ = 0;
    int64_t level = total_.end;
    total_ = {name_table::none, level, INT64_MIN, level};
}

void peak_count::end_line(uint64_t held)
{
    int64_t level = static_cast<int64_t>(open_) - static_cast<int64_t>(held);
    total_.end = level;
    total_.high = std::max(total_.high, level);
    for (auto& a : changed_)
        a.high = std::max(a.high, a.end);
    ++lines_;
}

void peak_count::end_second()
{
    if (!started_)
        return;
    auto& x = total_;
    if (x.high != x.before || x.end != x.before)
        totals_.back().put(second_, name_table::none, x.high - x.before, x.end - x.before);
    for (auto& a : changed_)
        if (a.high != a.before || a.end != a.before)
            per_app_.back().put(second_, a.app, a.high - a.before, a.end - a.before);
    changed_.clear();
    started_ = false;
}

void peak_count::host_closing()
{
    end_second();
    recording_ = false;
}

void peak_count::host_closed()
{
    if (!totals_.empty())
        totals_.back().close();
    if (!per_app_.empty())
        per_app_.back().close();
    // The levels go back to 0 for the next host; the table stays.
    for (uint32_t app : ran_)
        running_[app] = 0;
    ran_.clear();
    recording_ = true;
    started_ = false;
    total_ = {name_table::none, 0, 0, 0};
    open_ = 0;
}

void peak_count::absorb(peak_count& other, const std::vector<uint32_t>& ids)
{
    for (auto& s : other.totals_)
        totals_.push_back(std::move(s));
    for (auto& s : other.per_app_) {
        s.renumber(ids);
        per_app_.push_back(std::move(s));
    }
    other.totals_.clear();
    other.per_app_.clear();
}

// ---- the merge across hosts -----------------------------------------------------------

namespace {

// Every host's records, a day at a time: on_day(day, records), the records
// of that day from all hosts in order of their second (a host's own in its
// log's order).
template <typename Day>
void merge_days(const std::vector<peak_stream>& streams, Day on_day)
{
    struct part {
        int64_t number;
        const peak_stream* stream;
        const peak_stream::day* day;
    };
    std::vector<part> days;
    for (auto& s : streams)
        for (auto& d : s.days())
            days.push_back({d.number, &s, &d});
    std::stable_sort(days.begin(), days.end(), [](const part& a, const part& b) { return a.number < b.number; });
    std::vector<peak_stream::record> records, sorted;
    std::vector<uint32_t> at(day_seconds + 1);
    for (size_t i = 0; i < days.size();) {
        int64_t number = days[i].number;
        records.clear();
        for (; i < days.size() && days[i].number == number; ++i) {
            const peak_stream& s = *days[i].stream;
            days[i].day->each([&](peak_stream::record r) {
                r.app = s.app_of(r.app);
                records.push_back(r);
            });
        }
        // Counting sort by the second: stable, so each host keeps its order.
        std::fill(at.begin(), at.end(), 0);
        for (auto& r : records)
            ++at[r.second + 1];
        for (size_t k = 1; k < at.size(); ++k)
            at[k] += at[k - 1];
        sorted.resize(records.size());
        for (auto& r : records)
            sorted[at[r.second]++] = r;
        on_day(number, sorted);
    }
}

} // namespace

void peak_stream::put(int64_t time, uint32_t app, int64_t up, int64_t net)
{
    int64_t number = floor_div(time, day_seconds);
    day* d = nullptr;
    // A host's stamps mostly go forward; a clock stepped back finds its day again.
    for (size_t i = days_.size(); i-- > 0 && !d;)
        if (days_[i].number == number)
            d = &days_[i];
    if (!d) {
        days_.push_back({number, {}});
        d = &days_.back();
    }
    varint_append(d->bytes, static_cast<uint64_t>(time - number * day_seconds));
    varint_append(d->bytes, app == name_table::none ? 0 : uint64_t(app) + 1);
    varint_append(d->bytes, zigzag(up));
    varint_append(d->bytes, zigzag(net));
}

void peak_stream::renumber(const std::vector<uint32_t>& ids)
{
    if (ids_.empty()) {
        ids_ = ids;
        return;
    }
    for (auto& id : ids_)
        id = ids[id];
}

void peak_stream::close()
{
    for (auto& d : days_)
        d.bytes.shrink_to_fit();
    days_.shrink_to_fit();
}

template <typename F>
void peak_stream::day::each(F f) const
{
    const uint8_t* p = bytes.data();
    const uint8_t* end = p + bytes.size();
    while (p < end) {
        record r;
        r.second = static_cast<uint32_t>(varint_get(p));
        uint64_t a = varint_get(p);
        r.app = a == 0 ? name_table::none : static_cast<uint32_t>(a - 1);
        r.up = unzigzag(varint_get(p));
        r.net = unzigzag(varint_get(p));
        f(r);
    }
}

// Hosts write their stamps each in its own second; which of two hosts' lines
// of one second came first is not known. Within a second every host is taken
// at its highest count after one of its own lines of that second, those
// moments together: two starts on two hosts in one second count together, a
// stop on one and a start on another count as a hand-over. A host's own
// lines keep the log's order, as in a report on one log.
void peak_count::merge(uint32_t names)
{
    // The applications' peaks are merged on a second thread, beside the total's.
    std::thread per_app;
    if (opts_.per_app) {
        try {
            per_app = std::thread([this, names] { merge_apps(names); });
        } catch (const std::system_error&) {
            merge_apps(names); // no second thread: one after the other
        }
    }
    struct joiner {
        std::thread& th;
        ~joiner()
        {
            if (th.joinable())
                th.join();
        }
    } join_per_app{per_app};
    int64_t base = 0, best = 0, best_at = 0;
    bool opened = !window_has_start();
    merge_days(totals_, [&](int64_t number, const std::vector<peak_stream::record>& records) {
        for (size_t i = 0; i < records.size();) {
            uint32_t second = records[i].second;
            int64_t up = 0, net = 0;
            for (; i < records.size() && records[i].second == second; ++i) {
                up += records[i].up;
                net += records[i].net;
            }
            int64_t now = number * day_seconds + second;
            if (!opened && now >= opts_.window.since) {
                // What runs when the window opens counts from then.
                opened = true;
                if (now > opts_.window.since && base > best) {
                    best = base;
                    best_at = opts_.window.since;
                }
            }
            if (opts_.window.contains(now) && base + up > best) {
                best = base + up;
                best_at = now;
            }
            base += net;
        }
    });
    apps_ = static_cast<uint64_t>(best);
    at_ = best > 0 ? log_stamp(best_at) : std::string();
}

void peak_count::merge_apps(uint32_t names)
{
    std::vector<int64_t> app_base(names), app_up(names), app_net(names);
    std::vector<bool> seen(names);
    app_peaks_.assign(names, {0, 0});
    std::vector<uint32_t> touched;
    bool opened = !window_has_start();
    merge_days(per_app_, [&](int64_t number, const std::vector<peak_stream::record>& records) {
        for (size_t i = 0; i < records.size();) {
            uint32_t second = records[i].second;
            int64_t now = number * day_seconds + second;
            if (!opened && now >= opts_.window.since) {
                opened = true;
                for (uint32_t app = 0; now > opts_.window.since && app < names; ++app)
                    if (app_base[app] > static_cast<int64_t>(app_peaks_[app].first))
                        app_peaks_[app] = {static_cast<uint64_t>(app_base[app]), opts_.window.since};
            }
            touched.clear();
            for (; i < records.size() && records[i].second == second; ++i) {
                uint32_t app = records[i].app;
                if (!seen[app]) {
                    seen[app] = true;
                    touched.push_back(app);
                }
                app_up[app] += records[i].up;
                app_net[app] += records[i].net;
            }
            for (uint32_t app : touched) {
                int64_t high = app_base[app] + app_up[app];
                if (opts_.window.contains(now) && high > static_cast<int64_t>(app_peaks_[app].first))
                    app_peaks_[app] = {static_cast<uint64_t>(high), now};
                app_base[app] += app_net[app];
                app_up[app] = app_net[app] = 0;
                seen[app] = false;
            }
        }
    });
}

bool peak_count::app_peak(uint32_t app, uint64_t& apps, std::string& at) const
{
    if (app >= app_peaks_.size() || app_peaks_[app].first == 0)
        return false;
    apps = app_peaks_[app].first;
    at = log_stamp(app_peaks_[app].second);
    return true;
}
