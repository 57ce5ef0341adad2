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
    // The connecting process's uid (SO_PEERCRED); peer_known is false when it
    // could not be read, and the client is then trusted no more than a non-root one.
    uid_t peer_uid;
    bool peer_known;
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
// only, releasing nothing, so that a corrupt heap or a held stdio lock cannot
// stop it.
void close_all_sessions_raw(const char* reason);
