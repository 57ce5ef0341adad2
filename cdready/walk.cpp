// cdready: reads ISO 9660 directories straight from the disc, record by
// record, for the walk that tests every recorded file against the mounted tree.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "cdready.h"
#include "reader.h"
#include "tree_walk.h"

namespace {

bool printable(unsigned char c)
{
    return c >= 0x20 && c <= 0x7E;
}

// The sectors a directory's records occupy, [first, end). The walk reads the
// first record whatever the data length says, so every directory has one.
tree_place directory_place(uint32_t extent, uint32_t data_length)
{
    const uint64_t count = ((uint64_t)data_length + SECTOR - 1) / SECTOR;
    return {extent, extent, (uint64_t)extent + (count ? count : 1)};
}

// What the directories of one tree share.
struct iso_tree {
    iso_reader& reader;
    const joliet_charset* joliet;
    lookup_rules rules;
    int* check_names;
    int* joliet_found;
    std::vector<char> ident;          // identifier buffer, shared: a level is done with it before descending
    std::vector<char> name;           // decoded name buffer, same
    std::vector<unsigned char> area;  // system-use area of a record, same; at most 255 - 33 bytes
    std::string shown;                // what the driver shows of a record's name, same
};

// One directory being read, and where its reading stands.
class iso_directory : public tree_directory {
public:
    iso_directory(iso_tree& tree, uint32_t extent, uint32_t data_length, const char* relative_path)
        : t_(tree), relative_path_(relative_path), start_((off_t)extent * (off_t)SECTOR),  // 64 bits: extents beyond 4 GiB
          data_length_(data_length)
    {
    }

    // Reads the directory's first record: 0, or 1 when it cannot be read.
    int open_records()
    {
        if (t_.reader.seek_set(start_) < 0) {
            gated_perror("Error seeking to extent of dir %s", relative_path_);
            return 1;
        }
        return read_record(start_);
    }

    int next(tree_entry* e) override;
    int locate(const char*, const char*, tree_place* place) override
    {
        *place = directory_place(le32(rec_ + 2), le32(rec_ + 10));
        return 0;
    }
    std::unique_ptr<tree_directory> open(const char* child_path, int* result) override
    {
        auto sub = std::make_unique<iso_directory>(t_, le32(rec_ + 2), le32(rec_ + 10), child_path);
        if (sub->open_records() != 0) {
            *result = 1;
            return nullptr;
        }
        return sub;
    }

private:
    int read_record(off_t at);
    int settle_record();
    int read_identifier(int n, const unsigned char** rr_name, int* rr_len);
    int skip_to_next_record();

    bool shadowed(const std::string& shown);

    iso_tree& t_;
    const char* relative_path_;
    off_t start_;               // the directory's first byte
    uint32_t data_length_;
    off_t record_start_ = 0;    // where the record in rec_ begins
    off_t offset_ = 0;          // where the reader stands
    int extra_ = 0;             // bytes of the record not read yet
    bool handed_ = false;       // the record in rec_ was handed to the walk
    bool more_extents_ = false; // the last record said that the next one goes on with its file
    std::string last_key_;      // ... and was looked up under this key
    std::unordered_set<std::string> keys_;  // names the records so far are looked up under
    unsigned char rec_[33] = {};
};

// The kernel's tolower(): ASCII and the Latin-1 capitals.
unsigned char kernel_tolower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? (unsigned char)(c + 0x20) : c;
}

// Whether an earlier record of this directory shows alike, so that the
// driver, which looks a name up from the first record on, opens that one
// for this name; the driver never shows this record under its name then.
// The records of one file of several extents share their name.
bool iso_directory::shadowed(const std::string& shown)
{
    const lookup_rules& r = t_.rules;
    std::string key = shown;
    if (r.trailing_dots)
        while (!key.empty() && key.back() == '.')
            key.pop_back();
    if (r.ignore_case)
        for (char& c : key)
            c = (char)kernel_tolower((unsigned char)c);
    const bool continued = more_extents_ && key == last_key_;
    more_extents_ = (rec_[25] & 0x80) != 0;
    const bool seen = !continued && keys_.count(key) != 0;
    // Records the driver passes over when it looks a name up take no name from others.
    if (!(r.hide && (rec_[25] & 0x01)) && (r.showassoc || !(rec_[25] & 0x04)))
        keys_.insert(key);
    last_key_ = std::move(key);
    return seen;
}

// Reads the fixed part of the record that begins where the reader stands, at.
int iso_directory::read_record(off_t at)
{
    const ssize_t got = t_.reader.read(rec_, sizeof rec_);
    if (got != (ssize_t)sizeof rec_) {
        gated_perror("Error %d reading directory record %s", (int)got, relative_path_);
        return 1;
    }
    record_start_ = at;
    offset_ = at + (off_t)sizeof rec_;
    return 0;
}

