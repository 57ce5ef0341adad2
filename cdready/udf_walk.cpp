// cdready: walks a UDF directory tree straight from the disc and tests every
// recorded file against the mounted tree, as the ISO 9660 walk does.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cdready.h"
#include "reader.h"
#include "udf.h"

namespace {

// As in the ISO 9660 walk: far deeper than any real disc.
constexpr int MAX_DEPTH = 1024;

// Medium blocks already read as directory entries, records or their
// continuations: a bitmap in pages of 65,536 blocks, made as blocks are met,
// so that a disc costs what its directories take, not what its size would.
class block_set {
public:
    // false when the block was in the set already.
    bool insert(uint64_t block)
    {
        std::unique_ptr<uint64_t[]>& page = pages_[block / PAGE];
        if (!page)
            page.reset(new uint64_t[PAGE / 64]());
        uint64_t& word = page[block % PAGE / 64];
        const uint64_t bit = (uint64_t)1 << (block % 64);
        if (word & bit)
            return false;
        word |= bit;
        return true;
    }
    bool contains(uint64_t block) const
    {
        const auto it = pages_.find(block / PAGE);
        return it != pages_.end() && (it->second[block % PAGE / 64] >> (block % 64) & 1);
    }

private:
    static constexpr uint64_t PAGE = 65536;
    std::unordered_map<uint64_t, std::unique_ptr<uint64_t[]>> pages_;
};

struct udf_walk {
    udf_volume& volume;
    iso_reader& reader;
    const char* mount_root;
    std::vector<uint64_t> path;          // entry blocks of the directories on the current path
    block_set used;
    std::vector<unsigned char> fid;      // the current file identifier, shared: a level is done
    std::vector<char> name;              // with both before it descends

    // Each block of the medium is read once as part of a directory: real
    // discs never share them, and on a crafted disc this bounds the walk by
    // the medium.
    bool claim(uint64_t block) { return used.insert(block); }
    bool claimed(uint64_t block) const { return used.contains(block); }
};

enum : long { DIR_FAILED = -1, DIR_OVERLAPS = -2 };

// The bytes of one directory: its file identifiers, in order, from the data
// held in its entry or from its extents.
class directory_reader {
public:
    directory_reader(udf_walk& w, const std::vector<unsigned char>& entry, const udf_entry& e, uint16_t partition)
        : w_(w), entry_(entry), e_(e), left_(e.info_length),
          ads_(w.volume, entry.data() + e.ad_offset, e.ad_length, e.ad_kind, partition)
    {
        if (e.ad_kind == 3) {
            // Data in the entry itself (4/14.6.8): one extent, already read.
            extent_ = {0, e.ad_length, {0, partition}};
            extent_left_ = e.ad_length;
        }
    }

