// tallyreport: reading one line of tallyd's log, and its local time stamps.
#include "tallyreport.h"

#include <string.h>
#include <time.h>

static bool two_digits(const char* p, int& out)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return false;
    out = (p[0] - '0') * 10 + (p[1] - '0');
    return true;
}

// "%Y.%m.%d %H:%M:%S" of a four-digit year, then a space.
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
    return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31 && c.hour <= 23 && c.minute <= 59 &&
           c.second <= 60;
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

// The calendar time of a local reading taken with the given daylight-saving
// flag, or false when the reading does not exist with that flag (mktime
// moves it to another hour or day).
// The broken-down form of a stamp, for mktime.
static struct tm broken_down(const civil_time& c, int minute, int second, int isdst)
{
    struct tm tm = {};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = isdst;
    return tm;
}

static bool reading(const civil_time& c, int minute, int second, int isdst, int64_t& out)
{
    struct tm tm = broken_down(c, minute, second, isdst);
    time_t t = mktime(&tm);
    if (tm.tm_year != c.year - 1900 || tm.tm_mon != c.month - 1 || tm.tm_mday != c.day || tm.tm_hour != c.hour ||
        tm.tm_min != minute || tm.tm_sec != second)
        return false;
    out = static_cast<int64_t>(t);
    return true;
}

void local_clock::fill(int64_t key, const civil_time& c)
{
    cache_ = hour_cache{};
    cache_.key = key;
    cache_.regular = true;
    for (int isdst = 0; isdst <= 1; ++isdst) {
        int64_t start, end;
        bool has_start = reading(c, 0, 0, isdst, start);
        bool has_end = reading(c, 59, 59, isdst, end);
        if (has_start != has_end || (has_start && end - start != 3599))
            cache_.regular = false;
        if (has_start && (cache_.count == 0 || cache_.base[0] != start))
            cache_.base[cache_.count++] = start;
    }
    if (cache_.count == 2 && cache_.base[0] > cache_.base[1])
        std::swap(cache_.base[0], cache_.base[1]);
    if (cache_.count == 0)
        cache_.regular = false;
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
    if (key != cache_.key)
        fill(key, c);
    int64_t candidates[2];
    int count = 0;
    if (cache_.regular) {
        for (int i = 0; i < cache_.count; ++i)
            candidates[count++] = cache_.base[i] + c.minute * 60 + c.second;
    } else {
        // An hour with a change inside it, or a reading in a gap: ask the C
        // library for this very reading.
        for (int isdst = 0; isdst <= 1; ++isdst) {
            int64_t t;
            if (reading(c, c.minute, c.second, isdst, t) && (count == 0 || candidates[0] != t))
                candidates[count++] = t;
        }
        if (count == 2 && candidates[0] > candidates[1])
            std::swap(candidates[0], candidates[1]);
        if (count == 0) {
            struct tm tm = broken_down(c, c.minute, c.second, -1);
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
    struct tm tm = broken_down(c, c.minute, c.second, -1);
    out = static_cast<int64_t>(mktime(&tm));
    // mktime moves a day that the month lacks into the next month; such a
    // date is a typing error, not a bound.
    return tm.tm_mday == c.day && tm.tm_mon == c.month - 1;
}
