// cdready: the walk that the ISO 9660 and the UDF readers share, and the
// visibility test of each file against the mounted tree.
#include "tree_walk.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <unistd.h>

#include "cdready.h"

namespace {

// Far deeper than any real disc; keeps a corrupt tree from exhausting the stack.
constexpr int MAX_DEPTH = 1024;

}  // namespace

bool block_ranges::overlaps(uint64_t first, uint64_t end) const
{
    auto next = ranges_.upper_bound(first);
    if (next != ranges_.begin() && std::prev(next)->second > first)
        return true;
    return next != ranges_.end() && next->first < end;
}

bool block_ranges::claim(uint64_t first, uint64_t end)
{
    if (overlaps(first, end))
        return false;
    // Joined with the ranges it touches, so that blocks claimed one by one
    // in order stay one range.
    auto next = ranges_.lower_bound(end);
    if (next != ranges_.end() && next->first == end) {
        end = next->second;
        next = ranges_.erase(next);
    }
    if (next != ranges_.begin() && std::prev(next)->second == first) {
        std::prev(next)->second = end;
        return true;
    }
    ranges_.emplace_hint(next, first, end);
    return true;
}

int tree_walk::walk(tree_place root, tree_directory& root_directory, const char* relative_path)
{
    blocks_.claim(root.first, root.end);
    path_.push_back(root.id);
    const int r = walk_level(root_directory, relative_path);
    path_.pop_back();
    return r;
}

int tree_walk::walk_level(tree_directory& dir, const char* relative_path)
{
    int result = 0;
    tree_entry e;
    for (;;) {
        const int got = dir.next(&e);
        if (got == 0)
            return result;
        if (got < 0)
            return RC_UNKNOWN_ERROR;
        if (e.directory) {
            // Directories themselves are never tested. A subdirectory's
            // nonzero result replaces this level's, and the rest of this
            // directory is not read: callers rely on that.
            const int r = enter(dir, relative_path, e);
            if (r != 0)
                return r;
        } else {
            result |= check_visible(mount_root_, relative_path, e.name, e.hidden, e.showable);
        }
    }
}

int tree_walk::enter(tree_directory& dir, const char* relative_path, const tree_entry& e)
{
    // The driver shows no entry under this name, so nothing beneath it can be found.
    if (!e.showable || e.name[0] == '\0')
        return check_visible(mount_root_, relative_path, e.name, e.hidden, false);
    tree_place place;
    const int located = dir.locate(relative_path, e.name, &place);
    if (located != 0)
        return located;
    if (std::find(path_.begin(), path_.end(), place.id) != path_.end()) {
        // A directory that points back to itself or an ancestor: its files are
        // tested on the way down already, walking it again would never end.
        if (!cdready.quiet_flag)
            fprintf(stderr, "Skipping directory %s%s/: it loops back to a directory above it\n", relative_path,
                    e.name);
        return 0;
    }
    // Records naming one directory, or directories whose blocks overlap,
    // would have the same blocks read again for each, which grows
    // quadratically or worse.
    if (blocks_.overlaps(place.first, place.end)) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Skipping directory %s%s/: its records overlap a directory already walked\n",
                    relative_path, e.name);
        return 0;
    }
    if ((int)path_.size() >= MAX_DEPTH) {
        if (!cdready.quiet_flag)
            fprintf(stderr, "Error:  directories nested deeper than %d levels at %s%s/\n", MAX_DEPTH, relative_path,
                    e.name);
        return RC_UNKNOWN_ERROR;
    }
    std::string child = std::string(relative_path) + e.name + "/";
    if (child.size() >= PATH_BUF) {
        // Such a path cannot be opened on the mounted disc either; report it
        // rather than test a truncated name.
        if (!cdready.quiet_flag)
            fprintf(stderr, "Error:  path too long under %s\n", relative_path);
        return RC_UNKNOWN_ERROR;
    }
    int result = RC_UNKNOWN_ERROR;
    const std::unique_ptr<tree_directory> sub = dir.open(child.c_str(), &result);
    if (!sub)
        return result;
    blocks_.claim(place.first, place.end);
    path_.push_back(place.id);
    const int r = walk_level(*sub, child.c_str());
    path_.pop_back();
    return r;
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
