// tallyd: sessions, their application lists, line splitting, the four commands,
// the log line format and the close sequences.
#include "tallyd.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

session* sessions;
FILE* log_file;

// Set whenever a session is marked stopping, so that the pass after an idle
// turn need not walk thousands of sessions to find none.
static bool some_stopping;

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
    // (wrapping after 2^32 accepts costs the round robin one pass)
    static uint32_t accepted;
    s->turn = ++accepted;
    s->next = sessions;
    sessions = s;
    return s;
}

void log_event(session* s, const char* format, ...)
{
    if (!log_file)
        return;
    int saved = errno;
    char msg[1024];
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    if (len < 0) {
        errno = saved;
        return;
    }
    if (static_cast<size_t>(len) < sizeof msg) {
        log_line(s->pid, msg, static_cast<size_t>(len));
    } else {
        std::string big(static_cast<size_t>(len) + 1, '\0');
        va_start(ap, format);
        vsnprintf(big.data(), big.size(), format, ap);
        va_end(ap);
        log_line(s->pid, big.data(), static_cast<size_t>(len));
    }
    errno = saved;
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
        usage_uncharge(s, app_entry_cost(e->name ? strlen(e->name) : 0));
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
static char* recorded_user(session* s, const char* claimed, size_t len)
{
    if (!s->usage)
        return strndup(claimed, len);
    return strdup(usage_name(s));
}

// The real uid of a running process, from /proc; -1 when there is none.
static long process_uid(long long pid)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/%lld/status", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[2048];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    const char* uid = strstr(buf, "\nUid:");
    if (!uid)
        return -1;
    return strtol(uid + 5, nullptr, 10);
}

// The process number a client may record: root reports for anyone; everyone
// else only for a process running under its own uid, and otherwise its session
// records the process that connected, as with the user name.
static int32_t recorded_pid(const session* s, int32_t claimed)
{
    if (!s->usage)
        return claimed;
    if (claimed > 0 && process_uid(claimed) == static_cast<long>(usage_uid(s)))
        return claimed;
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(s->sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred)
        return static_cast<int32_t>(cred.pid);
    return 0;
}

// Bounded sessions list at most SESSION_MAX_APPS entries, so a walk is cheap.
static unsigned count_apps(const session* s)
{
    unsigned n = 0;
    for (const app_entry* e = s->apps; e; e = e->next)
        ++n;
    return n;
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
    s->pid = recorded_pid(s, static_cast<int32_t>(value));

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
        // A user other than root ends its session at its bounds, as at the
        // line cap, before the line is logged.
        size_t cost = app_entry_cost(arg ? strlen(arg) : 0);
        if (s->usage && ((arg && strlen(arg) > APP_NAME_MAX) || count_apps(s) >= SESSION_MAX_APPS)) {
            mark_stopping(s, strerror(EMSGSIZE));
            return;
        }
        if (!usage_charge(s, cost)) {
            mark_stopping(s, strerror(ENOBUFS));
            return;
        }
        log_event(s, "startapp %s", or_null(arg));
        if (!app_add(s, arg)) {
            usage_uncharge(s, cost);
            mark_stopping(s, strerror(ENOMEM));
        }
    } else if (strcmp(line, "stopapp") == 0) {
        log_event(s, "stopapp %s", or_null(arg));
        app_remove(s, arg);
    } else if (strcmp(line, "stopserver") == 0) {
        s->state = SESSION_STOPPING;
        some_stopping = true;
    }
}

// Appends n bytes to the unfinished line; 0, or the error number that ends
// the session: ENOMEM, or ENOBUFS past the user's bound.
static int hold(session* s, const char* data, size_t n)
{
    if (n == 0)
        return 0;
    if (!usage_charge(s, n))
        return ENOBUFS;
    auto* grown = static_cast<char*>(realloc(s->inbuf, s->inlen + n + 1));
    if (!grown) {
        usage_uncharge(s, n);
        return ENOMEM;
    }
    memcpy(grown + s->inlen, data, n);
    s->inbuf = grown;
    s->inlen += static_cast<unsigned>(n);
    s->inbuf[s->inlen] = '\0';
    return 0;
}

static void drop_held(session* s)
{
    usage_uncharge(s, s->inlen);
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

// True once the session ends with a reason: the rest of its input is dropped.
static bool ended(const session* s)
{
    return s->state == SESSION_STOPPING && s->reason;
}

void session_input(session* s, char* data, size_t n)
{
    while (char* line = next_line(&data, &n)) {
        if (s->inlen == 0) {
            handle_command(s, line);
        } else {
            // The line began in an earlier read: complete it from inbuf.
            // (text after a NUL byte is never seen, so copying up to it is enough)
            if (int err = hold(s, line, strlen(line))) {
                drop_held(s);
                mark_stopping(s, strerror(err));
                return;
            }
            handle_command(s, s->inbuf);
            drop_held(s);
        }
        if (ended(s))
            return;
    }
    if (int err = n > 0 ? hold(s, data, n) : 0) {
        drop_held(s);
        mark_stopping(s, strerror(err));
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
        if (!session_may_read(s))
            return 0; // its user's share of this pass is spent; read later
        char buf[SESSION_READ_SIZE];
        got = read(fd, buf, sizeof buf);
        if (got < 0) {
            mark_stopping(s, strerror(errno));
            return 0;
        }
        if (got > 0) {
            session_input(s, buf, static_cast<size_t>(got));
            if (ended(s))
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
    // Each entry leaves the list right after its line, and the session is
    // marked once its stopserver line is out: a fault in the middle of a close
    // then makes the fault path write only the lines still missing.
    while (app_entry* e = s->apps) {
        if (reason)
            log_event(s, "stopapp %s (%s)", or_null(e->name), reason);
        else
            log_event(s, "stopapp %s", or_null(e->name));
        s->apps = e->next;
        usage_uncharge(s, app_entry_cost(e->name ? strlen(e->name) : 0));
        free(e);
    }
    if (reason)
        log_event(s, "stopserver (%s)", reason);
    else
        log_event(s, "stopserver");
    s->closed = true;
    poll_unregister(s->sock);
    if (s->sock >= 0)
        close(s->sock);
    for (session** link = &sessions; *link; link = &(*link)->next) {
        if (*link == s) {
            *link = s->next;
            break;
        }
    }
    usage_detach(s);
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

void close_all_sessions_raw(const char* reason)
{
    if (!log_file)
        return;
    int fd = fileno(log_file);
    for (session* s = sessions; s; s = s->next) {
        if (s->closed)
            continue;
        for (app_entry* e = s->apps; e; e = e->next)
            log_line_raw(fd, s->pid, "stopapp", or_null(e->name), reason);
        log_line_raw(fd, s->pid, "stopserver", nullptr, reason);
        if (s->sock >= 0)
            close(s->sock);
    }
}
