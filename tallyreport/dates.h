// tallyreport: the dates an admin types for --since and --until.
#pragma once

#include <stdint.h>

#include <string_view>

// Reads one of:
//   YYYY-MM-DD                        the first instant of that local date
//   YYYY-MM-DD HH:MM[:SS]             local time
//   YYYY-MM-DDTHH:MM[:SS][Z|+HH:MM|-HH:MM]
//                                     local time, or the offset's time
//   YYYY.MM.DD HH:MM:SS               the log's own form, local time
//   now, today, yesterday             now, the first instant of today's or
//                                     of yesterday's local date
//   -N followed by m, h, d or w       N minutes or hours before now, or N
//                                     days or weeks before now on the local
//                                     calendar (the same time of day)
// Local times are read as the log's stamps are: one that the start of
// daylight saving skips as mktime reads it, one that its end repeats as the
// earlier instant. now: the instant that the last three count from. False
// when the text is none of these, or names a date or time that cannot exist.
bool parse_date(std::string_view text, int64_t now, int64_t& out);
