// tallyreport: with -v, the lines behind the report's counts of problems,
// named one by one on standard error: each unparsed line, each ambiguous
// line and each lost run, with its host, file and line number.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>
#include <vector>

enum problem_kind { PROBLEM_UNPARSED, PROBLEM_AMBIGUOUS, PROBLEM_LOST, PROBLEM_KINDS };

// A line as read: its number among the tally's lines (from 1) and its bytes.
struct kept_line {
    uint64_t number = 0;
    std::string text;
};

// At most this many of each kind are named, the first in the log's order;
// the rest are counted.
constexpr size_t problems_named = 100;

class problem_log {
public:
    // The lines that follow are a host's (with a store of hosts), then a
    // file's, whose first line is the tally's line number first.
    void begin_host(std::string_view host) { host_ = host; }
    void begin_file(std::string_view path, uint64_t first);

    // The line being read. note: what is wrong with it beyond its text (a
    // line cut short, one too long to keep), or null.
    void set_line(uint64_t number, std::string_view text, const char* note = nullptr)
    {
        line_number_ = number;
        line_text_ = text;
        line_note_ = note;
    }
    uint64_t line_number() const { return line_number_; }
    kept_line line() const { return {line_number_, std::string(line_text_)}; }
    void current(problem_kind kind) { add(kind, line_number_, line_text_).note = line_note_; }
    void earlier(problem_kind kind, const kept_line& l) { add(kind, l.number, l.text); }
    // Counted, but no longer at hand to be named.
    void unnamed(problem_kind kind, uint64_t count) { more_[kind] += count; }
    // A lost run, by its start line; shown_by: the number of the
    // "startserver" line that showed it lost; resent: that line repeats the
    // start line's stamp, pid and user, as a sender that sent a block of
    // lines again writes it.
    void lost(const kept_line& start, uint64_t shown_by, bool resent);

    // How many of a kind were named or counted.
    uint64_t total(problem_kind kind) const { return named_[kind].size() + more_[kind]; }

    // Takes in what another tally named (of other hosts), leaving it empty.
    void absorb(problem_log& other);
    // Writes everything named, a kind at a time in the log's order, names
    // and lines escaped as the table escapes names.
    void write(FILE* out, bool utf8);

private:
    struct where {
        std::string host, path;
        uint64_t file = 0; // the file's place in reading order
        uint64_t line = 0; // in the file, from 1
    };
    struct entry {
        where at;
        std::string text;
        const char* note = nullptr;
        bool has_cause = false; // lost runs: the line that showed it
        bool resent = false;
        where cause;
    };
    struct file_start {
        std::string host, path;
        uint64_t first;
    };
    std::vector<file_start> files_;
    std::string host_;
    uint64_t line_number_ = 0;
    std::string_view line_text_;
    const char* line_note_ = nullptr;
    std::vector<entry> named_[PROBLEM_KINDS];
    uint64_t more_[PROBLEM_KINDS] = {};

    where locate(uint64_t number) const;
    entry& add(problem_kind kind, uint64_t number, std::string_view text);
    void trim(problem_kind kind, size_t keep);
};
