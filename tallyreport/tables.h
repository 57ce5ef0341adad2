// tallyreport: compact tables for what a log may hold millions of: arrays
// grown page by page, an open-addressing index, the names, and the one
// variable-length number coding that the names and the peak records use.
#pragma once

#include <stdint.h>

#include <memory>
#include <string_view>
#include <vector>

// ---- variable-length numbers ----------------------------------------------------

// Seven bits a byte, the lowest first; every byte but the last has its high
// bit set. Returns the bytes written (at most ten).
inline size_t varint_put(uint8_t* p, uint64_t n)
{
    size_t k = 0;
    for (; n >= 0x80; n >>= 7)
        p[k++] = static_cast<uint8_t>(n | 0x80);
    p[k++] = static_cast<uint8_t>(n);
    return k;
}

inline void varint_append(std::vector<uint8_t>& out, uint64_t n)
{
    while (n >= 0x80) {
        out.push_back(static_cast<uint8_t>(n | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<uint8_t>(n));
}

// Reads one number and moves p past it.
inline uint64_t varint_get(const uint8_t*& p)
{
    uint64_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
        uint8_t b = *p++;
        n |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80))
            return n;
    }
}

// Signed numbers near 0 in few bytes: 0, -1, 1, -2 ... as 0, 1, 2, 3 ...
inline uint64_t zigzag(int64_t n)
{
    return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}

inline int64_t unzigzag(uint64_t n)
{
    return static_cast<int64_t>(n >> 1) ^ -static_cast<int64_t>(n & 1);
}

// ---- paged arrays and the index ---------------------------------------------------

// An array grown page by page: growing never copies it, so it never needs
// twice its size for a moment.
template <typename T, unsigned PageBits>
class paged_array {
public:
    size_t size() const { return size_; }
    T& operator[](size_t i) { return pages_[i >> PageBits][i & mask]; }
    const T& operator[](size_t i) const { return pages_[i >> PageBits][i & mask]; }
    T& push_back(const T& v)
    {
        if ((size_ >> PageBits) == pages_.size())
            pages_.push_back(std::make_unique<T[]>(size_t(1) << PageBits));
        T& slot = (*this)[size_++];
        slot = v;
        return slot;
    }

private:
    static constexpr size_t mask = (size_t(1) << PageBits) - 1;
    std::vector<std::unique_ptr<T[]>> pages_;
    size_t size_ = 0;
};

// Spreads the bits of a hash over the whole word.
inline uint64_t hash_mix(uint64_t h)
{
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    return h;
}

// Open addressing over items numbered 0, 1, 2 ... that are kept elsewhere.
// Beside each number lies a byte of the item's hash, so that most probes
// look at no item at all.
class hash_index {
public:
    // The slot of the item that same() accepts, or the free slot where it would go.
    template <typename Same>
    size_t probe(uint64_t hash, Same same) const
    {
        size_t mask = slots_.size() - 1;
        uint8_t tag = tag_of(hash);
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            if (tags_[i] == 0 || (tags_[i] == tag && same(slots_[i])))
                return i;
        }
    }
    bool used(size_t slot) const { return tags_[slot] != 0; }
    uint32_t number(size_t slot) const { return slots_[slot]; }
    void put(size_t slot, uint64_t hash, uint32_t number)
    {
        tags_[slot] = tag_of(hash);
        slots_[slot] = number;
    }
    // True when the index must grow before item number count goes in: it
    // stays at most three quarters full, so that probes stay short.
    bool full(size_t count) const { return (count + 1) * 4 > slots_.size() * 3; }
    // Twice the size, with items 0 to count-1 put back in order (their
    // storage is read front to back).
    template <typename HashOf>
    void grow(size_t count, HashOf hash_of)
    {
        size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
        std::vector<uint32_t>().swap(slots_);
        std::vector<uint8_t>().swap(tags_);
        slots_.resize(size);
        tags_.resize(size);
        for (uint32_t n = 0; n < count; ++n) {
            uint64_t hash = hash_of(n);
            size_t i = hash & (size - 1);
            while (tags_[i] != 0)
                i = (i + 1) & (size - 1);
            put(i, hash, n);
        }
    }
    bool empty() const { return slots_.empty(); }
    void clear()
    {
        std::vector<uint32_t>().swap(slots_);
        std::vector<uint8_t>().swap(tags_);
    }

private:
    static uint8_t tag_of(uint64_t hash) { return static_cast<uint8_t>(0x80 | hash >> 57); }
    std::vector<uint32_t> slots_;
    std::vector<uint8_t> tags_; // 0: a free slot
};

// ---- names ----------------------------------------------------------------------

// Users, application and host names, each stored once (its length, then its
// bytes, in large blocks) and used by number.
class name_table {
public:
    static constexpr uint32_t none = UINT32_MAX;
    uint32_t intern(std::string_view name);
    // The number of a name seen before, or none.
    uint32_t find(std::string_view name) const;
    std::string_view operator[](uint32_t id) const
    {
        const uint8_t* p = where_[id];
        size_t n = varint_get(p);
        return {reinterpret_cast<const char*>(p), n};
    }
    uint32_t size() const { return static_cast<uint32_t>(where_.size()); }
    // Each name's place in bytewise order. The index that intern and find use
    // is dropped: call no more of them after.
    std::vector<uint32_t> ranks();

private:
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    uint8_t* free_ = nullptr;
    size_t free_left_ = 0, last_block_ = 0;
    paged_array<const uint8_t*, 12> where_;
    hash_index index_;
    const uint8_t* store(std::string_view name);
};
