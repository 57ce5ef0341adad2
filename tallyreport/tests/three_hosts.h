// tallyreport's tests: a store of three hosts whose sessions all carry pid
// 100, which the store and the filters' tests both read.
#pragma once

namespace three_hosts {

// Three hosts whose sessions all carry pid 100: one log would take them for
// one pid's runs, lost and in doubt.
inline const char host_a[] = "2026.03.01 10:00:00 [100] startserver pid=100 user=alice\n"
                             "2026.03.01 10:00:01 [100] startapp word\n"
                             "2026.03.01 10:00:05 [100] stopapp word\n"
                             "2026.03.01 10:00:05 [100] stopserver\n";
inline const char host_b[] = "2026.03.01 10:00:00 [100] startserver pid=100 user=bob\n"
                             "2026.03.01 10:00:05 [100] startapp word\n"
                             "2026.03.01 10:00:05 [100] startapp excel\n"
                             "2026.03.01 10:00:09 [100] stopapp word\n"
                             "2026.03.01 10:00:10 [100] stopapp excel (crash)\n"
                             "2026.03.01 10:00:10 [100] stopserver (crash)\n";
inline const char host_c[] = "2026.03.01 10:00:01 [100] startserver pid=100 user=alice\n"
                             "2026.03.01 10:00:01 [100] startapp word\n"
                             "2026.03.01 10:00:07 [100] stopapp word\n"
                             "2026.03.01 10:00:07 [100] stopserver\n";

} // namespace three_hosts
