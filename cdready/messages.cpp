// cdready: the option flags and the messages they gate, below every step so
// that the steps never call up into the driver.
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "cdready.h"

cdready_flags cdready;

void gated_perror(const char* fmt, ...)
{
    const int saved = errno;
    char msg[PATH_BUF];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    errno = saved;
    if (!cdready.quiet_flag)
        perror(msg);
}
