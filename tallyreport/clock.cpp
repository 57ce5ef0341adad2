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

namespace {

// Instants as local time, for the report's many stamps: the offset is read
// once a day of calendar time when it holds all day (else once an hour,
// as zones change theirs at whole minutes, never twice in an hour), and the
// fields come from the day number.
struct local_fields {
    int64_t year;
    unsigned month, day, hour, minute, second;
    long offset;
};

bool local_of(int64_t t, local_fields& f)
{
    thread_local int64_t from = 0, to = 0;
    thread_local long offset = 0;
    // A zone set anew (tzset) reads anew.
    thread_local const char* zone_names[2] = {nullptr, nullptr};
    if (zone_names[0] != tzname[0] || zone_names[1] != tzname[1]) {
        zone_names[0] = tzname[0];
        zone_names[1] = tzname[1];
        from = to = 0;
    }
    if (t < from || t >= to) {
        int64_t o = offset_at(t);
        if (o == INT64_MIN)
            return false;
        int64_t day = floor_div(t, day_seconds) * day_seconds, hour = floor_div(t, 3600) * 3600;
        if (offset_at(day) == o && offset_at(day + day_seconds - 1) == o && offset_at(day + day_seconds / 2) == o) {
            from = day;
            to = day + day_seconds;
        } else if (offset_at(hour) == o && offset_at(hour + 3599) == o) {
            from = hour;
            to = hour + 3600;
        } else {
            from = t;
            to = t + 1;
        }
        offset = static_cast<long>(o);
    }
    int64_t local = t + offset;
    int64_t days = floor_div(local, day_seconds), secs = local - days * day_seconds;
    // The proleptic Gregorian date of a day number (days from civil, reversed).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    f.day = doy - (153 * mp + 2) / 5 + 1;
    f.month = mp < 10 ? mp + 3 : mp - 9;
    f.year = static_cast<int64_t>(yoe) + era * 400 + (f.month <= 2);
    f.hour = static_cast<unsigned>(secs / 3600);
    f.minute = static_cast<unsigned>(secs / 60 % 60);
    f.second = static_cast<unsigned>(secs % 60);
    f.offset = offset;
    return f.year >= 0 && f.year <= 9999;
}

char* put2(char* p, unsigned n)
{
    p[0] = static_cast<char>('0' + n / 10 % 10);
    p[1] = static_cast<char>('0' + n % 10);
    return p + 2;
}

char* put_fields(char* p, const local_fields& f, char date_sep, char time_sep)
{
    p = put2(p, static_cast<unsigned>(f.year / 100));
    p = put2(p, static_cast<unsigned>(f.year % 100));
    *p++ = date_sep;
    p = put2(p, f.month);
    *p++ = date_sep;
    p = put2(p, f.day);
    *p++ = time_sep;
    p = put2(p, f.hour);
    *p++ = ':';
    p = put2(p, f.minute);
    *p++ = ':';
    return put2(p, f.second);
}

} // namespace

size_t put_log_stamp(char* buf, int64_t time)
{
    local_fields f;
    if (!local_of(time, f))
        return static_cast<size_t>(snprintf(buf, stamp_room, "%lld", static_cast<long long>(time)));
    return static_cast<size_t>(put_fields(buf, f, '.', ' ') - buf);
}

size_t put_iso_stamp(char* buf, int64_t time)
{
    local_fields f;
    if (!local_of(time, f))
        return static_cast<size_t>(snprintf(buf, stamp_room, "%lld", static_cast<long long>(time)));
    char* p = put_fields(buf, f, '-', 'T');
    long offset = f.offset;
    *p++ = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    // Whole minutes: the seconds of a historical local mean time are dropped.
    p = put2(p, static_cast<unsigned>(offset / 3600 % 100));
    *p++ = ':';
    p = put2(p, static_cast<unsigned>(offset / 60 % 60));
    return static_cast<size_t>(p - buf);
}

std::string log_stamp(int64_t time)
{
    char buf[stamp_room];
    return std::string(buf, put_log_stamp(buf, time));
}

