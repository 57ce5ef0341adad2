// tallyreport: the line parser, the local-time reader, the reconstruction of
// runs and the report, shared by the program, its tests and its fuzz target.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// ---- one line of tallyd's log ----------------------------------------------

enum line_kind {
    LINE_STARTSERVER,
    LINE_STARTAPP,
    LINE_STOPAPP,
    LINE_STOPSERVER,
};

struct civil_time {
    int year, month, day, hour, minute, second;
};

struct log_line {
    std::string_view stamp; // "YYYY.MM.DD HH:MM:SS", as written
    civil_time when;
    int32_t pid;
    line_kind kind;
    // startserver: the user; startapp and stopapp: the name, whole; a
    // stopserver with a reason: the reason.
    std::string_view text;
    bool has_reason; // stopserver only
};

// True when the line (without its line feed) is one that tallyd writes.
bool parse_line(std::string_view line, log_line& out);
// The time stamp alone: true when the line starts with a well-formed one.
bool parse_stamp(std::string_view line, civil_time& out);

// Turns the log's zone-less local times into calendar time. In the hour that
// a daylight-saving change repeats, each reading is taken as the earliest
// instant not before the previous line's, so that a run across the change
// comes out with its real length.
class local_clock {
public:
    int64_t resolve(const civil_time& c);

private:
    struct hour_cache {
        int64_t key = -1;
        int count = 0;       // valid readings of the hour: 0 (a gap), 1 or 2
        int64_t base[2] = {}; // the hour's start for each reading, ascending
        bool regular = false; // no change inside the hour: base + minutes and seconds
    } cache_;
    int64_t previous_ = INT64_MIN;
    void fill(int64_t key, const civil_time& c);
    int64_t pick(const int64_t* candidates, int count);
};

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS", local time; false when malformed.
bool parse_bound(const char* text, int64_t& out);

// ---- reconstruction and totals ----------------------------------------------

enum group_by {
    BY_USER,     // server runs, per user
    BY_APP,      // application runs, per application
    BY_USER_APP, // application runs, per user and application
};

enum end_kind {
    END_NORMAL,
    END_CRASHED, // any reason other than "killed": the session ended without a goodbye
    END_KILLED,
    END_LOST,
    END_OPEN,
};

// The lengths of a group's runs, for the exact median: the newest as they
// come, the rest as (seconds, runs) pairs in order. Memory follows the number
// of distinct lengths in the group, not the number of its runs.
class length_counts {
public:
    void add(int64_t seconds)
    {
        recent_.push_back(seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds));
        if (recent_.size() >= 64 && recent_.size() >= merged_.size())
            merge();
    }
    // The whole distribution, in order of length.
    const std::vector<std::pair<uint32_t, uint32_t>>& sorted();

private:
    void merge();
    std::vector<uint32_t> recent_;
    std::vector<std::pair<uint32_t, uint32_t>> merged_;
};

struct group_totals {
    uint64_t runs = 0, seconds = 0, crashed = 0, killed = 0, lost = 0, open = 0;
    uint64_t timed = 0; // runs with a time (all but lost)
    length_counts lengths;
};

// One group of the report; user or app is empty when the grouping leaves it out.
struct group_row {
    std::string_view user, app;
    group_totals* totals;
};

struct string_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct tally_options {
    group_by by = BY_USER_APP;
    int64_t since = INT64_MIN, until = INT64_MAX;
};

struct pid_slot;
struct tally_ops;

// Streams lines through the reconstruction; memory follows the open runs,
// the names seen and the groups.
class tally {
public:
    explicit tally(const tally_options& opts);
    ~tally();
    tally(const tally&) = delete;
    tally& operator=(const tally&) = delete;

    void add_line(std::string_view line);
    // Every run still open becomes "open" up to the last time read.
    void finish();
    // The groups, in no order.
    std::vector<group_row> groups();

    uint64_t unparsed = 0, ambiguous = 0, flagged = 0;
    uint64_t peak_apps = 0;
    std::string peak_at; // the time stamp of the line that reached the peak

private:
    friend struct tally_ops;
    tally_options opts_;
    local_clock clock_;
    // Users and application names, each stored once and used by number.
    std::unordered_map<std::string, uint32_t, string_hash, std::equal_to<>> names_;
    std::vector<const std::string*> name_of_;
    // Keyed by user number, application number, or both (user in the high half).
    std::unordered_map<uint64_t, group_totals> groups_;
    std::unordered_map<int32_t, std::unique_ptr<pid_slot>> pids_;
    int64_t last_time_ = INT64_MIN;
    uint64_t open_apps_ = 0;
    bool finished_ = false;
    std::unique_ptr<tally_ops> ops_;
};

// ---- input ------------------------------------------------------------------

// The files to read for one path: with rotated, its rotated copies beside it
// ("PATH.N" or "PATH.N.gz"), oldest first, then the path itself.
std::vector<std::string> rotated_set(const std::string& path, bool rotated, std::string& error);
// Feeds every line of the file to the tally; gzip data is recognised by its
// magic number and unpacked by the system's gzip. False, with a message in
// error, when the file could not be read whole.
bool read_log(const std::string& path, tally& t, std::string& error);

// ---- output -----------------------------------------------------------------

enum output_format { FORMAT_TABLE, FORMAT_CSV, FORMAT_JSON };

// Not const: the groups' lengths are put in order for their medians.
std::string format_report(tally& t, group_by by, output_format format);
