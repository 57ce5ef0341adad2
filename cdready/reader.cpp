// cdready: the sector cache behind the directory walk's reads.
#include "reader.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

// A descriptor whose offset cannot be read (a pipe) is used as it stands, with plain lseek and
// read. Otherwise reads go through pread from pos_, which starts at the descriptor's current
// offset.
iso_reader::iso_reader(int fd) : fd_(fd)
{
    const off_t here = lseek(fd, 0, SEEK_CUR);
    direct_ = here < 0;
    pos_ = here < 0 ? 0 : here;
}

// The descriptor's own offset is not moved here: only pos_ changes, and a negative target fails
// with EINVAL, as lseek would.
off_t iso_reader::seek_set(off_t offset)
{
    if (direct_)
        return lseek(fd_, offset, SEEK_SET);
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return pos_ = offset;
}

off_t iso_reader::seek_cur(off_t delta)
{
    if (direct_)
        return lseek(fd_, delta, SEEK_CUR);
    if (pos_ + delta < 0) {
        errno = EINVAL;
        return -1;
    }
    return pos_ += delta;
}

// Least recently used replacement: a hit only bumps last_use, otherwise the slot with the smallest
// last_use is refilled, and unused slots, still at 0, go first. A failed pread with nothing read
// returns null with its errno; bytes read before a failure or the end of file are kept as a short
// block.
iso_reader::slot* iso_reader::fill(off_t block_start)
{
    slot* victim = &slots_[0];
    for (slot& s : slots_) {
        if (s.start == block_start) {
            s.last_use = ++clock_;
            return &s;
        }
        if (s.last_use < victim->last_use)
            victim = &s;
    }
    if (!victim->data) {
        victim->data.reset(new (std::nothrow) unsigned char[BLOCK]);
        if (!victim->data) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    size_t got = 0;
    while (got < BLOCK) {
        const ssize_t r = pread(fd_, victim->data.get() + got, BLOCK - got, block_start + (off_t)got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            if (got == 0)
                return nullptr;
            break;
        }
        if (r == 0)
            break;
        got += (size_t)r;
    }
    victim->start = block_start;
    victim->length = got;
    victim->last_use = ++clock_;
    return victim;
}

ssize_t iso_reader::read(void* buf, size_t count)
{
    if (direct_)
        return ::read(fd_, buf, count);
    unsigned char* out = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < count) {
        // Example: pos_ 40000 lies in the block at 32768 (40000 % 16384 = 7232), 7232 bytes in.
        const off_t block_start = pos_ - pos_ % (off_t)BLOCK;
        slot* s = fill(block_start);
        if (!s)
            return done > 0 ? (ssize_t)done : -1;
        const size_t in_block = (size_t)(pos_ - block_start);
        if (in_block >= s->length)
            break;  // end of the medium
        size_t take = s->length - in_block;
        if (take > count - done)
            take = count - done;
        memcpy(out + done, s->data.get() + in_block, take);
        done += take;
        pos_ += (off_t)take;
        // A short block is the end of what could be read, so nothing past it is asked for.
        if (s->length < BLOCK)
            break;
    }
    return (ssize_t)done;
}
