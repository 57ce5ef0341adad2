// tallyreport: the report, as a table for a terminal, CSV or JSON. One table
// of columns drives the three formats: each column says what it shows of a
// row, and each format how it writes that kind of value.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tally.h"

enum output_format { FORMAT_TABLE, FORMAT_CSV, FORMAT_JSON, FORMAT_HTML };

struct report_options {
    output_format format = FORMAT_TABLE;
    bool wide = false; // the table shows names whole
    bool utf8 = false; // the table goes to a terminal that shows UTF-8 (the locale's character set)
};

// One row of the report: a group, what it counted and its peak; with
// --every, in one interval. A writer of another format (a chart) reads the
// rows of the intervals as they come from each_row.
struct report_row {
    uint32_t group;
    const group_totals* totals; // the group's keys, and (without --every) its totals
    bool in_interval = false;   // a row of --every: the interval's figures
    int64_t start = 0;          // the interval's start, cut to the window
    bool partial = false;       // the interval is cut at --since or --until
    std::string start_text;     // its start in the log's form
    uint64_t runs = 0, seconds = 0;
    bool has_median = false;
    uint64_t median = 0;
    uint32_t peak = 0;
    int64_t peak_at = 0;
    std::string peak_at_text; // the log's form; empty when peak is 0
    const std::vector<holder>* holders = nullptr; // the runs at the peak (JSON only)
    const listed_run* run = nullptr;               // a row of --runs
    std::string end_text;                          // its end, in the log's form
};

// What a column holds, which says how each format writes it: a name from
// the log (escaped for where it stands, left-aligned in the table), a count,
// a length in seconds (H:MM:SS in the table), or a time stamp.
// With --every, the interval's start (which the table marks when the
// interval is cut) and whether it is cut.
// CELL_HOLDERS: the runs that held the row's peak (JSON only; read from the row).
// CELL_INTEGER: a number that may be below 0 (a pid); CELL_WORD: a word of
// ours (how a run ended), a string in JSON.
enum cell_kind {
    CELL_NAME,
    CELL_COUNT,
    CELL_SECONDS,
    CELL_STAMP,
    CELL_INTERVAL,
    CELL_FLAG,
    CELL_HOLDERS,
    CELL_INTEGER,
    CELL_WORD
};

// A value in a row. One that is not there is "-" in the table, empty in CSV
// and null in JSON.
// A stamp is the instant, which CSV and JSON write in ISO 8601 with the
// zone's offset, and the log's form, which the table and the page show.
struct cell {
    bool present = true;
    uint64_t number = 0;   // a count, seconds
    std::string_view text; // a name, a stamp in the log's form
    int64_t time = 0;      // a stamp
};

struct column {
    const char* head; // the table's heading
    const char* key;  // CSV's header and JSON's key
    cell_kind kind;
    bool (*shown)(const tally& t, output_format f);
    cell (*value)(const tally& t, const report_row& r);
};

// The columns of this tally's report in a format, in order: the interval
// (with --every), the group's names, then the figures.
std::vector<const column*> report_columns(const tally& t, output_format f = FORMAT_TABLE);

// The row of the group numbered i.
report_row make_row(tally& t, uint32_t i);

// The rows of the report, to be gone through more than once (the table
// measures its columns first): see each_row.
class report_rows {
public:
    report_rows(tally& t, const std::vector<uint32_t>& order, bool with_idle);
    void each(const std::function<void(const report_row&)>& f);

private:
    tally& t_;
    const std::vector<uint32_t>& order_;
    bool with_idle_;
    std::vector<uint32_t> cells_; // without idle intervals: the cells in the rows' order
};

// Calls f for each row of the report, groups in order: without --every one
// a group; with it, by interval, then in the groups' order. with_idle: every
// interval of the covered range for each group, with zeros where it did not
// run (for CSV, JSON and charts); otherwise the intervals in which it ran.
void each_row(tally& t, const std::vector<uint32_t>& order, bool with_idle,
              const std::function<void(const report_row&)>& f);

// The runs that held a peak, in order of their start (then host, user,
// application and pid): host (with --hosts), user, app (null for a
// session), pid and start.
void json_holders(std::string& out, const tally& t, const std::vector<holder>& list);

// How many of the runs that held a peak ran on each host (with --hosts)
// and for each user, most first, as the table's peak line says it:
// ", on pc-07 (2), pc-12 (1), by alice (2), bob (1)", each name as put_name
// writes it, more ("…") past the tenth.
std::string holder_counts(const tally& t, const std::vector<holder>& list,
                          const std::function<void(std::string&, std::string_view)>& put_name, const char* more);

// A length as the table writes it: H:MM:SS.
std::string duration(uint64_t seconds);

// An instant as CSV and JSON write it: ISO 8601 with the offset that held
// then ("2026-03-02T08:30:00+01:00"), which tells apart the two readings of
// the hour that the end of daylight saving repeats. quoted: as a JSON string.
void append_iso(std::string& out, int64_t time, bool quoted = false);

// Writes the report as it goes; the caller checks the stream for errors.
// After it the tally takes no more lines.
void write_report(tally& t, const report_options& opts, FILE* out);
