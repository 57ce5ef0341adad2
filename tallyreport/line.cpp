// tallyreport: reading one line of tallyd's log.
#include "line.h"

#include <string.h>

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

int days_in_month(int y, int m)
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
