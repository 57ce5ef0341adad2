// cdready: walks a UDF directory tree straight from the disc and tests every
// recorded file against the mounted tree, as the ISO 9660 walk does; the
// steps that open a device's UDF tree to probe or walk it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "cdready.h"
#include "reader.h"
#include "session.h"
#include "tree_walk.h"
#include "udf.h"

namespace {

struct udf_walk {
    udf_volume& volume;
    iso_reader& reader;
    tree_walk& tree;
    std::vector<unsigned char> fid;      // the current file identifier, shared: a level is done
    std::vector<char> name;              // with both before it descends

    bool claim(uint64_t block) { return tree.blocks().claim(block); }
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
                const uint32_t in_block = (uint32_t)(extent_pos_ % bs);
                take = std::min<uint64_t>(take, bs - in_block);
                // As the driver maps an extent: its first block, then the
                // block's offset in it (on a virtual partition the blocks
                // after the first follow it on the medium).
                uint64_t block;
                if (!w_.volume.map(extent_.start, (uint32_t)(extent_pos_ / bs), &block))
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
    // Bytes of the directory read so far.
    uint64_t position() const { return e_.info_length - left_; }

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

enum class next_id { found, end, bad, damaged, failed, overlaps };

// Reads the next file identifier descriptor (4/14.4) into w.fid: 38 bytes,
// implementation use, identifier, padding to a multiple of four bytes.
next_id read_identifier(udf_walk& w, directory_reader& dir, uint64_t info_length)
{
    const uint64_t at = dir.position();
    unsigned char head[38];
    long got = dir.read(head, sizeof head);
    if (got == 0)
        return next_id::end;
    if (got == (long)sizeof head) {
        if (le16(head) != TAG_FID)
            return next_id::bad;
        // The driver refuses an identifier (and every name after it) whose
        // implementation use is not a multiple of four bytes, that is longer
        // than a block or than what is left of the directory, padding
        // included, or whose tag's CRC length is not its own length.
        const size_t length = (sizeof head + le16(head + 36) + head[19] + 3) & ~(size_t)3;
        if ((le16(head + 36) & 3) != 0 || length > w.volume.block_size() || at + length > info_length ||
            length != 16 + (size_t)le16(head + 10))
            return next_id::damaged;
        const size_t body = (size_t)le16(head + 36) + head[19];
        w.fid.assign(head, head + sizeof head);
        w.fid.resize(sizeof head + body);
        got = dir.read(w.fid.data() + sizeof head, body);
        if (got == (long)body) {
            unsigned char pad[3];
            const size_t n = length - sizeof head - body;
            got = n > 0 ? dir.read(pad, n) : 0;
            if (got == (long)n)
                return next_id::found;
        }
    }
    return got == DIR_OVERLAPS ? next_id::overlaps : got == DIR_FAILED ? next_id::failed : next_id::bad;
}

// Reads a directory's File Entry or Extended File Entry from its block.
bool read_directory_entry(udf_volume& volume, uint64_t block, uint32_t location, std::vector<unsigned char>& entry,
                          udf_entry* e)
{
    entry.resize(volume.block_size());
    const int tag = volume.read_tagged(block, location, entry.data());
    return (tag == TAG_FE || tag == TAG_EFE) && parse_udf_entry(entry.data(), tag, volume.block_size(), e);
}

// One directory being read: its entry, and the identifiers in its data.
class udf_directory : public tree_directory {
public:
    udf_directory(udf_walk& w, std::vector<unsigned char> entry, const udf_entry& e, uint16_t partition,
                  const char* relative_path, int hidden_above)
        : w_(w), entry_(std::move(entry)), dir_(w, entry_, e, partition), info_length_(e.info_length),
          relative_path_(relative_path),
          hidden_above_(hidden_above)
    {
    }

    int next(tree_entry* e) override;

    int locate(const char* relative_path, const char* name, tree_place* place) override
    {
        if (!w_.volume.map(icb_, &block_)) {
            if (!cdready.quiet_flag)
                fprintf(stderr, "Error:  cannot read directory /%s%s/: %s\n", relative_path, name, w_.volume.why());
            return RC_UNKNOWN_ERROR;
        }
        *place = {block_, block_, block_ + 1};
        return 0;
    }