std::string iso_stamp(int64_t time)
{
    char buf[stamp_room];
    return std::string(buf, put_iso_stamp(buf, time));
}

// ---- the calendar's intervals ------------------------------------------------------

namespace {

// Zones change their offset at most once in six hours: a change is looked
// for in steps that long, then pinned down by bisection.
constexpr int64_t step = 6 * 3600;

// Walking from `from`, where the offset is off, towards `to`: the nearest
// instant whose offset is not off, or INT64_MIN when there is none.
int64_t other_offset(int64_t from, int64_t to, int64_t off)
{
    int64_t dir = to > from ? 1 : -1;
    for (int64_t x = from; x != to;) {
        int64_t y = dir > 0 ? std::min(to, x + step) : std::max(to, x - step);
        if (offset_at(y) != off) {
            // off at x, not at y: bisect to the first that is not.
            while ((y - x) * dir > 1) {
                int64_t mid = x + (y - x) / 2;
                (offset_at(mid) == off ? x : y) = mid;
            }
            return y;
        }
        x = y;
    }
    return INT64_MIN;
}

} // namespace

// The start of the interval that holds a local time, as local seconds.
int64_t calendar::truncate(int64_t local) const
{
    int64_t days = floor_div(local, day_seconds);
    switch (unit_) {
    case EVERY_HOUR:
        return floor_div(local, 3600) * 3600;
    case EVERY_DAY:
        return days * day_seconds;
    case EVERY_WEEK:
        // 1970-01-01 was a Thursday; ISO weeks start on Monday.
        return (days - (days + 3 - floor_div(days + 3, 7) * 7)) * day_seconds;
    case EVERY_MONTH: {
        time_t t = static_cast<time_t>(local);
        struct tm tm;
        gmtime_r(&t, &tm);
        return days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), 1) * day_seconds;
    }
    case EVERY_NONE:
        break;
    }
    return INT64_MIN;
}

// The start of the next interval, from one's start, as local seconds.
int64_t calendar::following(int64_t start) const
{
    switch (unit_) {
    case EVERY_HOUR:
        return start + 3600;
    case EVERY_DAY:
        return start + day_seconds;
    case EVERY_WEEK:
        return start + 7 * day_seconds;
    case EVERY_MONTH: {
        time_t t = static_cast<time_t>(start);
        struct tm tm;
        gmtime_r(&t, &tm);
        int year = tm.tm_year + 1900, month = tm.tm_mon + 2;
        if (month > 12) {
            month = 1;
            ++year;
        }
        return days_from_civil(year, static_cast<unsigned>(month), 1) * day_seconds;
    }
    case EVERY_NONE:
        break;
    }
    return INT64_MAX;
}

// An offset change ends an hour; it ends a longer interval only where the
// local time then lies in another one.
int64_t calendar::start_of(int64_t t) const
{
    for (int64_t s = t;;) {
        int64_t off = offset_at(s);
        int64_t c = truncate(s + off);
        int64_t other = other_offset(s, c - off, off);
        if (other == INT64_MIN)
            return c - off;
        int64_t change = other + 1;
        int64_t before = change - 1;
        if (unit_ == EVERY_HOUR || truncate(before + offset_at(before)) != c)
            return change;
        s = before;
    }
}

int64_t calendar::end_of(int64_t t) const
{
    for (int64_t s = t;;) {
        int64_t off = offset_at(s);
        int64_t c = truncate(s + off);
        int64_t change = other_offset(s, following(c) - off, off);
        if (change == INT64_MIN)
            return following(c) - off;
        if (unit_ == EVERY_HOUR || truncate(change + offset_at(change)) != c)
            return change;
        s = change;
    }
}

time_span calendar::at(int64_t t)
{
    for (auto& span : cache_)
        if (t >= span.start && t < span.end)
            return span;
    time_span span{start_of(t), end_of(t)};
    cache_[next_++ % 4] = span;
    return span;
}
