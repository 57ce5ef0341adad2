// tallyd: sessions, their application lists, line splitting, the four commands,
// the log line format and the close sequences.
#include "tallyd.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

session* sessions;
FILE* log_file;

// Set whenever a session is marked stopping, so that the pass after an idle
// turn need not walk thousands of sessions to find none.
static bool some_stopping;

// The time stamp changes once a second; formatting it once per second keeps
// the per-line cost near that of the write itself.
static struct {
    time_t when = -1;
    char text[256];
    long gmtoff; // read by the fault path, which must not call localtime
} stamp;

static long last_gmtoff()
{
    return stamp.gmtoff;
}

static const char* or_null(const char* s)
{
    return s ? s : "(null)";
}

static void mark_stopping(session* s, const char* reason)
{
    s->state = SESSION_STOPPING;
    s->reason = reason;
    some_stopping = true;
}

session* session_new()
{
    auto* s = static_cast<session*>(calloc(1, sizeof(session)));
    if (!s)
        return nullptr;
    s->state = SESSION_CONNECTED;
    s->sock = -1;
    s->connected_at = time(nullptr);
    s->peer_uid = static_cast<uid_t>(-1);
    s->next = sessions;
    sessions = s;
    return s;
}

void log_event(session* s, const char* format, ...)
{
    if (!log_file)
        return;
    time_t now = time(nullptr);
    if (now != stamp.when) {
        struct tm tm;
        localtime_r(&now, &tm);
        strftime(stamp.text, sizeof stamp.text, "%Y.%m.%d %H:%M:%S", &tm);
        stamp.gmtoff = tm.tm_gmtoff;
        stamp.when = now;
    }
    // The whole line goes to the stream in one piece when it fits the buffer,
    // which spares three locked stdio calls on the busiest path.
    char line[1024];
    int head = snprintf(line, sizeof line, "%s [%d] ", stamp.text, s->pid);
    va_list ap;
    va_start(ap, format);
    int body = vsnprintf(line + head, sizeof line - static_cast<size_t>(head), format, ap);
    va_end(ap);
    if (body >= 0 && static_cast<size_t>(head + body) + 1 < sizeof line) {
        line[head + body] = '\n';
        fwrite(line, 1, static_cast<size_t>(head + body) + 1, log_file);
    } else {
        line[head] = '\0'; // a long message: the prefix, then the message as it comes
        fputs(line, log_file);
        va_start(ap, format);
        vfprintf(log_file, format, ap);
        va_end(ap);
        fputc('\n', log_file);
    }
    fflush(log_file);
}

app_entry* app_add(session* s, const char* name)
{
    // The entry and its copy of the name share one allocation: one malloc a
    // "startapp" line, and free(entry) releases both.
    size_t len = name ? strlen(name) + 1 : 0;
    auto* e = static_cast<app_entry*>(malloc(sizeof(app_entry) + len));
    if (!e)
        return nullptr;
    e->name = name ? reinterpret_cast<char*>(e + 1) : nullptr;
    if (name)
        memcpy(e->name, name, len);
    e->started_at = time(nullptr);
    e->next = s->apps;
    s->apps = e;
    return e;
}

void app_remove(session* s, const char* name)
{
    for (app_entry** link = &s->apps; *link; link = &(*link)->next) {
        app_entry* e = *link;
        // Given no name, the newest entry goes whatever its name; an entry
        // without a name only matches that case.
        if (name && (!e->name || strcmp(e->name, name) != 0))
            continue;
        *link = e->next;
        free(e);
        return;
    }
}

static bool is_scanf_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The name a client may record: root reports for anyone; everyone else is
// recorded under its own account, or its uid when it has none.
static char* recorded_user(const session* s, const char* claimed, size_t len)
{
    if (s->peer_known && s->peer_uid == 0)
        return strndup(claimed, len);
    if (s->peer_known) {
        struct passwd pw, *found = nullptr;
        char buf[4096];
        if (getpwuid_r(s->peer_uid, &pw, buf, sizeof buf, &found) == 0 && found)
            return strndup(found->pw_name, 32);
    }
    char num[24];
    snprintf(num, sizeof num, "%u", static_cast<unsigned>(s->peer_uid));
    return strdup(num);
}

