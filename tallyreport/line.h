// tallyreport: one line of tallyd's log, as the daemon writes it.
#pragma once

#include <stdint.h>

#include <string_view>

enum line_kind {
    LINE_STARTSERVER,
    LINE_STARTAPP,
    LINE_STOPAPP,
    LINE_STOPSERVER,
};

// A stamp's fields as written: local time, without a zone.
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
// Days in a month of the proleptic Gregorian calendar (month 1 to 12).
int days_in_month(int year, int month);
