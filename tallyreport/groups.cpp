// tallyreport: the groups and their totals: a run is added to its group when
// it ends, and the median is exact over the lengths kept.
#include "groups.h"

#include <algorithm>
#include <iterator>
#include <new>

// User and application fill the two halves of one 64-bit word, and the host, multiplied, is folded
// in by xor so that it changes the word too; the product then goes through hash_mix.
static uint64_t hash_key(group_key k)
{
    return hash_mix(((static_cast<uint64_t>(k.user) << 32 | k.app) ^ static_cast<uint64_t>(k.host) * 0xc2b2ae3d27d4eb4full) *
               0x9e3779b97f4a7c15ull);
}

uint32_t group_table::index(group_key key)
{
    // Grows before probing, so that the probe ends at either the key or a free slot; the callback
    // rehashes each group from the key it keeps.
    if (index_.full(groups_.size()))
        index_.grow(groups_.size(), [this](uint32_t n) { return hash_key(groups_[n].key); });
    uint64_t hash = hash_key(key);
    size_t i = index_.probe(hash, [&](uint32_t n) { return groups_[n].key == key; });
    if (index_.used(i))
        return index_.number(i);
    // Group numbers stay below name_table::none - 1, so none is never a group's number; running
    // past that is thrown as memory running out.
    if (groups_.size() >= name_table::none - 1)
        throw std::bad_alloc();
    group_totals g;
    g.key = key;
    groups_.push_back(g);
    uint32_t n = static_cast<uint32_t>(groups_.size() - 1);
    // Slot i from the probe is still the right one, since push_back on groups_ does not touch the
    // index.
    index_.put(i, hash, n);
    return n;
}

// ---- run lengths --------------------------------------------------------------

void length_counts::add_many(uint32_t seconds, uint64_t runs)
{
    // Merging first leaves recent_ empty and merged_ sorted; lower_bound on (seconds, 0) lands
    // before any pair of that length, so order holds.
    merge();
    // merged_ is in order; the pairs of one length follow each other.
    auto at = std::lower_bound(merged_.begin(), merged_.end(), std::pair<uint32_t, uint32_t>(seconds, 0));
    std::vector<std::pair<uint32_t, uint32_t>> more;
    // A count past UINT32_MAX is split: 5000000000 runs become (seconds, 4294967295) and (seconds,
    // 705032705).
    for (; runs > 0; runs -= std::min<uint64_t>(runs, UINT32_MAX))
        more.emplace_back(seconds, static_cast<uint32_t>(std::min<uint64_t>(runs, UINT32_MAX)));
    merged_.insert(at, more.begin(), more.end());
}

void length_counts::add_sorted(const std::vector<std::pair<uint32_t, uint32_t>>& more)
{
    merge();
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(merged_.size() + more.size());
    // Equal lengths from both sides stay separate pairs; median sums counts across pairs, so this
    // does no harm.
    std::merge(merged_.begin(), merged_.end(), more.begin(), more.end(), std::back_inserter(out));
    merged_ = std::move(out);
}

void length_counts::merge()
{
    if (recent_.empty())
        return;
    // E.g. merged_ {(5,2)} and recent_ {7,5}: recent_ sorts to {5,7}, and out becomes (5,3),
    // (7,1).
    std::sort(recent_.begin(), recent_.end());
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(merged_.size() + recent_.size());
    size_t i = 0, j = 0;
    auto put = [&out](uint32_t length, uint32_t count) {
        // Equal lengths fold into one pair unless the count would overflow; a new pair of the same
        // length is then started.
        if (!out.empty() && out.back().first == length && out.back().second <= UINT32_MAX - count)
            out.back().second += count;
        else
            out.emplace_back(length, count);
    };
    while (i < merged_.size() || j < recent_.size()) {
        // On a tie merged_ goes first, so its pair is extended by the recent ones.
        if (j == recent_.size() || (i < merged_.size() && merged_[i].first <= recent_[j]))
            put(merged_[i].first, merged_[i].second), ++i;
        else
            put(recent_[j], 1), ++j;
    }
    merged_ = std::move(out);
    recent_.clear();
}

const std::vector<std::pair<uint32_t, uint32_t>>& length_counts::sorted()
{
    merge();
    return merged_;
}

// ---- the group set --------------------------------------------------------------

bool group_set::add_run(uint32_t group, int64_t length, uint64_t seconds, end_kind kind)
{
    group_totals& g = table_[group];
    ++g.runs;
    switch (kind) {
    case END_NORMAL:
        break;
    case END_CRASHED:
        ++g.crashed;
        break;
    case END_KILLED:
        ++g.killed;
        break;
    case END_LOST:
        ++g.lost;
        // A lost run counts in runs and lost but not in timed(), so it gets no length and no
        // seconds.
        return true; // no time to add
    case END_OPEN:
        ++g.open;
        break;
    }
    // A negative length (end before start) enters the median as 0 and is reported by returning
    // false.
    bool ordered = length >= 0;
    if (!ordered)
        length = 0;
    g.seconds += seconds;
    add_length(g, length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length));
    return ordered;
}

