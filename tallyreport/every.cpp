// tallyreport: each group's runs, time and peak in every interval of the
// local calendar. A group's count is followed as it changes; the slots in
// which it did not change are filled in when it next does, so that the
// work follows the changes and the slots that runs span, not the groups
// times the slots.
#include "every.h"

#include <algorithm>
#include <new>

namespace {

uint64_t hash_cell(int64_t start, uint32_t key)
{
    return hash_mix((static_cast<uint64_t>(start) * 0x9e3779b97f4a7c15ull) ^ (uint64_t(key) * 0xc2b2ae3d27d4eb4full));
}

} // namespace

time_span interval_table::slot(int64_t t)
{
    if (t >= last_slot_.start && t < last_slot_.end)
        return last_slot_;
    if (t < window_.since)
        return {INT64_MIN, window_.since};
    if (t >= window_.until)
        return {INT64_MAX, INT64_MAX};
    time_span s = cal_.at(t);
    last_slot_ = {std::max(s.start, window_.since), std::min(s.end, window_.until)};
    return last_slot_;
}

time_span interval_table::next(const time_span& s)
{
    if (s.end >= window_.until || s.end == INT64_MAX)
        return {INT64_MAX, INT64_MAX};
    return slot(s.end);
}

uint32_t interval_table::cell(int64_t start, uint32_t key)
{
    if (index_.full(cells_.size()))
        index_.grow(cells_.size(), [this](uint32_t n) { return hash_cell(cells_[n].start, cells_[n].key); });
    uint64_t hash = hash_cell(start, key);
    size_t i = index_.probe(hash, [&](uint32_t n) { return cells_[n].start == start && cells_[n].key == key; });
    if (index_.used(i))
        return index_.number(i);
    if (cells_.size() >= name_table::none - 1)
        throw std::bad_alloc();
    cells_.push_back({start, key, 0, 0, 0, 0});
    uint32_t n = static_cast<uint32_t>(cells_.size() - 1);
    index_.put(i, hash, n);
    return n;
}

const std::vector<holder>* interval_table::holders(int64_t start, uint32_t key) const
{
    const interval_cell* c = find(start, key);
    if (!holders_on_ || !c)
        return nullptr;
    size_t i = index_.probe(hash_cell(start, key),
                            [&](uint32_t n) { return cells_[n].start == start && cells_[n].key == key; });
    uint32_t n = index_.number(i);
    return n < holders_.size() ? &holders_[n].runs : nullptr;
}

const interval_cell* interval_table::find(int64_t start, uint32_t key) const
{
    if (index_.empty())
        return nullptr;
    size_t i = index_.probe(hash_cell(start, key),
                            [&](uint32_t n) { return cells_[n].start == start && cells_[n].key == key; });
    return index_.used(i) ? &cells_[index_.number(i)] : nullptr;
}

interval_table::key_state& interval_table::state(uint32_t key)
{
    if (key >= keys_.size())
        keys_.resize(std::max<size_t>(key + 1, keys_.size() * 2));
    return keys_[key];
}

void interval_table::candidate(uint32_t n, uint32_t value, int64_t at, uint64_t moment)
{
    interval_cell& c = cells_[n];
    if (value > c.peak) {
        c.peak = value;
        c.peak_at = at;
        if (holders_on_) {
            if (n >= holders_.size())
                holders_.resize(std::max<size_t>(n + 1, holders_.size() * 2));
            holders_[n].reset(moment);
        }
    }
}

// A run spans the slots from the one it started in (or the window's first)
// to the one it ended in; in each, it held the peak if it ran at the peak's
// moment.
void interval_table::ended(const run_change& r, int64_t now, uint64_t told)
{
    if (now < window_.since || r.start >= window_.until)
        return;
    int64_t last = slot(now).start;
    for (time_span s = slot(std::max(r.start, window_.since)); s.start <= last && s.start != INT64_MAX; s = next(s)) {
        const interval_cell* c = find(s.start, r.group);
        if (!c || c->peak == 0)
            continue;
        size_t i = index_.probe(hash_cell(s.start, r.group),
                                [&](uint32_t n) { return cells_[n].start == s.start && cells_[n].key == r.group; });
        uint32_t n = index_.number(i);
        if (n < holders_.size())
            holders_[n].ended(r, told);
    }
}

