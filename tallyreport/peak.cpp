// tallyreport: the peak. For one log the count of running applications is
// followed line by line; for a store each host's changes are kept second by
// second, and the hosts are merged by time once all are read.
#include "peak.h"

#include <string.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "clock.h"

// ---- counting ---------------------------------------------------------------------

// A group's own count changed. One log: its peak rises at the line that
// starts one more. A store: noted, second by second, for the merge.
inline void peak_count::group_running(uint32_t group, int64_t delta)
{
    if (group == name_table::none)
        return;
    if (opts_.hosts) {
        if (recording_)
            per_group_.note(group, delta, lines_ > 0);
        return;
    }
    group_totals& g = groups_[group];
    g.running = static_cast<uint32_t>(g.running + delta);
    if (every_)
        every_->change(group, line_time_, delta, seq_);
    if (delta > 0 && line_in_window_ && g.running > g.peak) {
        g.peak = g.running;
        g.peak_at = line_time_;
        if (opts_.holders == HOLDERS_GROUPS) {
            if (group >= group_holders_.size())
                group_holders_.resize(std::max<size_t>(group + 1, group_holders_.size() * 2));
            group_holders_[group].reset(seq_);
        }
    }
}

// One log: a run that stops is named at each peak it held. A group's count
// drops where the stop is told (a held stop line's run, once it is settled);
// the count of all applications where the held line came.
void peak_count::ended(const run_change& r, uint64_t total_ended)
{
    if (opts_.hosts)
        return;
    if (r.app != name_table::none)
        total_holders_.ended(r, total_ended);
    if (opts_.holders != HOLDERS_GROUPS || r.group == name_table::none)
        return;
    uint64_t told = r.ended == UINT64_MAX ? UINT64_MAX : seq_;
    if (r.group < group_holders_.size())
        group_holders_[r.group].ended(r, told);
    if (every_)
        every_->ended(r, line_time_, told);
}

// An application's own count changed, for the charts: as a group's.
inline void peak_count::app_running(uint32_t app, int64_t delta)
{
    if (!chart_)
        return;
    if (!opts_.hosts)
        chart_->change(app, line_time_, delta);
    else if (recording_)
        per_app_.note(app, delta, lines_ > 0);
}

void peak_count::app_started(const run_change& a)
{
    ++open_;
    group_running(a.group, 1);
    app_running(a.app, 1);
}

void peak_count::app_stopped(const run_change& a)
{
    --open_;
    group_running(a.group, -1);
    if (opts_.holders != HOLDERS_NONE)
        ended(a, a.ended);
    app_running(a.app, -1);
}

void peak_count::session_started(const run_change& s)
{
    group_running(s.group, 1);
}

void peak_count::session_stopped(const run_change& s)
{
    group_running(s.group, -1);
    if (opts_.holders == HOLDERS_GROUPS)
        ended(s, s.ended);
}

void peak_count::session_open_at_end(const run_change& s)
{
    if (opts_.holders == HOLDERS_GROUPS)
        ended(s, s.ended);
}

void peak_count::key_levels::note(uint32_t key, int64_t delta, bool after_lines)
{
    if (key >= running.size())
        running.resize(std::max<size_t>(key + 1, running.size() * 2));
    int64_t& now = running[key];
    if (now == 0)
        ran.push_back(key);
    level* l = nullptr;
    for (auto& c : changed)
        if (c.group == key)
            l = &c;
    if (!l) {
        // Lines of this second before the first that changed it left it as it was.
        changed.push_back({key, now, after_lines ? now : INT64_MIN, now});
        l = &changed.back();
    }
    now += delta;
    l->end = now;
}

void peak_count::key_levels::end_line()
{
    for (auto& a : changed)
        a.high = std::max(a.high, a.end);
}

void peak_count::key_levels::end_second(int64_t second)
{
    for (auto& a : changed)
        if (a.high != a.before || a.end != a.before)
            streams.back().put(second, a.group, a.high - a.before, a.end - a.before);
    changed.clear();
}

void peak_count::key_levels::host_closed()
{
    if (!streams.empty())
        streams.back().close();
    // The levels go back to 0 for the next host; the table stays.
    for (uint32_t key : ran)
        running[key] = 0;
    ran.clear();
}

