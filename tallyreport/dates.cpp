// tallyreport: the dates of --since and --until: calendar forms, the log's
// own stamps, ISO 8601 with an offset, and times counted back from now.
#include "dates.h"

#include <time.h>

#include "clock.h"
#include "line.h"

namespace {

// The text, read from the front.
struct reader {
    std::string_view s;

    bool at_end() const { return s.empty(); }
    bool take(char c)
    {
        if (s.empty() || s[0] != c)
            return false;
        s.remove_prefix(1);
        return true;
    }
    // Exactly n digits.
    bool digits(size_t n, int& out)
    {
        if (s.size() < n)
            return false;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            v = v * 10 + (s[i] - '0');
        }
        s.remove_prefix(n);
        out = v;
        return true;
    }
};

// As the log's stamps: second 60 is a leap second.
bool can_exist(const civil_time& c)
{
    return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= days_in_month(c.year, c.month) && c.hour <= 23 &&
           c.minute <= 59 && c.second <= 60;
}

// A local time: one that a change of the clocks skips as mktime reads it,
// one that it repeats as the earlier instant (a clock with no previous
// reading takes the earlier of two).
int64_t local(const civil_time& c)
{
    local_clock clock;
    return clock.resolve(c);
}

bool local_date_of(int64_t t, civil_time& c)
{
    time_t when = static_cast<time_t>(t);
    struct tm tm;
    if (!localtime_r(&when, &tm))
        return false;
    c = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    return true;
}

// The date days after c's (before, when negative), its time of day kept.
bool add_days(civil_time& c, int64_t days)
{
    time_t when = static_cast<time_t>(
        (days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) + days) * day_seconds);
    struct tm tm;
    if (!gmtime_r(&when, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
        return false;
    c.year = tm.tm_year + 1900;
    c.month = tm.tm_mon + 1;
    c.day = tm.tm_mday;
    return true;
}

// "-N" and a unit: minutes and hours are lengths of time, days and weeks
// steps on the local calendar, so that -1d at 10:00 is 10:00 the day before
// even when the clocks changed in between.
bool parse_ago(reader r, int64_t now, int64_t& out)
{
    if (!r.take('-'))
        return false;
    int64_t n = 0;
    size_t count = 0;
    while (!r.s.empty() && r.s[0] >= '0' && r.s[0] <= '9') {
        if (++count > 9)
            return false;
        n = n * 10 + (r.s[0] - '0');
        r.s.remove_prefix(1);
    }
    if (count == 0 || r.s.size() != 1)
        return false;
    civil_time c;
    switch (r.s[0]) {
    case 'm':
        out = now - n * 60;
        return true;
    case 'h':
        out = now - n * 3600;
        return true;
    case 'd':
    case 'w':
        if (!local_date_of(now, c) || !add_days(c, -(r.s[0] == 'w' ? 7 * n : n)))
            return false;
        out = local(c);
        return true;
    default:
        return false;
    }
}

// The first instant of the local date days after now's.
bool day_start(int64_t now, int64_t days, int64_t& out)
{
    civil_time c;
    if (!local_date_of(now, c) || !add_days(c, days))
        return false;
    c.hour = c.minute = c.second = 0;
    out = local(c);
    return true;
}

// "HH:MM[:SS]"; with seconds when they are required.
bool parse_time(reader& r, civil_time& c, bool seconds)
{
    c.second = 0;
    if (!r.digits(2, c.hour) || !r.take(':') || !r.digits(2, c.minute))
        return false;
    if (r.take(':'))
        return r.digits(2, c.second);
    return !seconds;
}

} // namespace

bool parse_date(std::string_view text, int64_t now, int64_t& out)
{
    if (text == "now") {
        out = now;
        return true;
    }
    if (text == "today")
        return day_start(now, 0, out);
    if (text == "yesterday")
        return day_start(now, -1, out);
    if (!text.empty() && text[0] == '-')
        return parse_ago(reader{text}, now, out);

    reader r{text};
    civil_time c = {};
    if (!r.digits(4, c.year))
        return false;
    // The log's own form, as its stamps are pasted back.
    if (r.take('.')) {
        if (!r.digits(2, c.month) || !r.take('.') || !r.digits(2, c.day) || !r.take(' ') || !parse_time(r, c, true) ||
            !r.at_end() || !can_exist(c))
            return false;
        out = local(c);
        return true;
    }
    if (!r.take('-') || !r.digits(2, c.month) || !r.take('-') || !r.digits(2, c.day))
        return false;
    if (r.at_end()) {
        if (!can_exist(c))
            return false;
        out = local(c); // midnight, or the first instant after it where the clocks skip it
        return true;
    }
    bool iso = r.take('T');
    if (!iso && !r.take(' '))
        return false;
    if (!parse_time(r, c, false) || !can_exist(c))
        return false;
    if (r.at_end()) {
        out = local(c);
        return true;
    }
    // An offset from UTC names one instant, whatever the zone: only in the
    // ISO form, where it is written without a blank.
    int offset = 0;
    if (!iso)
        return false;
    if (!r.take('Z')) {
        bool minus = r.take('-');
        if (!minus && !r.take('+'))
            return false;
        int hours, minutes;
        if (!r.digits(2, hours) || !r.take(':') || !r.digits(2, minutes) || hours > 23 || minutes > 59)
            return false;
        offset = (hours * 60 + minutes) * 60 * (minus ? -1 : 1);
    }
    if (!r.at_end())
        return false;
    out = days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) * day_seconds +
          c.hour * 3600 + c.minute * 60 + c.second - offset;
    return true;
}