// Most groups of a log with many names hold runs of one length: those
// keep it in place, and the rest their length_counts.
void group_set::add_length(group_totals& g, uint32_t length)
{
    if (g.spread > 0) {
        spreads_[g.spread - 1].add(length);
        return;
    }
    // runs has already been raised, so timed() == 1 means this is the group's first run with a
    // time.
    if (g.timed() == 1)
        g.first_length = length;
    if (length == g.first_length)
        return;
    // The first length that differs moves the timed() - 1 earlier runs, all of first_length, into
    // a new length_counts.
    length_counts& lc = spreads_.emplace_back();
    lc.add_many(g.first_length, g.timed() - 1);
    lc.add(length);
    g.spread = static_cast<uint32_t>(spreads_.size());
}

// The mean of the two middle lengths when their number is even, in whole
// seconds (rounded down).
bool group_set::median(uint32_t group, uint64_t& out)
{
    const group_totals& g = table_[group];
    uint64_t timed = g.timed();
    if (timed == 0)
        return false;
    if (g.spread == 0) {
        out = g.first_length;
        return true;
    }
    const auto& sorted = spreads_[g.spread - 1].sorted();
    // E.g. 4 timed runs of 3, 5, 8, 9: ranks 1 and 2 give lo 5 and hi 8, so out is 6; with 3 runs
    // both ranks are 1.
    uint64_t lo_rank = (timed - 1) / 2, hi_rank = timed / 2;
    uint64_t seen = 0, lo = 0, hi = 0;
    for (auto& [length, count] : sorted) {
        if (seen <= lo_rank && lo_rank < seen + count)
            lo = length;
        if (seen <= hi_rank && hi_rank < seen + count) {
            hi = length;
            break;
        }
        seen += count;
    }
    out = (lo + hi) / 2;
    return true;
}

void group_set::sort_lengths()
{
    for (auto& lc : spreads_)
        lc.sorted();
}

std::vector<uint32_t> group_set::absorb(group_set& other, const std::vector<uint32_t>& ids)
{
    auto map = [&ids](uint32_t n) { return n == name_table::none ? n : ids[n]; };
    std::vector<uint32_t> numbers(other.table_.size());
    for (size_t i = 0; i < other.table_.size(); ++i) {
        const group_totals& o = other.table_[i];
        // ids maps the other tally's name numbers into ours, keeping none as none, so one key can
        // merge into an existing group.
        numbers[i] = table_.index({map(o.key.user), map(o.key.app), map(o.key.host)});
        group_totals& g = table_[numbers[i]];
        uint64_t timed_before = g.timed();
        g.runs += o.runs;
        g.seconds += o.seconds;
        g.crashed += o.crashed;
        g.killed += o.killed;
        g.lost += o.lost;
        g.open += o.open;
        // Without timed runs the other group adds only its counters.
        if (o.timed() == 0)
            continue;
        // Both groups' runs of one length: still one length.
        if (g.spread == 0 && o.spread == 0 && (timed_before == 0 || g.first_length == o.first_length)) {
            g.first_length = o.first_length;
            continue;
        }
        // The lengths now differ: our earlier runs move into a new length_counts before the
        // other's are added.
        if (g.spread == 0) {
            length_counts& lc = spreads_.emplace_back();
            if (timed_before > 0)
                lc.add_many(g.first_length, timed_before);
            g.spread = static_cast<uint32_t>(spreads_.size());
        }
        length_counts& lc = spreads_[g.spread - 1];
        if (o.spread == 0)
            lc.add_many(o.first_length, o.timed());
        else
            lc.add_sorted(other.spreads_[o.spread - 1].sorted());
    }
    return numbers;
}

std::vector<uint32_t> group_set::order(const std::vector<uint32_t>& rank)
{
    // none sorts before every name, and each name sorts by its bytewise rank.
    auto place = [&rank](uint32_t id) { return id == name_table::none ? 0 : rank[id] + 1; };
    // A group is found when a run of it starts; it has a row when one of
    // its runs lies in the window.
    std::vector<uint32_t> order;
    // A group with seconds but no runs only had runs that started before the window and ran into
    // it.
    for (uint32_t i = 0; i < table_.size(); ++i)
        if (table_[i].runs > 0 || table_[i].seconds > 0)
            order.push_back(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const group_key &x = table_[a].key, &y = table_[b].key;
        uint32_t xh = place(x.host), yh = place(y.host);
        if (xh != yh)
            return xh < yh;
        uint32_t xu = place(x.user), yu = place(y.user);
        return xu != yu ? xu < yu : place(x.app) < place(y.app);
    });
    return order;
}