void peak_count::key_levels::absorb(key_levels& other, const std::vector<uint32_t>& ids)
{
    for (auto& s : other.streams) {
        s.renumber(ids);
        streams.push_back(std::move(s));
    }
    other.streams.clear();
}

void peak_count::window_opens(int64_t time, uint64_t held)
{
    if (!window_has_start())
        return;
    int64_t running = static_cast<int64_t>(open_) - static_cast<int64_t>(held);
    // Before this line: what ran after the one before.
    uint64_t before = seq_ - 1;
    if (running > static_cast<int64_t>(apps_)) {
        apps_ = static_cast<uint64_t>(running);
        at_ = log_stamp(time);
        if (opts_.holders != HOLDERS_NONE)
            total_holders_.reset(before);
        at_time_ = time;
    }
    for (size_t i = 0; i < groups_.size(); ++i) {
        group_totals& g = groups_[i];
        if (g.running > g.peak) {
            g.peak = g.running;
            g.peak_at = time;
            if (opts_.holders == HOLDERS_GROUPS) {
                if (i >= group_holders_.size())
                    group_holders_.resize(std::max<size_t>(i + 1, group_holders_.size() * 2));
                group_holders_[i].reset(before);
            }
        }
    }
}

// ---- a store: each host second by second --------------------------------------------

void peak_count::begin_host()
{
    totals_.emplace_back();
    per_group_.streams.emplace_back();
    if (chart_)
        per_app_.streams.emplace_back();
}

// Within a host, lines count in the log's order, as for one log.
void peak_count::begin_second(int64_t time)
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
    per_group_.end_line();
    if (chart_)
        per_app_.end_line();
    ++lines_;
}

void peak_count::end_second()
{
    if (!started_)
        return;
    auto& x = total_;
    if (x.high != x.before || x.end != x.before)
        totals_.back().put(second_, name_table::none, x.high - x.before, x.end - x.before);
    per_group_.end_second(second_);
    if (chart_)
        per_app_.end_second(second_);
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
    per_group_.host_closed();
    if (chart_)
        per_app_.host_closed();
    recording_ = true;
    started_ = false;
    total_ = {name_table::none, 0, 0, 0};
    open_ = 0;
}

void peak_count::absorb(peak_count& other, const std::vector<uint32_t>& groups, const std::vector<uint32_t>& names)
{
    for (auto& s : other.totals_)
        totals_.push_back(std::move(s));
    other.totals_.clear();
    per_group_.absorb(other.per_group_, groups);
    per_app_.absorb(other.per_app_, names);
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
                r.group = s.group_of(r.group);
                records.push_back(r);
            });
        }
        // Counting sort by the second, over the seconds the day's records
        // span: stable, so each host keeps its order.
        uint32_t lo = day_seconds, hi = 0;
        for (auto& r : records) {
            lo = std::min(lo, r.second);
            hi = std::max(hi, r.second);
        }
        std::fill(at.begin(), at.begin() + (hi - lo + 2), 0);
        for (auto& r : records)
            ++at[r.second - lo + 1];
        for (size_t k = 1; k <= hi - lo; ++k)
            at[k] += at[k - 1];
        sorted.resize(records.size());
        for (auto& r : records)
            sorted[at[r.second - lo]++] = r;
        on_day(number, sorted);
    }
}

} // namespace

void peak_stream::put(int64_t time, uint32_t group, int64_t up, int64_t net)
{
    int64_t number = floor_div(time, day_seconds);
    day* d = days_.empty() ? nullptr : &days_.back();
    if (!d || d->number != number) {
        // A host's stamps mostly go forward; a clock stepped back finds its day again.
        d = nullptr;
        for (size_t i = days_.size(); i-- > 0 && !d;)
            if (days_[i].number == number)
                d = &days_[i];
        if (!d) {
            d = &days_.emplace_back();
            d->number = number;
        }
    }
    // Room for a record of four numbers, ten bytes at most each.
    if (d->capacity - d->size < 40) {
        uint32_t capacity = std::max<uint32_t>(64, d->capacity * 2);
        auto more = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        if (d->size > 0)
            memcpy(more.get(), d->bytes.get(), d->size);
        d->bytes = std::move(more);
        d->capacity = capacity;
    }
    // The second from the record before: a byte, mostly.
    int32_t second = static_cast<int32_t>(time - number * day_seconds);
    uint8_t* p = d->bytes.get() + d->size;
    size_t n = varint_put(p, zigzag(second - d->last));
    n += varint_put(p + n, group == name_table::none ? 0 : uint64_t(group) + 1);
    n += varint_put(p + n, zigzag(up));
    n += varint_put(p + n, zigzag(net));
    d->last = second;
    d->size += static_cast<uint32_t>(n);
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
        if (d.capacity > d.size) {
            auto exact = std::make_unique_for_overwrite<uint8_t[]>(d.size);
            memcpy(exact.get(), d.bytes.get(), d.size);
            d.bytes = std::move(exact);
            d.capacity = d.size;
        }
    days_.shrink_to_fit();
}

