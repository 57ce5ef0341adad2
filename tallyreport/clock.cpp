// tallyreport: local time: the log's stamps and the bounds of a window read
// in the report's zone, and instants written back in it.
#include "clock.h"

#include <time.h>

#include <algorithm>

int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The offset from UTC that holds at calendar time t, or INT64_MIN.
static int64_t offset_at(int64_t t)
{
    time_t when = static_cast<time_t>(t);
    struct tm tm;
    if (!localtime_r(&when, &tm))
        return INT64_MIN;
    return tm.tm_gmtoff;
}

local_clock::local_clock()
{
    tzset();
}

// The readings of one local hour are the instants start - offset, for each
// offset that holds at its own instant. The offsets that may hold are those a
// day before and a day after the hour (zones change theirs at most once in
// two days), so a zone without daylight saving is asked nothing it lacks.
void local_clock::fill(hour_entry& e, int64_t key, const civil_time& c)
{
    ++hours_read_;
    e = hour_entry{};
    e.key = key;
    e.start = days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) * 86400 +
              c.hour * 3600;
    int64_t around[2] = {offset_at(e.start - 93600), offset_at(e.start + 3600 + 93600)};
    int offsets = 0;
    for (int64_t o : around)
        if (o != INT64_MIN && (offsets == 0 || e.offset[0] != o))
            e.offset[offsets++] = static_cast<int32_t>(o);
    e.regular = true;
    int readings = 0;
    for (int i = 0; i < offsets; ++i) {
        int64_t o = e.offset[i];
        bool first = offset_at(e.start - o) == o, last = offset_at(e.start + 3599 - o) == o;
        if (first != last)
            e.regular = false; // a change inside the hour
        else if (first)
            e.base[readings++] = e.start - o;
    }
    if (readings == 0)
        e.regular = false; // a skipped hour, or a zone the C library cannot read
    if (e.regular) {
        e.count = static_cast<int8_t>(readings);
        if (readings == 2 && e.base[0] > e.base[1])
            std::swap(e.base[0], e.base[1]);
    } else {
        e.count = static_cast<int8_t>(offsets);
    }
}

int64_t local_clock::pick(const int64_t* candidates, int count)
{
    int64_t t = candidates[count - 1];
    if (count == 2 && (previous_ == INT64_MIN || candidates[0] >= previous_))
        t = candidates[0];
    previous_ = t;
    return t;
}

int64_t local_clock::resolve(const civil_time& c)
{
    int64_t key = ((static_cast<int64_t>(c.year) * 13 + c.month) * 32 + c.day) * 24 + c.hour;
    hour_entry& e = cache_[key & 255];
    if (e.key != key)
        fill(e, key, c);
    int64_t within = c.minute * 60 + c.second;
    int64_t candidates[2];
    int count = 0;
    if (e.regular) {
        for (int i = 0; i < e.count; ++i)
            candidates[count++] = e.base[i] + within;
    } else {
        // A change inside the hour, or a reading in a gap: this very reading.
        for (int i = 0; i < e.count; ++i) {
            int64_t t = e.start + within - e.offset[i];
            if (offset_at(t) == e.offset[i] && (count == 0 || candidates[0] != t))
                candidates[count++] = t;
        }
        if (count == 2 && candidates[0] > candidates[1])
            std::swap(candidates[0], candidates[1]);
        if (count == 0) {
            // The hour that the start of daylight saving skips: as mktime reads it.
            struct tm tm = {};
            tm.tm_year = c.year - 1900;
            tm.tm_mon = c.month - 1;
            tm.tm_mday = c.day;
            tm.tm_hour = c.hour;
            tm.tm_min = c.minute;
            tm.tm_sec = c.second;
            tm.tm_isdst = -1;
            candidates[count++] = static_cast<int64_t>(mktime(&tm));
        }
    }
    return pick(candidates, count);
}

std::string log_stamp(int64_t time)
{
    time_t tt = static_cast<time_t>(time);
    struct tm tm;
    char buf[64];
    if (!localtime_r(&tt, &tm) || strftime(buf, sizeof buf, "%Y.%m.%d %H:%M:%S", &tm) == 0)
        return std::to_string(time);
    return buf;
}

std::string iso_stamp(int64_t time)
{
    time_t tt = static_cast<time_t>(time);
    struct tm tm;
    char buf[64];
    if (!localtime_r(&tt, &tm) || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) == 0)
        return std::to_string(time);
    long offset = tm.tm_gmtoff;
    std::string out = buf;
    out += offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    // Whole minutes: the seconds of a historical local mean time are dropped.
    unsigned hours = static_cast<unsigned>(offset / 3600 % 100), minutes = static_cast<unsigned>(offset / 60 % 60);
    out += static_cast<char>('0' + hours / 10);
    out += static_cast<char>('0' + hours % 10);
    out += ':';
    out += static_cast<char>('0' + minutes / 10);
    out += static_cast<char>('0' + minutes % 10);
    return out;
}
