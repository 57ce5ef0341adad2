// cdready: walks an ISO 9660 directory tree straight from the disc and tests
// every recorded file against the mounted tree.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

#include "cdready.h"
#include "reader.h"

namespace {

// Far deeper than any real disc; keeps a corrupt tree from exhausting the stack.
constexpr int MAX_DEPTH = 1024;

bool printable(unsigned char c)
{
    return c >= 0x20 && c <= 0x7E;
}

// The sectors a directory's records occupy, [first, end). The walk reads the
// first record whatever the data length says, so every directory has one.
struct sector_range {
    uint64_t first;
    uint64_t end;
};

sector_range directory_sectors(uint32_t extent, uint32_t data_length)
{
    const uint64_t count = ((uint64_t)data_length + SECTOR - 1) / SECTOR;
    return {extent, (uint64_t)extent + (count ? count : 1)};
}

// Disjoint ranges of sectors already walked as directories, by first sector.
using sector_set = std::map<uint64_t, uint64_t>;

bool overlaps(const sector_set& walked, sector_range r)
{
    auto next = walked.upper_bound(r.first);
    if (next != walked.begin() && std::prev(next)->second > r.first)
        return true;
    return next != walked.end() && next->first < r.end;
}

struct walk_context {
    iso_reader& reader;
    const char* mount_root;
    iconv_t converter;
    int* check_names;
    int* joliet_found;
    std::vector<uint32_t> extents;  // extents of the directories on the current path
    sector_set walked;              // every directory sector walked so far
    std::vector<char> ident;        // identifier buffer, shared: a level is done with it before recursing
    std::vector<char> name;         // decoded name buffer, same
};

int walk_level(walk_context& ctx, uint32_t extent, uint32_t data_length, const char* relative_path);

// Handles one subdirectory entry; returns what the parent must return at once,
// or 0 to go on.
int enter_subdirectory(walk_context& ctx, const unsigned char* rec, const char* relative_path,
                       const char* name, int hidden)
{
    const uint32_t extent = le32(rec + 2);
    // The driver shows no entry for an empty name, so nothing beneath it can be found.
    if (name[0] == '\0')
        return check_visible(ctx.mount_root, relative_path, name, hidden);
    for (uint32_t e : ctx.extents) {
        if (e == extent) {
            // A directory that points back to itself or an ancestor: its files are
            // tested on the way down already, walking it again would never end.
            if (!cdready.quiet_flag)
                fprintf(stderr, "Skipping directory %s%s/: it loops back to a directory above it\n",
                        relative_path, name);
            return 0;
        }
    }
    // Real discs never share directory sectors. On a crafted disc, records
    // naming one directory, or directories whose extents overlap, would have
    // the same sectors read again for each, which grows quadratically or
    // worse; reading each directory sector once bounds the walk by the medium.
    const sector_range sectors = directory_sectors(extent, le32(rec + 10));
    if (overlaps(ctx.walked, sectors)) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Skipping directory %s%s/: its records overlap a directory already walked\n",
                    relative_path, name);
        return 0;
    }
    if ((int)ctx.extents.size() >= MAX_DEPTH) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Error:  directories nested deeper than %d levels at %s%s/\n", MAX_DEPTH,
                    relative_path, name);
        return 1;
    }
    char child[PATH_BUF];
    const int len = snprintf(child, sizeof child, "%s%s/", relative_path, name);
    if (len < 0 || (size_t)len >= sizeof child) {
        // Such a path cannot be opened on the mounted disc either; report it
        // rather than test a truncated name.
        if (!cdready.quiet_flag)
            fprintf(stderr, "Error:  path too long under %s\n", relative_path);
        return 1;
    }
    ctx.extents.push_back(extent);
    ctx.walked.emplace(sectors.first, sectors.end);
    const int r = walk_level(ctx, extent, le32(rec + 10), child);
    ctx.extents.pop_back();
    return r;
}