template <typename F>
void peak_stream::day::each(F f) const
{
    const uint8_t* p = bytes.get();
    const uint8_t* end = p + size;
    int64_t second = 0;
    while (p < end) {
        record r;
        second += unzigzag(varint_get(p));
        r.second = static_cast<uint32_t>(second);
        uint64_t g = varint_get(p);
        r.group = g == 0 ? name_table::none : static_cast<uint32_t>(g - 1);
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
void peak_count::merge()
{
    // The groups' peaks are merged on a second thread, beside the total's.
    std::thread per_group;
    try {
        per_group = std::thread([this] { merge_groups(); });
    } catch (const std::system_error&) {
        merge_groups(); // no second thread: one after the other
    }
    struct joiner {
        std::thread& th;
        ~joiner()
        {
            if (th.joinable())
                th.join();
        }
    } join_per_group{per_group};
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
            if (!opened && now > opts_.window.since) {
                // What runs when the window opens counts from then, as it
                // stands after the records of its first second.
                opened = true;
                if (base > best) {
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
    at_time_ = best_at;
    if (chart_)
        merge_apps();
}

// The keys' records of every host, a second at a time: at(now) before each
// second's, then change(key, now, up, net) for each key changed in it, with
// how far its count rose at most within the second and where it ended.
template <typename At, typename Change>
void merge_keys(const std::vector<peak_stream>& streams, At at, Change change)
{
    std::vector<int64_t> up, net;
    std::vector<bool> seen;
    std::vector<uint32_t> touched;
    merge_days(streams, [&](int64_t number, const std::vector<peak_stream::record>& records) {
        for (size_t i = 0; i < records.size();) {
            uint32_t second = records[i].second;
            int64_t now = number * day_seconds + second;
            at(now);
            touched.clear();
            for (; i < records.size() && records[i].second == second; ++i) {
                uint32_t key = records[i].group;
                if (key >= seen.size()) {
                    seen.resize(key + 1);
                    up.resize(key + 1);
                    net.resize(key + 1);
                }
                if (!seen[key]) {
                    seen[key] = true;
                    touched.push_back(key);
                }
                up[key] += records[i].up;
                net[key] += records[i].net;
            }
            for (uint32_t key : touched) {
                change(key, now, up[key], net[key]);
                up[key] = net[key] = 0;
                seen[key] = false;
            }
        }
    });
}

void peak_count::merge_groups()
{
    size_t count = groups_.size();
    std::vector<int64_t> base(count);
    bool opened = !window_has_start();
    auto candidate = [this](uint32_t group, int64_t high, int64_t now) {
        group_totals& g = groups_[group];
        if (high > static_cast<int64_t>(g.peak)) {
            g.peak = static_cast<uint32_t>(high);
            g.peak_at = now;
        }
    };
    merge_keys(
        per_group_.streams,
        [&](int64_t now) {
            if (!opened && now > opts_.window.since) {
                opened = true;
                for (uint32_t group = 0; group < count; ++group)
                    candidate(group, base[group], opts_.window.since);
            }
        },
        [&](uint32_t group, int64_t now, int64_t up, int64_t net) {
            if (opts_.window.contains(now))
                candidate(group, base[group] + up, now);
            if (every_) {
                // To the second's high, then to where it ends.
                every_->change(group, now, up);
                every_->change(group, now, net - up);
            }
            base[group] += net;
        });
}

// Each application's count across the hosts, for the charts, as a group's.
void peak_count::merge_apps()
{
    merge_keys(
        per_app_.streams, [](int64_t) {},
        [&](uint32_t app, int64_t now, int64_t up, int64_t net) {
            chart_->change(app, now, up);
            chart_->change(app, now, net - up);
        });
}
