// tallyd: how a line reaches the log file (escaped, whole, in one write(2), a
// torn line ended before the next) and the fault path's writers, which take no
// lock of the C library.
#include "tallyd.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

static struct {
    // The time stamp changes once a second; formatting it once per second
    // keeps the per-line cost near that of the write itself.
    time_t when = -1;
    char text[256];
    long gmtoff; // read by the fault path, which must not call localtime
    // The file ends inside a line of ours: a write failed part-way. The next
    // write ends that fragment first, so that no line is glued onto it.
    bool torn;
    bool failing; // the last line did not reach the file whole
    unsigned long lost;
} lw;

void log_write_reset()
{
    lw.torn = false;
    lw.failing = false;
    lw.lost = 0;
}

void log_file_switched()
{
    // A fragment left by a failed write stays in the old file; the new one
    // starts with a whole line.
    lw.torn = false;
}

const char* log_stamp()
{
    time_t now = time(nullptr);
    if (now != lw.when) {
        struct tm tm;
        localtime_r(&now, &tm);
        strftime(lw.text, sizeof lw.text, "%Y.%m.%d %H:%M:%S", &tm);
        lw.gmtoff = tm.tm_gmtoff;
        lw.when = now;
    }
    return lw.text;
}

// C0 control bytes and DEL become '#' and three octal digits, as rsyslog
// writes them, so that a client cannot start a line of its own or steer a
// terminal. Bytes from 0x80 up stay, so that UTF-8 stays readable.
static bool is_escaped(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// out holds at least 4 * n bytes; returns the bytes written there.
static size_t escape_into(char* out, const char* in, size_t n)
{
    char* o = out;
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        if (!is_escaped(c)) {
            *o++ = static_cast<char>(c);
            continue;
        }
        *o++ = '#';
        *o++ = static_cast<char>('0' + (c >> 6));
        *o++ = static_cast<char>('0' + ((c >> 3) & 7));
        *o++ = static_cast<char>('0' + (c & 7));
    }
    return static_cast<size_t>(o - out);
}

// Writes all n bytes, ending a torn line first; returns 0 or the error number.
// Signal-safe: the fault path uses it too (and then never syslogs).
static int write_whole(int fd, const char* line, size_t n)
{
    struct iovec iov[2] = {{const_cast<char*>("\n"), lw.torn ? 1u : 0u}, {const_cast<char*>(line), n}};
    int first = lw.torn ? 0 : 1;
    size_t line_done = 0;
    while (first < 2) {
        ssize_t w = writev(fd, iov + first, 2 - first);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            int err = w < 0 ? errno : EIO;
            if (line_done > 0)
                lw.torn = true;
            return err;
        }
        auto done = static_cast<size_t>(w);
        if (first == 0) { // a one-byte vector is written whole or not at all
            done -= 1;
            lw.torn = false; // the fragment is ended
            first = 1;
        }
        line_done += done;
        iov[1].iov_base = static_cast<char*>(iov[1].iov_base) + done;
        iov[1].iov_len -= done;
        if (iov[1].iov_len == 0)
            first = 2;
    }
    lw.torn = false;
    return 0;
}

void log_line(int32_t pid, const char* message, size_t len)
{
    if (!log_file)
        return;
    char head[64];
    int head_len = snprintf(head, sizeof head, "%s [%d] ", log_stamp(), pid);
    // Ordinary lines fit the stack; a long one (a long name from root) takes
    // the heap for as long as it is written.
    char small[2048];
    std::string big;
    size_t need = static_cast<size_t>(head_len) + 4 * len + 1;
    char* line = small;
    if (need > sizeof small) {
        big.resize(need);
        line = big.data();
    }
    memcpy(line, head, static_cast<size_t>(head_len));
    size_t n = static_cast<size_t>(head_len) + escape_into(line + head_len, message, len);
    line[n++] = '\n';

    int err = write_whole(fileno(log_file), line, n);
    if (err == 0) {
        if (lw.failing) {
            syslog(LOG_INFO, "log writes resumed, %lu lines lost\n", lw.lost);
            lw.failing = false;
            lw.lost = 0;
        }
        return;
    }
    ++lw.lost;
    if (!lw.failing) {
        lw.failing = true;
        syslog(LOG_ERR, "log write failed: %s\n", strerror(err));
    }
}