    std::unique_ptr<tree_directory> open(const char* child_path, int* result) override
    {
        std::vector<unsigned char> entry;
        udf_entry e;
        if (!read_directory_entry(w_.volume, block_, icb_.block, entry, &e) || e.file_type != 4) {
            if (!cdready.quiet_flag)
                fprintf(stderr, "Error:  cannot read the entry of directory /%s\n", child_path);
            *result = RC_UNKNOWN_ERROR;
            return nullptr;
        }
        return std::make_unique<udf_directory>(w_, std::move(entry), e, icb_.partition, child_path, hidden_);
    }

private:
    udf_walk& w_;
    std::vector<unsigned char> entry_;
    directory_reader dir_;
    uint64_t info_length_;
    const char* relative_path_;
    int hidden_above_;
    // The subdirectory that next() gave last.
    udf_lb_addr icb_{};
    uint64_t block_ = 0;
    int hidden_ = 0;
};

int udf_directory::next(tree_entry* e)
{
    for (;;) {
        const uint64_t at = dir_.position();
        switch (read_identifier(w_, dir_, info_length_)) {
        case next_id::found:
            break;
        case next_id::end:
            return 0;
        case next_id::overlaps:
            if (!cdready.quiet_flag)
                fprintf(stderr, "Skipping the rest of directory /%s: its records overlap a directory already walked\n",
                        relative_path_);
            return 0;
        case next_id::failed:
            if (!cdready.quiet_flag)
                fprintf(stderr, "Error:  cannot read directory /%s: %s\n", relative_path_, w_.volume.why());
            return -1;
        case next_id::bad:
            if (!cdready.quiet_flag)
                fprintf(stderr, "Error:  bad file identifier in directory /%s\n", relative_path_);
            return -1;
        case next_id::damaged:
            if (!cdready.quiet_flag)
                fprintf(stderr, "Error:  bad file identifier at byte %llu of directory /%s\n", (unsigned long long)at,
                        relative_path_);
            return -1;
        }
        const unsigned char* head = w_.fid.data();
        if (cdready.debug_flag)
            dump_bytes("File ident", w_.fid.data(), (int)w_.fid.size());

        const unsigned characteristics = head[18];
        // The driver shows neither deleted entries nor the parent's.
        if (characteristics & (FID_DELETED | FID_PARENT))
            continue;
        const int l_iu = le16(head + 36);
        char* name = w_.name.data();
        const bool showable = convert_udf_name(head + 38 + l_iu, head[19], name, NAME_BUF) == 0;
        // Without "unhide" the driver hides a hidden directory with all in it.
        const int hidden = (characteristics & FID_HIDDEN) || hidden_above_ ? 1 : 0;
        const bool directory = characteristics & FID_DIRECTORY;
        if (directory) {
            icb_ = {le32(head + 24), le16(head + 28)};
            hidden_ = hidden;
        }
        *e = {name, hidden, showable, directory};
        return 1;
    }
}

}  // namespace

int walk_udf_tree(udf_volume& volume, iso_reader& reader, const char* mount_root)
{
    tree_walk tree(mount_root);
    udf_walk w{volume, reader, tree, {}, std::vector<char>(NAME_BUF)};
    const udf_lb_addr root = volume.root();
    uint64_t block;
    std::vector<unsigned char> entry;
    udf_entry e;
    if (!volume.map(root, &block) || !read_directory_entry(volume, block, root.block, entry, &e)) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Error:  cannot read the entry of directory /\n");
        return RC_UNKNOWN_ERROR;
    }
    udf_directory dir(w, std::move(entry), e, root.partition, "", 0);
    return tree.walk({block, block, block + 1}, dir, "");
}

namespace {

// Opens the UDF volume as the udf driver opened it for the mount at
// mount_root: the session it read, and the last block and anchor that the
// mount named; without a mount, from block 0.
int open_as_mounted(udf_volume& volume, int fd, const char* mount_root)
{
    if (!mount_root || !*mount_root)
        return volume.open(fd);
    disc_mount m = read_disc_mount(mount_root);
    if (m.fstype != "udf")
        m = disc_mount{};
    return volume.open(fd, udf_session_start(m, ask_drive(fd, 0)), m.lastblock > 0 ? (uint32_t)m.lastblock : 0,
                       m.anchor > 0 ? (uint32_t)m.anchor : 0);
}

}  // namespace

int probe_udf_volume(const char* path, const char* mount_root)
{
    fd_owner file{open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return -1;
    auto reader = std::make_unique<iso_reader>(file.fd);
    udf_volume volume(*reader);
    if (open_as_mounted(volume, file.fd, mount_root) == 0)
        return 0;
    if (!cdready.quiet_flag)
        fprintf(stderr, "Error:  cannot read the UDF tree of %s: %s\n", path, volume.why());
    return 1;
}

int check_udf_volume(const char* path, const char* mount_root)
{
    fd_owner file{open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        gated_perror("Error opening: %s", path);
        return RC_CANNOT_OPEN_DEVICE;
    }
    auto reader = std::make_unique<iso_reader>(file.fd);
    udf_volume volume(*reader);
    if (open_as_mounted(volume, file.fd, mount_root) != 0) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Error:  cannot read the UDF tree of %s: %s\n", path, volume.why());
        return RC_UNKNOWN_ERROR;
    }
    if (cdready.debug_flag)
        printf("UDF tree found, block size %u\n", volume.block_size());
    return walk_udf_tree(volume, *reader, mount_root);
}
