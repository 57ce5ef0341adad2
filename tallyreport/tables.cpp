// tallyreport: the name table, kept small: a log may hold millions of
// distinct names, and every one of them is a group of its own.
#include "tables.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <numeric>

namespace {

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
    return hash_mix((h ^ w) * 0x94d049bb133111ebull);
}

constexpr size_t block_size = 1 << 20;

} // namespace

const uint8_t* name_table::store(std::string_view name)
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
        blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(size));
        if (own) {
            uint8_t* p = blocks_.back().get();
            size_t k = varint_put(p, name.size());
            memcpy(p + k, name.data(), name.size());
            return p;
        }
        free_ = blocks_.back().get();
        free_left_ = size;
        last_block_ = size;
    }
    uint8_t* p = free_;
    size_t k = varint_put(p, name.size());
    memcpy(p + k, name.data(), name.size());
    free_ += k + name.size();
    free_left_ -= k + name.size();
    return p;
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
                  [this](uint32_t a, uint32_t b) { return (*this)[a] < (*this)[b]; });
        rank.resize(order.size());
        for (uint32_t i = 0; i < order.size(); ++i)
            rank[order[i]] = i;
    }
    return rank;
}