void interval_table::add_run(uint32_t key, int64_t start, int64_t end, bool counted, bool timed)
{
    key_state& k = state(key);
    if (counted) {
        time_span s = slot(start);
        ++cells_[s.start == k.last && k.cell != name_table::none ? k.cell : cell(s.start, key)].runs;
    }
    if (!timed || end <= window_.since || start >= window_.until || end <= start)
        return;
    time_span s = slot(std::max(start, window_.since));
    if (end <= s.end) {
        // Within one slot, as most runs are.
        cells_[s.start == k.last && k.cell != name_table::none ? k.cell : cell(s.start, key)].seconds +=
            static_cast<uint64_t>(end - std::max(start, window_.since));
        return;
    }
    for (; s.start < std::min(end, window_.until); s = next(s)) {
        int64_t from = std::max(start, s.start), to = std::min(end, s.end);
        cells_[s.start == k.last && k.cell != name_table::none ? k.cell : cell(s.start, key)].seconds +=
            static_cast<uint64_t>(to - from);
    }
}

// The key moves on from its last slot to the one starting at until_start
// (INT64_MAX: past the window): the last slot's opening counts if it waited,
// and the slots between, in which its count did not change, had it all
// through from their start.
void interval_table::leave(uint32_t key, key_state& k, int64_t until_start)
{
    if (k.last != INT64_MIN && k.pending && k.running > 0)
        candidate(k.cell, k.running, k.last, seq_ - 1);
    k.pending = false;
    if (k.running == 0)
        return;
    time_span s;
    if (k.last == INT64_MIN) {
        if (window_.since == INT64_MIN)
            return;
        s = slot(window_.since);
    } else {
        s = next(slot(k.last));
    }
    for (; s.start < until_start; s = next(s))
        candidate(cell(s.start, key), k.running, s.start, seq_ - 1);
}

// What ran before a change of this line ran after the line before it.
void interval_table::change(uint32_t key, int64_t t, int64_t delta, uint64_t seq)
{
    seq_ = seq;
    key_state& k = state(key);
    time_span s = slot(t);
    if (s.start == INT64_MIN || (s.start == INT64_MAX && k.last == INT64_MAX)) {
        k.running = static_cast<uint32_t>(k.running + delta);
        return;
    }
    if (s.start < k.last) {
        // A clock stepped back: the change counts at its stamp.
        k.running = static_cast<uint32_t>(k.running + delta);
        if (delta > 0)
            candidate(cell(s.start, key), k.running, t, seq);
        return;
    }
    if (s.start > k.last) {
        leave(key, k, s.start);
        k.last = s.start;
        if (s.start == INT64_MAX) {
            k.cell = name_table::none;
            k.running = static_cast<uint32_t>(k.running + delta);
            return;
        }
        k.cell = cell(s.start, key);
        // What runs when the slot opens counts from then: as it stands after
        // the changes of its first second.
        if (t > s.start && k.running > 0)
            candidate(k.cell, k.running, s.start, seq - 1);
        k.pending = t == s.start;
    } else if (k.pending && t > s.start) {
        if (k.running > 0)
            candidate(k.cell, k.running, s.start, seq - 1);
        k.pending = false;
    }
    k.running = static_cast<uint32_t>(k.running + delta);
    if (delta > 0)
        candidate(k.cell, k.running, t, seq);
}

void interval_table::finish(uint64_t seq)
{
    for (auto& k : keys_) {
        if (k.pending && k.running > 0 && k.last != INT64_MIN && k.last != INT64_MAX)
            candidate(k.cell, k.running, k.last, seq);
        k.pending = false;
    }
}

void interval_table::absorb(const interval_table& other, const std::vector<uint32_t>& keys)
{
    for (size_t i = 0; i < other.cells_.size(); ++i) {
        const interval_cell& o = other.cells_[i];
        interval_cell& c = cells_[cell(o.start, keys[o.key])];
        c.runs += o.runs;
        c.seconds += o.seconds;
    }
}