int walk_level(walk_context& ctx, uint32_t extent, uint32_t data_length, const char* relative_path)
{
    iso_reader& reader = ctx.reader;
    int result = 0;
    // 64 bits: extents beyond 4 GiB exist on dual-layer DVDs.
    const off_t start = (off_t)extent * (off_t)SECTOR;
    if (reader.seek_set(start) < 0) {
        gated_perror("Error seeking to extent of dir %s", relative_path);
        return 1;
    }
    off_t offset = start;
    unsigned char rec[33];
    ssize_t got = reader.read(rec, sizeof rec);
    if (got != (ssize_t)sizeof rec) {
        gated_perror("Error %d reading directory record %s", (int)got, relative_path);
        return 1;
    }
    off_t record_start = offset;
    offset += (off_t)sizeof rec;

    for (;;) {
        if (record_start + 33 - start >= (off_t)data_length)
            return result;
        const int length = rec[0];
        if (length == 0) {
            // No record crosses a sector boundary: go on at the next sector.
            const off_t next = record_start - record_start % (off_t)SECTOR + (off_t)SECTOR;
            if (next - start >= (off_t)data_length)
                return result;
            const off_t s = reader.seek_set(next);
            if (s < 0) {
                gated_perror("Error %d seeking to skip a gap %s", (int)s, relative_path);
                return 1;
            }
            got = reader.read(rec, sizeof rec);
            if (got != (ssize_t)sizeof rec) {
                gated_perror("Error %d reading directory record %s", (int)got, relative_path);
                return 1;
            }
            record_start = next;
            offset = next + (off_t)sizeof rec;
            continue;
        }
        if (cdready.debug_flag)
            dump_bytes("Dir entry", rec, length < 33 ? length : 33);

        const int n = rec[32];
        int extra = length - n - 33;
        if (n > 0) {
            char* ident = ctx.ident.data();
            char* name = ctx.name.data();
            got = reader.read(ident, (size_t)n);
            if (got != n) {
                perror("Error:  could not read file name");
                return 1;
            }
            ident[n] = '\0';
            name[0] = '\0';
            offset += n;
            if (cdready.debug_flag)
                dump_bytes("Name ", (const unsigned char*)ident, n);

            const unsigned char* rr_name = nullptr;
            int rr_len = 0;
            std::unique_ptr<unsigned char, decltype(&free)> area(nullptr, &free);
            if (extra > 1) {
                area.reset(static_cast<unsigned char*>(malloc((size_t)extra)));
                if (!area) {
                    fprintf(stderr, "Error:  could not allocate %d bytes\n", extra);
                    return 1;
                }
                got = reader.read(area.get(), (size_t)extra);
                if (got != extra) {
                    perror("Error:  could not space between directory entries");
                    return 1;
                }
                offset += extra;
                if (cdready.debug_flag)
                    dump_bytes("Skip", area.get(), extra);
                // An even identifier length is followed by one pad byte.
                if (n % 2)
                    find_rr_name(area.get(), extra, &rr_name, &rr_len);
                else
                    find_rr_name(area.get() + 1, extra - 1, &rr_name, &rr_len);
                extra = 0;
            }

            const bool self_or_parent = n == 1 && (ident[0] == 0 || ident[0] == 1);
            if (!self_or_parent) {
                if (convert_name((const unsigned char*)ident, n, rr_name, rr_len, name, NAME_BUF,
                                 ctx.converter) == 1) {
                    perror("Error:  could not convert file name");
                    return 1;
                }
                const int hidden = rec[25] & 0x01;
                if (rec[25] & 0x02) {
                    const int r = enter_subdirectory(ctx, rec, relative_path, name, hidden);
                    if (r != 0)
                        return r;  // callers rely on a subdirectory's result replacing this level's
                    if (reader.seek_set(offset) < 0) {
                        gated_perror("Error seeking back to where we were.");
                        return 1;
                    }
                } else {
                    result |= check_visible(ctx.mount_root, relative_path, name, hidden);
                }
                if (!*ctx.check_names && !*ctx.joliet_found)
                    return result;
            }
        }
        if (extra > 0) {
            if (cdready.debug_flag)
                printf("Skipping %d pad bytes\n", extra);
            const off_t s = reader.seek_cur(extra);
            if (s < 0) {
                gated_perror("Error %d seeking to skip a gap %s", (int)s, relative_path);
                return 1;
            }
            offset += extra;
        }
        got = reader.read(rec, sizeof rec);
        if (got != (ssize_t)sizeof rec) {
            gated_perror("Error %d reading directory record %s", (int)got, relative_path);
            return 1;
        }
        record_start = offset;
        offset += (off_t)sizeof rec;
    }
}

}  // namespace

void find_rr_name(const unsigned char* area, int count, const unsigned char** name, int* name_len)
{
    while (count > 5 && printable(area[0]) && printable(area[1])) {
        const int length = area[2];
        // A SUSP entry shorter than its 4-byte header, or one running past the
        // area, leaves nothing trustworthy after it: the scan ends there.
        if (length < 4 || length > count)
            return;
        if (area[0] == 'N' && area[1] == 'M') {
            if (length < 5)
                return;  // no room for the flags byte
            *name = area + 5;
            *name_len = length - 5;
            if (cdready.debug_flag)
                dump_bytes("RR name", area + 5, length - 5);
            return;
        }
        area += length;
        count -= length;
    }
}

int check_visible(const char* mount_root, const char* relative_path, const char* name, int hidden, bool showable)
{
    char path[PATH_BUF];
    const int len = snprintf(path, sizeof path, "%s/%s%s", mount_root, relative_path, name);
    if (len < 0 || (size_t)len >= sizeof path) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Error:  path too long under %s/%s\n", mount_root, relative_path);
        return 1;
    }
    // An empty name would test the directory itself, which always passes.
    const bool ok = showable && name[0] != '\0' && access(path, R_OK) == 0;
    if (cdready.debug_flag)
        printf("[%s%s|%s]\n", hidden ? "(hidden) " : "", path, ok ? "OK" : "BAD");
    if (cdready.iso_test_flag || ok)
        return 0;
    if (!cdready.quiet_flag)
        fprintf(stderr, "Could not find file %s%s\n", hidden ? "Hidden " : "", path);
    return hidden ? RC_NOHIDDEN : RC_NOJOLIET;
}

int walk_directory(iso_reader& reader, uint32_t extent, uint32_t data_length, const char* mount_root,
                   const char* relative_path, iconv_t converter, int* check_names, int* joliet_found)
{
    const sector_range root = directory_sectors(extent, data_length);
    walk_context ctx{reader, mount_root, converter, check_names, joliet_found, {extent}, {{root.first, root.end}},
                     std::vector<char>(NAME_BUF), std::vector<char>(NAME_BUF)};
    return walk_level(ctx, extent, data_length, relative_path);
}