// ---- the fault path: write(2), send(2) and plain arithmetic only --------------

namespace {

// Big enough for any line the daemon takes in (one held line plus one read,
// every byte escaped); it lives in untouched pages until a fault uses it.
char raw_buf[4 * (SESSION_MAX_PENDING + SESSION_READ_SIZE) + 512];

struct raw_line {
    size_t len = 0;
    void put(const char* s, size_t n)
    {
        n = n < (sizeof raw_buf - len - 1) / 4 ? n : (sizeof raw_buf - len - 1) / 4;
        len += escape_into(raw_buf + len, s, n);
    }
    void put(const char* s) { put(s, strlen(s)); }
    void put_raw(const char* s, size_t n)
    {
        for (size_t i = 0; i < n && len < sizeof raw_buf - 2; ++i)
            raw_buf[len++] = s[i];
    }
    void put_num(long long v, int width = 0)
    {
        char tmp[24];
        int n = 0;
        bool neg = v < 0;
        unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            tmp[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        while (n < width)
            tmp[n++] = '0';
        if (neg)
            tmp[n++] = '-';
        while (n > 0 && len < sizeof raw_buf - 1)
            raw_buf[len++] = tmp[--n];
    }
};

struct civil {
    long long year, month, day, secs;
};

// Local time from the offset the last ordinary stamp used (civil-from-days,
// after Howard Hinnant), so that no time-zone lock is taken.
civil civil_now()
{
    long long t = static_cast<long long>(time(nullptr)) + lw.gmtoff;
    long long days = t / 86400, secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (m <= 2), m, d, secs};
}

void put_clock(raw_line& l, long long secs)
{
    l.put_num(secs / 3600, 2);
    l.put(":");
    l.put_num(secs / 60 % 60, 2);
    l.put(":");
    l.put_num(secs % 60, 2);
}

} // namespace

void log_line_raw(int fd, int32_t pid, const char* word, const char* name, const char* reason)
{
    raw_line l;
    civil c = civil_now();
    l.put_num(c.year, 4);
    l.put(".");
    l.put_num(c.month, 2);
    l.put(".");
    l.put_num(c.day, 2);
    l.put(" ");
    put_clock(l, c.secs);
    l.put(" [");
    l.put_num(pid);
    l.put("] ");
    l.put(word);
    if (name) {
        l.put(" ");
        l.put(name);
    }
    if (reason) {
        l.put(" (");
        l.put(reason);
        l.put(")");
    }
    raw_buf[l.len++] = '\n';
    write_whole(fd, raw_buf, l.len);
}

// The C library's syslog() takes its own lock and the time-zone lock; a fault
// may strike while either is held. This writes the same datagram, in the same
// format ("<PRI>Mmm dd hh:mm:ss tallyd[PID]: message"), on a socket of its own.
void syslog_raw(int priority, const char* message, long number)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    raw_line l;
    l.put("<");
    l.put_num(LOG_DAEMON | priority);
    l.put(">");
    civil c = civil_now();
    l.put(months + 3 * (c.month - 1), 3);
    l.put(c.day < 10 ? "  " : " ");
    l.put_num(c.day);
    l.put(" ");
    put_clock(l, c.secs);
    l.put(" tallyd[");
    l.put_num(getpid());
    l.put("]: ");
    // The message is a fixed text that may hold one "%d" for the number; it
    // goes as it is, line feed included, as syslog() sends it.
    const char* pct = strstr(message, "%d");
    if (pct) {
        l.put_raw(message, static_cast<size_t>(pct - message));
        l.put_num(number);
        l.put_raw(pct + 2, strlen(pct + 2));
    } else {
        l.put_raw(message, strlen(message));
    }

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, "/dev/log", sizeof "/dev/log");
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
            // A stream socket takes the terminating NUL as the record's end.
            size_t n = l.len + (type == SOCK_STREAM ? 1 : 0);
            raw_buf[l.len] = '\0';
            ssize_t ignored = send(fd, raw_buf, n, MSG_NOSIGNAL);
            (void)ignored;
            close(fd);
            return;
        }
        int err = errno;
        close(fd);
        if (err != EPROTOTYPE)
            return;
    }
}
