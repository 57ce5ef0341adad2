// cdready: the walk that the ISO 9660 and the UDF readers share. A reader
// says how a directory's entries are read; the walk decides what is tested,
// what is entered and what a subdirectory's result does to its parent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One entry of a directory, as its reader decoded it.
struct tree_entry {
    const char* name;  // as the driver shows it
    int hidden;        // 0 or 1: which of bits 2 and 4 a missing entry sets
    bool showable;     // false when the driver never shows it under its recorded name
    bool directory;
};

// Where a subdirectory lies: id names it on the current path (a directory
// whose id is on the path loops back), [first, end) are the blocks that it
// takes before it is walked.
struct tree_place {
    uint64_t id;
    uint64_t first;
    uint64_t end;
};

// The entries of one directory, read by the disc format's reader.
class tree_directory {
public:
    virtual ~tree_directory() = default;
    // 1 with the next entry in *e, 0 at the end of the directory, -1 when
    // it cannot be read on (the reason is written): the walk then ends with 1.
    virtual int next(tree_entry* e) = 0;
    // The subdirectory that next() gave last: 0 with its place, else the
    // result that the parent returns at once (the reason is written).
    virtual int locate(const char* relative_path, const char* name, tree_place* place) = 0;
    // Opens that subdirectory, once the walk has decided to enter it, under
    // its relative path: its reader, or null with *result what the parent
    // returns at once.
    virtual std::unique_ptr<tree_directory> open(const char* child_path, int* result) = 0;
};

// Blocks read as part of a directory, as disjoint ranges by first block.
class block_ranges {
public:
    bool overlaps(uint64_t first, uint64_t end) const;
    // Adds [first, end): false, adding nothing, when any of it is in already.
    bool claim(uint64_t first, uint64_t end);
    bool claim(uint64_t block) { return claim(block, block + 1); }

private:
    std::map<uint64_t, uint64_t> ranges_;
};

class tree_walk {
public:
    explicit tree_walk(const char* mount_root) : mount_root_(mount_root) {}
    // Walks the tree from its root directory, depth first in recorded
    // order; returns the result bits.
    int walk(tree_place root, tree_directory& root_directory, const char* relative_path);
    // Each block is read once as part of a directory: real discs never
    // share them, and on a crafted disc this bounds the walk by the medium.
    block_ranges& blocks() { return blocks_; }

private:
    int walk_level(tree_directory& dir, const char* relative_path);
    int enter(tree_directory& dir, const char* relative_path, const tree_entry& e);

    const char* mount_root_;
    std::vector<uint64_t> path_;  // ids of the directories on the current path
    block_ranges blocks_;
};
