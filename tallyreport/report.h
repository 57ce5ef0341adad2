// tallyreport: the report, as a table for a terminal, CSV or JSON. One table
// of columns drives the three formats: each column says what it shows of a
// row, and each format how it writes that kind of value.
#pragma once

#include <stdint.h>
#include <stdio.h>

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

// One row of the report: a group, what it counted and its peak.
struct report_row {
    uint32_t group;
    const group_totals* totals;
    bool has_median = false;
    uint64_t median = 0;
    std::string peak_at; // the log's form; empty when the group's peak is 0
};

// What a column holds, which says how each format writes it: a name from
// the log (escaped for where it stands, left-aligned in the table), a count,
// a length in seconds (H:MM:SS in the table), or a time stamp.
enum cell_kind { CELL_NAME, CELL_COUNT, CELL_SECONDS, CELL_STAMP };

// A value in a row. One that is not there is "-" in the table, empty in CSV
// and null in JSON.
struct cell {
    bool present = true;
    uint64_t number = 0;   // a count, seconds
    std::string_view text; // a name, a stamp
};

struct column {
    const char* head; // the table's heading
    const char* key;  // CSV's header and JSON's key
    cell_kind kind;
    bool (*shown)(const tally& t);
    cell (*value)(const tally& t, const report_row& r);
};

// The columns of this tally's report, in order: the group's names first.
std::vector<const column*> report_columns(const tally& t);

// The row of the group numbered i.
report_row make_row(tally& t, uint32_t i);

// A length as the table writes it: H:MM:SS.
std::string duration(uint64_t seconds);

// Writes the report as it goes; the caller checks the stream for errors.
// After it the tally takes no more lines.
void write_report(tally& t, const report_options& opts, FILE* out);
