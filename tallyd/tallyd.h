// tallyd: the records, tables and operations shared by the daemon's three parts
// (session protocol and log, poll dispatcher, start-up and signals).
#pragma once

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

// ---- poll dispatcher -------------------------------------------------------

typedef int (*poll_callback)(int fd, int revents, void* context);

struct poll_handler {
    poll_callback callback;
    void* context;
};

extern struct pollfd* poll_fds;
extern struct poll_handler* poll_handlers;
extern int poll_capacity;
extern int poll_count;

void poll_init();
// Returns 0 when the arrays cannot be enlarged; they are then left as they were.
int poll_grow(int n);
// Returns 1, or 0 only when the table could not grow (out of memory).
int poll_register(int fd, int events, poll_callback callback, void* context);
int poll_unregister(int fd);
// Changes the requested events of the first slot holding fd; 1 if found.
int poll_set_events(int fd, int events);
void poll_dispatch();
// Frees both arrays and empties the table (tests and the fuzz target).
void poll_reset();

// ---- sessions and the log --------------------------------------------------

enum {
    SESSION_CONNECTED = 0,
    SESSION_STARTED = 2,
    SESSION_STOPPING = 3,
};

// A session may hold at most this many bytes that no line feed ends yet.
constexpr unsigned SESSION_MAX_PENDING = 64 * 1024;
constexpr size_t SESSION_READ_SIZE = 8192;

// What a client that is not root may make the daemon hold. Real sessions list
// dozens of applications with names of at most 260 UTF-16 characters (780
// bytes of UTF-8); the bounds sit far above that. Root is bound only by
// SESSION_MAX_PENDING.
constexpr unsigned SESSION_MAX_APPS = 256;
constexpr size_t APP_NAME_MAX = 4096;               // bytes
constexpr unsigned UID_MAX_SESSIONS = 32;
constexpr size_t UID_MAX_BYTES = 4 * 1024 * 1024;   // held input, entries and names
// Descriptors that sessions of users other than root may never take, so that
// root still gets in when many users together fill the table.
constexpr unsigned ROOT_RESERVED_FDS = 64;
// Reads one such user's sessions may make in one dispatch pass: a pass stays
// short however many of them flood, so that every other client is served soon.
constexpr int UID_READS_PER_PASS = 4;

struct uid_usage;

struct app_entry {
    app_entry* next;
    time_t started_at;
    char* name; // stored right behind the entry; none for a "startapp" line without a space
};

struct session {
    session* next;
    int state;
    const char* reason;
    int sock;
    int32_t pid;
    time_t connected_at;
    char* user;
    char* inbuf; // bytes of the unfinished line, exactly inlen of them
    unsigned inlen;
    app_entry* apps;
    // The user other than root that this session counts against (by the uid
    // SO_PEERCRED reports, or the uid no account has when that could not be
    // read); none for root, which is bound only by SESSION_MAX_PENDING.
    uid_usage* usage;
    uint32_t turn; // accept order, for sharing a user's reads fairly
    bool closed;   // its close lines are written, its record not yet released
};

extern session* sessions;
extern FILE* log_file;

session* session_new();
int session_on_ready(int fd, int revents, void* context);
// The session's handling of n received bytes: line splitting, commands and the
// cap on unfinished input. session_on_ready calls it after each read.
void session_input(session* s, char* data, size_t n);
void handle_command(session* s, char* line);
app_entry* app_add(session* s, const char* name);
void app_remove(session* s, const char* name);
void log_event(session* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void session_close(session* s, const char* reason);
void close_all_sessions(const char* reason);
void close_stopping_sessions();

// For the fault path: writes every open session's close lines with write(2)
// only, taking no lock and releasing nothing, so that a corrupt heap or a lock
// held by the interrupted code cannot stop it.
void close_all_sessions_raw(const char* reason);

// ---- per-user bounds (bounds.cpp) --------------------------------------------

// Sets how many sessions users other than root may hold in all, from the
// descriptor limit.
void bounds_set_descriptor_limit(unsigned long limit);
// Counts a new session against its peer's uid (nothing for root); false, and
// nothing counted, when that user or all such users are at their session bound.
bool session_bind_peer(session* s, bool known, uid_t uid);
// Ends the session's count against its user, with the input it still holds;
// its entries are uncharged as they are released.
void usage_detach(session* s);
// Counts n more bytes against the session's user; false when that passes the
// user's bound (nothing is counted then). Always true for root.
bool usage_charge(session* s, size_t n);
void usage_uncharge(session* s, size_t n);
// The uid of a bounded session's user; (uid_t)-1 when it is not known.
uid_t usage_uid(const session* s);
// The account name of a bounded session's user, looked up once.
const char* usage_name(session* s);
// Whether the session may read in this pass; false leaves its bytes waiting.
bool session_may_read(session* s);
// Ends a dispatch pass for the read shares.
void bounds_pass_done();
// Bytes an application entry with a name of len bytes counts for.
size_t app_entry_cost(size_t len);

// ---- writing log lines (log_write.cpp) ---------------------------------------

// The current time stamp text, formatted once a second.
const char* log_stamp();
// Writes "STAMP [pid] message\n" with control bytes in the message escaped, in
// one write(2); reports the first failure and the recovery to syslog.
void log_line(int32_t pid, const char* message, size_t len);
// The fault path's line: stamp, pid and parts, escaped, write(2) only.
void log_line_raw(int fd, int32_t pid, const char* word, const char* name, const char* reason);
// syslog without the C library's locks, for the fault path.
void syslog_raw(int priority, const char* message, long number);
// The log descriptor now names a new file (after a rotation).
void log_file_switched();
// Forgets the torn-line and failure state (tests and the fuzz target).
void log_write_reset();
