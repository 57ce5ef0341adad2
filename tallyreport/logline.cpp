// tallyreport: reading one line of tallyd's log, and its local time stamps.
#include "tallyreport.h"

#include <string.h>
#include <time.h>

#include <algorithm>

static bool two_digits(const char* p, int& out)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return false;
    out = (p[0] - '0') * 10 + (p[1] - '0');
    return true;
}

static bool leap_year(int y)
{
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

static int days_in_month(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// "%Y.%m.%d %H:%M:%S" of a four-digit year, then a space. A date or time that
// cannot exist is no stamp of strftime's; second 60 is a leap second.
bool parse_stamp(std::string_view line, civil_time& c)
{
    if (line.size() < 20)
        return false;
    const char* p = line.data();
    int hi, lo;
    if (!two_digits(p, hi) || !two_digits(p + 2, lo))
        return false;
    c.year = hi * 100 + lo;
    if (p[4] != '.' || !two_digits(p + 5, c.month) || p[7] != '.' || !two_digits(p + 8, c.day) || p[10] != ' ' ||
        !two_digits(p + 11, c.hour) || p[13] != ':' || !two_digits(p + 14, c.minute) || p[16] != ':' ||
        !two_digits(p + 17, c.second) || p[19] != ' ')
        return false;
    return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= days_in_month(c.year, c.month) && c.hour <= 23 &&
           c.minute <= 59 && c.second <= 60;
}

// A number as "%d" prints it: no plus sign, no leading zero, within int.
static bool parse_decimal(std::string_view& s, int32_t& out)
{
    size_t i = 0;
    bool negative = !s.empty() && s[0] == '-';
    if (negative)
        ++i;
    size_t first = i;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - first < 11)
        v = v * 10 + (s[i++] - '0');
    size_t digits = i - first;
    if (digits == 0 || (digits > 1 && s[first] == '0') || (negative && v == 0))
        return false;
    if (negative)
        v = -v;
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    out = static_cast<int32_t>(v);
    s.remove_prefix(i);
    return true;
}

static bool take(std::string_view& s, std::string_view word)
{
    if (s.substr(0, word.size()) != word)
        return false;
    s.remove_prefix(word.size());
    return true;
}

bool parse_line(std::string_view line, log_line& out)
{
    if (!parse_stamp(line, out.when))
        return false;
    out.stamp = line.substr(0, 19);
    std::string_view s = line.substr(20);
    // tallyd writes texts with %s, so a NUL byte is never its own.
    if (memchr(s.data(), '\0', s.size()))
        return false;
    if (!take(s, "[") || !parse_decimal(s, out.pid) || !take(s, "] "))
        return false;
    out.has_reason = false;
    if (take(s, "startapp ")) {
        out.kind = LINE_STARTAPP;
        out.text = s;
        return true;
    }
    if (take(s, "stopapp ")) {
        out.kind = LINE_STOPAPP;
        out.text = s;
        return true;
    }
    if (take(s, "startserver pid=")) {
        int32_t pid;
        // The prefix and the message print the same number.
        if (!parse_decimal(s, pid) || pid != out.pid || !take(s, " user="))
            return false;
        // "%32s" takes no white space; escaped names hold none either.
        if (s.empty() || s.find_first_of(" \t\n\v\f\r") != std::string_view::npos)
            return false;
        out.kind = LINE_STARTSERVER;
        out.text = s;
        return true;
    }
    if (take(s, "stopserver")) {
        out.kind = LINE_STOPSERVER;
        out.text = s;
        if (s.empty())
            return true;
        if (s.size() < 4 || s.substr(0, 2) != " (" || s.back() != ')')
            return false;
        out.text = s.substr(2, s.size() - 3);
        out.has_reason = true;
        return true;
    }
    return false;
}

// ---- local time --------------------------------------------------------------

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
static int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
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

bool parse_bound(const char* text, int64_t& out)
{
    size_t n = strlen(text);
    if (n != 10 && n != 19)
        return false;
    // Put it in the log's own form and read it as a log stamp.
    char stamp[21] = "0000.00.00 00:00:00 ";
    memcpy(stamp, text, n);
    if (text[4] != '-' || text[7] != '-' || (n == 19 && text[10] != ' '))
        return false;
    stamp[4] = stamp[7] = '.';
    if (n == 19 && (text[13] != ':' || text[16] != ':'))
        return false;
    civil_time c;
    if (!parse_stamp(std::string_view(stamp, 20), c))
        return false;
    // A clock with no previous reading takes the earlier of two.
    local_clock clock;
    out = clock.resolve(c);
    return true;
}
