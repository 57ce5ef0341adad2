// tallyreport: who held a store's peaks, found by reading each host's lines
// again up to the last peak, once the merge has said when the peaks were.
#include "holders.h"

#include <algorithm>

holder_replay::holder_replay(name_table& names, group_set& groups, const run_window& window,
                             const run_filter& only, std::vector<target> targets)
    : clock_(std::make_unique<local_clock>())
{
    std::stable_sort(targets.begin(), targets.end(), [](const target& a, const target& b) { return a.second < b.second; });
    for (auto& t : targets) {
        uint32_t n = static_cast<uint32_t>(targets_.size());
        targets_.push_back({t, {}, 0, false, false});
        last_ = std::max(last_, t.second);
        if (t.group == name_table::none) {
            total_.push_back(n);
            continue;
        }
        if (t.group >= by_group_.size())
            by_group_.resize(t.group + 1);
        by_group_[t.group].push_back(n);
    }
    // The runs go to no group: the groups were counted by the first reading.
    runs_ = std::make_unique<runs>(window, only, names, groups, *this, problems_);
    runs_->stop_counting();
}

holder_replay::~holder_replay() = default;

void holder_replay::begin_host(uint32_t host)
{
    host_ = host;
    runs_->set_host(host);
    open_ = 0; // seq_ goes on: the runs number lines across hosts
    next_ = 0;
    done_ = false;
    last_time_ = INT64_MIN;
    clock_->restart();
    for (auto& s : targets_) {
        s.now.reset(0);
        s.best = 0;
        s.seen = s.settled = false;
    }
}

// The targets whose second has passed without a line of this host in it
// hold what ran after the line before.
void holder_replay::settle_before(int64_t time)
{
    for (; next_ < targets_.size() && targets_[next_].t.second < time; ++next_) {
        state& s = targets_[next_];
        if (!s.seen && !s.settled)
            s.now.reset(seq_);
        s.settled = true;
    }
}

void holder_replay::add_line(std::string_view text)
{
    if (done_)
        return;
    log_line l;
    if (!parse_line(text, l))
        return;
    int64_t time = clock_->resolve(l.when);
    settle_before(time);
    if (time > last_) {
        done_ = true;
        return;
    }
    last_time_ = time;
    ++seq_;
    runs_->handle(l, time, true);
    // The host's count after each of its lines of a peak's second: the
    // highest, first reached, is the moment.
    for (size_t i = next_; i < targets_.size() && targets_[i].t.second == time; ++i) {
        state& s = targets_[i];
        if (!on_host(s))
            continue;
        int64_t level = s.t.group == name_table::none
                            ? static_cast<int64_t>(open_) - static_cast<int64_t>(runs_->held_stops())
                            : (s.t.group < running_.size() ? running_[s.t.group] : 0);
        if (!s.seen || level > s.best) {
            s.best = level;
            s.now.reset(seq_);
        }
        s.seen = true;
    }
}

void holder_replay::end_host()
{
    if (host_ == name_table::none)
        return;
    // What runs at the end of the host's lines read ran at the peaks after them.
    settle_before(INT64_MAX);
    runs_->finish(last_time_);
    for (auto& s : targets_) {
        if (on_host(s))
            s.t.out->insert(s.t.out->end(), s.now.runs.begin(), s.now.runs.end());
        s.now.reset(0);
    }
    for (uint32_t g : ran_)
        running_[g] = 0;
    ran_.clear();
    host_ = name_table::none;
}

void holder_replay::count(uint32_t group, int64_t delta)
{
    if (group == name_table::none)
        return;
    if (group >= running_.size())
        running_.resize(std::max<size_t>(group + 1, running_.size() * 2));
    if (running_[group] == 0)
        ran_.push_back(group);
    running_[group] += delta;
}

void holder_replay::ended(const run_change& r, uint64_t total_ended)
{
    if (r.app != name_table::none)
        for (uint32_t n : total_)
            targets_[n].now.ended(r, total_ended);
    if (r.group == name_table::none || r.group >= by_group_.size())
        return;
    uint64_t told = r.ended == UINT64_MAX ? UINT64_MAX : seq_;
    for (uint32_t n : by_group_[r.group])
        if (on_host(targets_[n]))
            targets_[n].now.ended(r, told);
}

void holder_replay::app_started(const run_change& a)
{
    ++open_;
    count(a.group, 1);
}

void holder_replay::app_stopped(const run_change& a)
{
    --open_;
    count(a.group, -1);
    ended(a, a.ended);
}

void holder_replay::session_started(const run_change& s)
{
    count(s.group, 1);
}

void holder_replay::session_stopped(const run_change& s)
{
    count(s.group, -1);
    ended(s, s.ended);
}

void holder_replay::session_open_at_end(const run_change& s)
{
    ended(s, s.ended);
}