    // Copies up to n bytes; fewer at the end of the directory. DIR_FAILED
    // when a block or a continuation cannot be read (why() says),
    // DIR_OVERLAPS when the next block was read before as a directory's.
    long read(unsigned char* out, size_t n)
    {
        const uint32_t bs = w_.volume.block_size();
        size_t done = 0;
        while (done < n && left_ > 0) {
            if (extent_left_ == 0) {
                if (e_.ad_kind == 3)
                    break;
                if (e_.ad_kind == 2) {
                    w_.volume.set_why("extended allocation descriptors are not read by cdready");
                    return DIR_FAILED;
                }
                const int r = ads_.next(&extent_, [this](uint64_t b) { return w_.claim(b); });
                if (r == 0)
                    break;
                if (r < 0)
                    return r == UDF_CLAIMED ? DIR_OVERLAPS : DIR_FAILED;
                extent_pos_ = 0;
                extent_left_ = extent_.length;
                continue;
            }
            uint64_t take = std::min<uint64_t>({n - done, extent_left_, left_});
            if (e_.ad_kind == 3) {
                memcpy(out + done, entry_.data() + e_.ad_offset + extent_pos_, take);
            } else if (extent_.kind != 0) {
                memset(out + done, 0, take);
            } else {
                const uint64_t lbn = (uint64_t)extent_.start.block + extent_pos_ / bs;
                const uint32_t in_block = (uint32_t)(extent_pos_ % bs);
                take = std::min<uint64_t>(take, bs - in_block);
                uint64_t block;
                if (lbn > UINT32_MAX || !w_.volume.map({(uint32_t)lbn, extent_.start.partition}, &block))
                    return DIR_FAILED;
                if (block != last_block_) {
                    if (!w_.claim(block))
                        return DIR_OVERLAPS;
                    last_block_ = block;
                }
                if (w_.reader.seek_set((off_t)(block * bs + in_block)) < 0 ||
                    w_.reader.read(out + done, take) != (ssize_t)take) {
                    w_.volume.set_why("cannot read block " + std::to_string(block));
                    return DIR_FAILED;
                }
            }
            done += take;
            extent_pos_ += take;
            extent_left_ -= take;
            left_ -= take;
        }
        return (long)done;
    }

private:
    udf_walk& w_;
    const std::vector<unsigned char>& entry_;
    udf_entry e_;
    uint64_t left_;                // of the information length
    udf_allocation ads_;
    udf_extent extent_{};
    uint64_t extent_pos_ = 0;
    uint64_t extent_left_ = 0;
    uint64_t last_block_ = UINT64_MAX;
};

int walk_directory_entry(udf_walk& w, const std::vector<unsigned char>& entry, const udf_entry& e, uint16_t partition,
                         const char* relative_path, int hidden_above);

// Handles one subdirectory's identifier; returns what the parent must return
// at once, or 0 to go on.
int enter_directory(udf_walk& w, udf_lb_addr icb, const char* relative_path, const char* name, int showable,
                    int hidden)
{
    // The driver shows no entry under this name, so nothing beneath it can be found.
    if (!showable || name[0] == '\0')
        return check_visible(w.mount_root, relative_path, name, hidden, false);
    uint64_t block;
    if (!w.volume.map(icb, &block)) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Error:  cannot read directory /%s%s/: %s\n", relative_path, name, w.volume.why());
        return RC_UNKNOWN_ERROR;
    }
    if (std::find(w.path.begin(), w.path.end(), block) != w.path.end()) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Skipping directory %s%s/: it loops back to a directory above it\n", relative_path,
                    name);
        return 0;
    }
    if (w.claimed(block)) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Skipping directory %s%s/: its records overlap a directory already walked\n",
                    relative_path, name);
        return 0;
    }
    if ((int)w.path.size() >= MAX_DEPTH) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Error:  directories nested deeper than %d levels at %s%s/\n", MAX_DEPTH, relative_path,
                    name);
        return RC_UNKNOWN_ERROR;
    }
    char child[PATH_BUF];
    const int len = snprintf(child, sizeof child, "%s%s/", relative_path, name);
    if (len < 0 || (size_t)len >= sizeof child) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Error:  path too long under %s\n", relative_path);
        return RC_UNKNOWN_ERROR;
    }
    std::vector<unsigned char> entry(w.volume.block_size());
    const int tag = w.volume.read_tagged(block, icb.block, entry.data());
    udf_entry e;
    if ((tag != TAG_FE && tag != TAG_EFE) || !parse_udf_entry(entry.data(), tag, w.volume.block_size(), &e) ||
        e.file_type != 4) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Error:  cannot read the entry of directory /%s\n", child);
        return RC_UNKNOWN_ERROR;
    }
    w.claim(block);
    w.path.push_back(block);
    const int r = walk_directory_entry(w, entry, e, icb.partition, child, hidden);
    w.path.pop_back();
    return r;
}

enum class next_id { found, end, bad, failed, overlaps };