// "%d %32s": the number is stored as soon as it is converted, the name only
// when a non-empty run follows. A number beyond the int range is clamped to it
// (the C library's own conversion would be undefined there).
static void parse_startserver(session* s, const char* arg)
{
    const char* p = arg;
    while (is_scanf_space(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value <= static_cast<long long>(INT_MAX) + 1)
            value = value * 10 + (*p - '0');
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        value = INT_MAX;
    if (value < INT_MIN)
        value = INT_MIN;
    s->pid = static_cast<int32_t>(value);

    while (is_scanf_space(*p))
        ++p;
    size_t len = 0;
    while (len < 32 && p[len] && !is_scanf_space(p[len]))
        ++len;
    if (len == 0)
        return;
    char* user = recorded_user(s, p, len);
    if (!user) {
        mark_stopping(s, strerror(ENOMEM));
        return;
    }
    free(s->user);
    s->user = user;
}

void handle_command(session* s, char* line)
{
    char* arg = strchr(line, ' ');
    if (arg)
        *arg++ = '\0';

    if (strcmp(line, "startserver") == 0) {
        if (arg)
            parse_startserver(s, arg);
        log_event(s, "startserver pid=%d user=%s", s->pid, or_null(s->user));
        if (s->state != SESSION_STOPPING || s->reason == nullptr)
            s->state = SESSION_STARTED;
    } else if (strcmp(line, "startapp") == 0) {
        log_event(s, "startapp %s", or_null(arg));
        if (!app_add(s, arg))
            mark_stopping(s, strerror(ENOMEM));
    } else if (strcmp(line, "stopapp") == 0) {
        log_event(s, "stopapp %s", or_null(arg));
        app_remove(s, arg);
    } else if (strcmp(line, "stopserver") == 0) {
        s->state = SESSION_STOPPING;
        some_stopping = true;
    }
}

// Appends n bytes to the unfinished line; false when memory ran out.
static bool hold(session* s, const char* data, size_t n)
{
    if (n == 0)
        return true;
    auto* grown = static_cast<char*>(realloc(s->inbuf, s->inlen + n + 1));
    if (!grown)
        return false;
    memcpy(grown + s->inlen, data, n);
    s->inbuf = grown;
    s->inlen += static_cast<unsigned>(n);
    s->inbuf[s->inlen] = '\0';
    return true;
}

static void drop_held(session* s)
{
    free(s->inbuf);
    s->inbuf = nullptr;
    s->inlen = 0;
}

// Takes the next complete line out of the n bytes at *data, NUL-terminated in
// place, and advances past its line feed; none when no line feed is left. The
// bytes stay where they are, so a line costs no copy unless it began in an
// earlier read.
static char* next_line(char** data, size_t* n)
{
    auto* lf = static_cast<char*>(memchr(*data, '\n', *n));
    if (!lf)
        return nullptr;
    char* line = *data;
    *lf = '\0';
    *n -= static_cast<size_t>(lf - line) + 1;
    *data = lf + 1;
    return line;
}

void session_input(session* s, char* data, size_t n)
{
    while (char* line = next_line(&data, &n)) {
        if (s->inlen == 0) {
            handle_command(s, line);
            continue;
        }
        // The line began in an earlier read: complete it from inbuf.
        // (text after a NUL byte is never seen, so copying up to it is enough)
        if (!hold(s, line, strlen(line))) {
            drop_held(s);
            mark_stopping(s, strerror(ENOMEM));
            return;
        }
        handle_command(s, s->inbuf);
        drop_held(s);
    }
    if (n > 0 && !hold(s, data, n)) {
        drop_held(s);
        mark_stopping(s, strerror(ENOMEM));
        return;
    }
    // A line that has outgrown the cap is not a line this protocol sends; it
    // ends the session as a failed read would, before it can exhaust memory.
    if (s->inlen > SESSION_MAX_PENDING) {
        drop_held(s);
        mark_stopping(s, strerror(EMSGSIZE));
    }
}

int session_on_ready(int fd, int revents, void* context)
{
    auto* s = static_cast<session*>(context);
    ssize_t got = 0;
    if (revents & POLLIN) {
        char buf[SESSION_READ_SIZE];
        got = read(fd, buf, sizeof buf);
        if (got < 0) {
            mark_stopping(s, strerror(errno));
            return 0;
        }
        if (got > 0) {
            session_input(s, buf, static_cast<size_t>(got));
            if (s->state == SESSION_STOPPING && s->reason)
                return 0; // the input itself ended the session, with its reason
        } else {
            // End of stream without the hang-up: the client shut down only its
            // sending side. Stop asking for input; the hang-up still comes.
            poll_set_events(fd, 0);
        }
    }
    if (s->state == SESSION_STOPPING) {
        s->reason = nullptr;
        return 0;
    }
    // A hang-up is a crash only once every byte the client sent has been read;
    // until then the descriptor stays readable and later passes read on.
    if ((revents & POLLHUP) && got == 0)
        mark_stopping(s, "crash");
    return 0;
}

void session_close(session* s, const char* reason)
{
    for (app_entry* e = s->apps; e; e = e->next) {
        if (reason)
            log_event(s, "stopapp %s (%s)", or_null(e->name), reason);
        else
            log_event(s, "stopapp %s", or_null(e->name));
    }
    while (app_entry* e = s->apps) {
        s->apps = e->next;
        free(e);
    }
    if (reason)
        log_event(s, "stopserver (%s)", reason);
    else
        log_event(s, "stopserver");
    poll_unregister(s->sock);
    if (s->sock >= 0)
        close(s->sock);
    for (session** link = &sessions; *link; link = &(*link)->next) {
        if (*link == s) {
            *link = s->next;
            break;
        }
    }
    free(s->user);
    free(s->inbuf);
    free(s);
}

void close_all_sessions(const char* reason)
{
    session* next;
    for (session* s = sessions; s; s = next) {
        next = s->next;
        session_close(s, reason);
    }
}

void close_stopping_sessions()
{
    if (!some_stopping)
        return;
    some_stopping = false;
    session* next;
    for (session* s = sessions; s; s = next) {
        next = s->next;
        if (s->state == SESSION_STOPPING)
            session_close(s, s->reason);
    }
}

// ---- the fault path: write(2) and plain arithmetic only ---------------------

namespace {
struct raw_line {
    char buf[1024];
    size_t len = 0;
    void put(const char* s)
    {
        for (; *s && len < sizeof buf - 1; ++s)
            buf[len++] = *s;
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
        while (n > 0 && len < sizeof buf - 1)
            buf[len++] = tmp[--n];
    }
};

// Local time from the offset the last ordinary log line used (civil-from-days,
// after Howard Hinnant), so that no time-zone lock is taken.
void put_stamp(raw_line& l)
{
    long long t = static_cast<long long>(time(nullptr)) + last_gmtoff();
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
    long long y = yoe + era * 400 + (m <= 2);
    l.put_num(y, 4);
    l.put(".");
    l.put_num(m, 2);
    l.put(".");
    l.put_num(d, 2);
    l.put(" ");
    l.put_num(secs / 3600, 2);
    l.put(":");
    l.put_num(secs / 60 % 60, 2);
    l.put(":");
    l.put_num(secs % 60, 2);
}

void raw_event(int fd, const session* s, const char* a, const char* b, const char* reason)
{
    raw_line l;
    put_stamp(l);
    l.put(" [");
    l.put_num(s->pid);
    l.put("] ");
    l.put(a);
    if (b) {
        l.put(" ");
        l.put(b);
    }
    if (reason) {
        l.put(" (");
        l.put(reason);
        l.put(")");
    }
    l.buf[l.len++] = '\n';
    ssize_t ignored = write(fd, l.buf, l.len);
    (void)ignored;
}
} // namespace

void close_all_sessions_raw(const char* reason)
{
    if (!log_file)
        return;
    int fd = fileno(log_file);
    for (session* s = sessions; s; s = s->next) {
        for (app_entry* e = s->apps; e; e = e->next)
            raw_event(fd, s, "stopapp", or_null(e->name), reason);
        raw_event(fd, s, "stopserver", nullptr, reason);
        if (s->sock >= 0)
            close(s->sock);
    }
}
