// tallyreport: local time. The log's stamps carry no zone; they are read in
// the report's zone (TZ), and so are the bounds of --since and --until.
#pragma once

#include <stdint.h>

#include <string>

#include "line.h"

// Turns the log's zone-less local times into calendar time. In the hour that
// a daylight-saving change repeats, each reading is taken as the earliest
// instant not before the previous line's, so that a run across the change
// comes out with its real length.
class local_clock {
public:
    local_clock();
    int64_t resolve(const civil_time& c);
    // A new log begins (another host's): its first stamp follows no earlier line.
    void restart() { previous_ = INT64_MIN; }
    // Where a reading stands, to go on from there in another.
    int64_t previous() const { return previous_; }
    void restart(int64_t previous) { previous_ = previous; }
    // How many hours were read from the C library's zone data.
    uint64_t hours_read() const { return hours_read_; }

private:
    // What one local hour of the calendar holds, asked of the C library once.
    struct hour_entry {
        int64_t key = INT64_MIN;
        int64_t start = 0;      // the hour's start read as if it were UTC
        int64_t base[2] = {};   // regular: the hour's start for each reading, ascending
        int32_t offset[2] = {}; // irregular: the offsets from UTC that may hold in it
        int8_t count = 0;       // readings (regular) or offsets (irregular)
        bool regular = false;   // one offset for each reading, all through the hour
    };
    // Logs merged from several machines, or a clock stepped back and forth,
    // jump between hours: more than the last one is kept.
    hour_entry cache_[256];
    int64_t previous_ = INT64_MIN;
    uint64_t hours_read_ = 0;
    void fill(hour_entry& e, int64_t key, const civil_time& c);
    int64_t pick(const int64_t* candidates, int count);
};

// Calendar time as the log writes it ("YYYY.MM.DD HH:MM:SS"), in local time.
std::string log_stamp(int64_t time);
// The same, and the ISO form below, into a buffer of stamp_room bytes
// (unterminated); the length written.
constexpr size_t stamp_room = 32;
size_t put_log_stamp(char* buf, int64_t time);
size_t put_iso_stamp(char* buf, int64_t time);
// Calendar time in ISO 8601 with the local offset ("2026-03-02T09:00:00+01:00"),
// one instant even in the hour that the end of daylight saving repeats.
std::string iso_stamp(int64_t time);

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

constexpr int64_t day_seconds = 86400;

// Division that rounds towards minus infinity.
inline int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - (a % b < 0);
}

// ---- the calendar's intervals ------------------------------------------------------

enum every_unit { EVERY_NONE, EVERY_HOUR, EVERY_DAY, EVERY_WEEK, EVERY_MONTH };

struct time_span {
    int64_t start, end; // [start, end)
};

// The intervals of the local calendar: an hour of local time (each real
// hour apart, where the clocks go back and repeat one), a local date (from
// its first instant to the next date's: 23 or 25 hours on the days the
// clocks change; where the zone skips midnight, from the first instant that
// exists), an ISO week from Monday, a calendar month.
class calendar {
public:
    explicit calendar(every_unit unit) : unit_(unit) {}
    every_unit unit() const { return unit_; }
    // The interval that holds t.
    time_span at(int64_t t);

private:
    every_unit unit_;
    // Lines come mostly in order, or jump between a few intervals.
    time_span cache_[4] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    unsigned next_ = 0;
    int64_t truncate(int64_t local) const;
    int64_t following(int64_t start) const;
    int64_t start_of(int64_t t) const;
    int64_t end_of(int64_t t) const;
};