// Reads the next file identifier descriptor (4/14.4) into w.fid: 38 bytes,
// implementation use, identifier, padding to a multiple of four bytes.
next_id read_identifier(udf_walk& w, directory_reader& dir)
{
    unsigned char head[38];
    long got = dir.read(head, sizeof head);
    if (got == 0)
        return next_id::end;
    if (got == (long)sizeof head) {
        if (le16(head) != TAG_FID)
            return next_id::bad;
        const size_t body = (size_t)le16(head + 36) + head[19];
        w.fid.assign(head, head + sizeof head);
        w.fid.resize(sizeof head + body);
        got = dir.read(w.fid.data() + sizeof head, body);
        if (got == (long)body) {
            unsigned char pad[3];
            const size_t n = (4 - (sizeof head + body) % 4) % 4;
            got = n > 0 ? dir.read(pad, n) : 0;
            if (got >= 0)
                return next_id::found;  // padding cut short by the end of the data does no harm
        }
    }
    return got == DIR_OVERLAPS ? next_id::overlaps : got == DIR_FAILED ? next_id::failed : next_id::bad;
}

int walk_directory_entry(udf_walk& w, const std::vector<unsigned char>& entry, const udf_entry& e, uint16_t partition,
                         const char* relative_path, int hidden_above)
{
    directory_reader dir(w, entry, e, partition);
    int result = 0;
    for (;;) {
        switch (read_identifier(w, dir)) {
        case next_id::found:
            break;
        case next_id::end:
            return result;
        case next_id::overlaps:
            if (!cdready.quiet_flag)
                fprintf(stderr, "Skipping the rest of directory /%s: its records overlap a directory already walked\n",
                        relative_path);
            return result;
        case next_id::failed:
            if (!cdready.quiet_flag)
                fprintf(stderr, "Error:  cannot read directory /%s: %s\n", relative_path, w.volume.why());
            return RC_UNKNOWN_ERROR;
        case next_id::bad:
            if (!cdready.quiet_flag)
                fprintf(stderr, "Error:  bad file identifier in directory /%s\n", relative_path);
            return RC_UNKNOWN_ERROR;
        }
        const unsigned char* head = w.fid.data();
        if (cdready.debug_flag)
            dump_bytes("File ident", w.fid.data(), (int)w.fid.size());

        const unsigned characteristics = head[18];
        // The driver shows neither deleted entries nor the parent's.
        if (characteristics & (FID_DELETED | FID_PARENT))
            continue;
        const int l_iu = le16(head + 36);
        char* name = w.name.data();
        const int showable = convert_udf_name(head + 38 + l_iu, head[19], name, NAME_BUF) == 0;
        // Without "unhide" the driver hides a hidden directory with all in it.
        const int hidden = (characteristics & FID_HIDDEN) || hidden_above ? 1 : 0;
        if (characteristics & FID_DIRECTORY) {
            const udf_lb_addr icb{le32(head + 24), le16(head + 28)};
            const int r = enter_directory(w, icb, relative_path, name, showable, hidden);
            if (r != 0)
                return r;  // as in the ISO 9660 walk: a subdirectory's result replaces this level's
        } else {
            result |= check_visible(w.mount_root, relative_path, name, hidden, showable);
        }
    }
}

}  // namespace

int walk_udf_tree(udf_volume& volume, iso_reader& reader, const char* mount_root)
{
    udf_walk w{volume, reader, mount_root, {}, {}, {}, std::vector<char>(NAME_BUF)};
    const udf_lb_addr root = volume.root();
    uint64_t block;
    std::vector<unsigned char> entry(volume.block_size());
    udf_entry e;
    int tag;
    if (!volume.map(root, &block) || ((tag = volume.read_tagged(block, root.block, entry.data())) != TAG_FE &&
                                      tag != TAG_EFE) ||
        !parse_udf_entry(entry.data(), tag, volume.block_size(), &e)) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Error:  cannot read the entry of directory /\n");
        return RC_UNKNOWN_ERROR;
    }
    w.claim(block);
    w.path.push_back(block);
    return walk_directory_entry(w, entry, e, root.partition, "", 0);
}
