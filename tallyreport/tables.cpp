// tallyreport: the names and the groups, kept small: a log may hold millions
// of distinct names, and every one of them is a group of its own.
#include "tallyreport.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <numeric>

namespace {

uint64_t mix(uint64_t h)
{
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    return h;
}

// Eight bytes at a time: names are read on every line, and most are short.
uint64_t hash_bytes(std::string_view s)
{
    uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
    }
    uint64_t w = 0;
    if (i < s.size())
        memcpy(&w, s.data() + i, s.size() - i);
    return mix((h ^ w) * 0x94d049bb133111ebull);
}

// A name's length before its bytes, seven bits a byte.
size_t put_length(char* p, size_t n)
{
    size_t k = 0;
    for (; n >= 0x80; n >>= 7)
        p[k++] = static_cast<char>(n | 0x80);
    p[k++] = static_cast<char>(n);
    return k;
}

std::string_view get_name(const char* p)
{
    size_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
        auto c = static_cast<unsigned char>(*p++);
        n |= static_cast<size_t>(c & 0x7f) << shift;
        if (c < 0x80)
            break;
    }
    return {p, n};
}

constexpr size_t block_size = 1 << 20;

} // namespace

const char* name_table::store(std::string_view name)
{
    size_t need = name.size() + 10; // and its length, at most ten bytes
    if (need > free_left_) {
        // Blocks grow to block_size, so that a short log takes little. A name
        // of a quarter block or more gets a block of its own, so that the
        // rest of the current one is not wasted.
        size_t next = last_block_ == 0 ? 4096 : std::min(block_size, 2 * last_block_);
        while (next < 4 * need && next < block_size)
            next *= 2;
        bool own = need >= block_size / 4;
        size_t size = own ? need : next;
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        if (own) {
            char* p = blocks_.back().get();
            size_t k = put_length(p, name.size());
            memcpy(p + k, name.data(), name.size());
            return p;
        }
        free_ = blocks_.back().get();
        free_left_ = size;
        last_block_ = size;
    }
    char* p = free_;
    size_t k = put_length(p, name.size());
    memcpy(p + k, name.data(), name.size());
    free_ += k + name.size();
    free_left_ -= k + name.size();
    return p;
}

std::string_view name_table::operator[](uint32_t id) const
{
    return get_name(where_[id]);
}

uint32_t name_table::intern(std::string_view name)
{
    if (index_.full(where_.size()))
        index_.grow(where_.size(), [this](uint32_t n) { return hash_bytes((*this)[n]); });
    uint64_t hash = hash_bytes(name);
    size_t i = index_.probe(hash, [&](uint32_t n) { return (*this)[n] == name; });
    if (index_.used(i))
        return index_.number(i);
    if (where_.size() >= none - 1)
        throw std::bad_alloc(); // numbers run out before memory does only on a very large machine
    where_.push_back(store(name));
    index_.put(i, hash, static_cast<uint32_t>(where_.size() - 1));
    return static_cast<uint32_t>(where_.size() - 1);
}

uint32_t name_table::find(std::string_view name) const
{
    if (index_.empty())
        return none;
    size_t i = index_.probe(hash_bytes(name), [&](uint32_t n) { return (*this)[n] == name; });
    return index_.used(i) ? index_.number(i) : none;
}

std::vector<uint32_t> name_table::ranks()
{
    index_.clear();
    std::vector<uint32_t> rank;
    {
        std::vector<uint32_t> order(where_.size());
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(),
                  [this](uint32_t a, uint32_t b) { return get_name(where_[a]) < get_name(where_[b]); });
        rank.resize(order.size());
        for (uint32_t i = 0; i < order.size(); ++i)
            rank[order[i]] = i;
    }
    return rank;
}

// ---- groups -------------------------------------------------------------------

static uint64_t hash_key(group_key k)
{
    return mix((static_cast<uint64_t>(k.user) << 32 | k.app) * 0x9e3779b97f4a7c15ull);
}

group_totals& group_table::at(group_key key)
{
    if (index_.full(groups_.size()))
        index_.grow(groups_.size(), [this](uint32_t n) { return hash_key(groups_[n].key); });
    uint64_t hash = hash_key(key);
    size_t i = index_.probe(hash, [&](uint32_t n) { return groups_[n].key == key; });
    if (index_.used(i))
        return groups_[index_.number(i)];
    if (groups_.size() >= name_table::none - 1)
        throw std::bad_alloc();
    group_totals g;
    g.key = key;
    group_totals& added = groups_.push_back(g);
    index_.put(i, hash, static_cast<uint32_t>(groups_.size() - 1));
    return added;
}

// ---- run lengths --------------------------------------------------------------

void length_counts::add_many(uint32_t seconds, uint64_t runs)
{
    merge();
    // merged_ is in order; the pairs of one length follow each other.
    auto at = std::lower_bound(merged_.begin(), merged_.end(), std::pair<uint32_t, uint32_t>(seconds, 0));
    std::vector<std::pair<uint32_t, uint32_t>> more;
    for (; runs > 0; runs -= std::min<uint64_t>(runs, UINT32_MAX))
        more.emplace_back(seconds, static_cast<uint32_t>(std::min<uint64_t>(runs, UINT32_MAX)));
    merged_.insert(at, more.begin(), more.end());
}

void length_counts::merge()
{
    if (recent_.empty())
        return;
    std::sort(recent_.begin(), recent_.end());
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(merged_.size() + recent_.size());
    size_t i = 0, j = 0;
    auto put = [&out](uint32_t length, uint32_t count) {
        if (!out.empty() && out.back().first == length && out.back().second <= UINT32_MAX - count)
            out.back().second += count;
        else
            out.emplace_back(length, count);
    };
    while (i < merged_.size() || j < recent_.size()) {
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
