// tallyreport: the files of one log: its rotated copies, and each file read
// line by line, gzip through the system's gzip.
#pragma once

#include <stdint.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tally.h"

// Closes its descriptor on every path out.
struct fd_owner {
    int fd = -1;
    explicit fd_owner(int f) : fd(f) {}
    ~fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    // Gives the descriptor up without closing it.
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

// One file to read; a rotated copy must be a regular file.
struct log_file {
    std::string path;
    bool rotated_copy;
};

// The files to read for one path: with rotated, its rotated copies beside it
// ("PATH.N" or "PATH.N.gz"), oldest first, then the path itself.
std::vector<log_file> rotated_set(const std::string& path, bool rotated, std::string& error);
// Feeds every line of the file to the tally; gzip data is recognised by its
// magic number and unpacked by the system's gzip. False, with a message in
// error, when the file could not be read whole.
bool read_log(const log_file& file, tally& t, std::string& error);
// Opens a file to read (a rotated copy only when it is a regular file) and
// tells whether it holds gzip data; -1, with a message in error, when not.
int open_log(const log_file& file, bool& gzip, std::string& error);
// Unpacks gzip data from fd through the system's gzip in a child process:
// consume reads gzip's output from the descriptor it is given and returns 1
// when all went well (gzip's own end is then checked), 0 with a message in
// error, or another value, handed back as it is.
int through_gzip(int fd, const std::function<int(int)>& consume, std::string& error);

// Where the reading is, for a message should memory run out: the file, and
// the tally's line count when it began.
struct reading_position {
    std::string path; // empty: not reading
    uint64_t first_line = 0;
    void begin(const std::string& file, const tally& t)
    {
        path = file;
        first_line = t.lines;
    }
    // Says on standard error that memory ran out here, and how many groups
    // the tally had; no report follows, as a report of part of the log would
    // look whole. It allocates nothing.
    void say_out_of_memory(const tally& t) const;
};

// Reads every path in turn into the tally (with rotated, each one's rotated
// copies first), telling on standard error what could not be read; the
// exit status so far.
int read_logs(const std::vector<std::string>& paths, bool rotated, tally& t, reading_position& where);

// Splits the bytes of one file into lines for the tally. A last piece without
// a line feed was torn off and counts as a line that does not parse.
class line_feeder {
public:
    // Lines longer than this are no line of tallyd's (its input lines stop at
    // 64 KiB, escaped at most four times as long); they are skipped, not held.
    static constexpr size_t max_line = 1 << 20;
    static constexpr size_t chunk = 1 << 20;
    explicit line_feeder(tally& t);
    // Read straight into the feeder: at most room() bytes at space(), then commit.
    char* space() { return buf_.data() + held_; }
    size_t room() const { return buf_.size() - held_; }
    void commit(size_t n);
    void add(const char* p, size_t n);
    // The file ends; the feeder may take the next one.
    void end();

private:
    tally& t_;
    std::vector<char> buf_;
    size_t held_ = 0;      // bytes of an unfinished line at the start of buf_
    bool skipping_ = false; // inside an over-long line
};
