// tallyreport tests: a zone set for the process (TZ) and put back after,
// for the tests that read local time in process.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <string>

struct zone {
    std::string old;
    bool had;
    explicit zone(const char* tz)
    {
        const char* o = getenv("TZ");
        had = o != nullptr;
        old = o ? o : "";
        setenv("TZ", tz, 1);
        tzset();
    }
    ~zone()
    {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    zone(const zone&) = delete;
    zone& operator=(const zone&) = delete;
};