// Settles on a record that holds an entry: 0 then, -1 at the directory's end,
// 1 on a read error.
int iso_directory::settle_record()
{
    for (;;) {
        if (record_start_ + 33 - start_ >= (off_t)data_length_)
            return -1;
        if (rec_[0] != 0)
            return 0;
        // No record crosses a sector boundary: go on at the next sector.
        const off_t next = record_start_ - record_start_ % (off_t)SECTOR + (off_t)SECTOR;
        if (next - start_ >= (off_t)data_length_)
            return -1;
        const off_t s = t_.reader.seek_set(next);
        if (s < 0) {
            gated_perror("Error %d seeking to skip a gap %s", (int)s, relative_path_);
            return 1;
        }
        if (read_record(next) != 0)
            return 1;
    }
}

// Reads the identifier of n bytes and the system-use area that follow the
// record, and finds the Rock Ridge name in the area. extra_ is what remains
// of the record after the identifier; once the area is read, nothing.
int iso_directory::read_identifier(int n, const unsigned char** rr_name, int* rr_len)
{
    char* ident = t_.ident.data();
    const ssize_t got = t_.reader.read(ident, (size_t)n);
    if (got != n) {
        perror("Error:  could not read file name");
        return 1;
    }
    ident[n] = '\0';
    t_.name[0] = '\0';
    offset_ += n;
    if (cdready.debug_flag)
        dump_bytes("Name ", (const unsigned char*)ident, n);
    if (extra_ <= 1)
        return 0;
    unsigned char* area = t_.area.data();
    if (t_.reader.read(area, (size_t)extra_) != extra_) {
        perror("Error:  could not space between directory entries");
        return 1;
    }
    offset_ += extra_;
    if (cdready.debug_flag)
        dump_bytes("Skip", area, extra_);
    // An even identifier length is followed by one pad byte.
    if (n % 2)
        find_rr_name(area, extra_, rr_name, rr_len);
    else
        find_rr_name(area + 1, extra_ - 1, rr_name, rr_len);
    extra_ = 0;
    return 0;
}

// Skips what is left of the current record and reads the next one.
int iso_directory::skip_to_next_record()
{
    if (extra_ > 0) {
        if (cdready.debug_flag)
            printf("Skipping %d pad bytes\n", extra_);
        const off_t s = t_.reader.seek_cur(extra_);
        if (s < 0) {
            gated_perror("Error %d seeking to skip a gap %s", (int)s, relative_path_);
            return 1;
        }
        offset_ += extra_;
    }
    return read_record(offset_);
}

int iso_directory::next(tree_entry* e)
{
    if (handed_) {
        handed_ = false;
        // A subdirectory's walk moved the reader.
        if ((rec_[25] & 0x02) && t_.reader.seek_set(offset_) < 0) {
            gated_perror("Error seeking back to where we were.");
            return -1;
        }
        // Both flags are 0 only for a Joliet tree without a converter: the
        // first entry handled is the last.
        if (!*t_.check_names && !*t_.joliet_found)
            return 0;
        if (skip_to_next_record() != 0)
            return -1;
    }
    for (;;) {
        const int found = settle_record();
        if (found != 0)
            return found < 0 ? 0 : -1;
        const int length = rec_[0];
        if (cdready.debug_flag)
            dump_bytes("Dir entry", rec_, length < 33 ? length : 33);

        const int n = rec_[32];
        // The driver refuses such a record, and every name after it.
        if (length < 33 + n) {
            if (!cdready.quiet_flag)
                fprintf(stderr, "Error:  bad directory record at byte %lld of directory /%s\n",
                        (long long)(record_start_ - start_), relative_path_);
            return -1;
        }
        extra_ = length - n - 33;
        if (n > 0) {
            const unsigned char* rr_name = nullptr;
            int rr_len = 0;
            if (read_identifier(n, &rr_name, &rr_len) != 0)
                return -1;
            const char* ident = t_.ident.data();
            const bool self_or_parent = n == 1 && (ident[0] == 0 || ident[0] == 1);
            if (!self_or_parent) {
                char* name = t_.name.data();
                const int shown = convert_name((const unsigned char*)ident, n, rr_name, rr_len, name, NAME_BUF,
                                               t_.joliet, &t_.shown);
                if (shown == 1) {
                    perror("Error:  could not convert file name");
                    return -1;
                }
                const bool showable = !shadowed(t_.shown) && shown == 0;
                *e = {name, rec_[25] & 0x01, showable, (rec_[25] & 0x02) != 0};
                handed_ = true;
                return 1;
            }
        }
        if (skip_to_next_record() != 0)
            return -1;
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

int walk_directory(iso_reader& reader, uint32_t extent, uint32_t data_length, const char* mount_root,
                   const char* relative_path, const joliet_charset* joliet, int* check_names, int* joliet_found,
                   const lookup_rules& rules)
{
    iso_tree tree{reader,
                  joliet,
                  rules,
                  check_names,
                  joliet_found,
                  std::vector<char>(NAME_BUF),
                  std::vector<char>(NAME_BUF),
                  std::vector<unsigned char>(256),
                  {}};
    tree_walk walk(mount_root);
    iso_directory root(tree, extent, data_length, relative_path);
    if (root.open_records() != 0)
        return 1;
    return walk.walk(directory_place(extent, data_length), root, relative_path);
}
