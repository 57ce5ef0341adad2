// tallyd: program entry, daemonisation, the listening socket, accept, the log
// file, the exit handler and the signals.
#include "tallyd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <initializer_list>

static const char socket_path[] = "/var/run/brisande.tallyd.socket";
static const char log_path[] = "/var/log/brisande.log";

static struct {
    int listen_fd = -1;
    // Handlers only note the signal and wake poll through this pipe; the
    // clean-up runs from the main loop, where stdio, syslog and free are safe.
    int signal_pipe[2] = {-1, -1};
    volatile sig_atomic_t pending_signal = 0;
    // While descriptors are exhausted the listening socket stays readable, so
    // it is left out of the poll set until this time (monotonic seconds).
    bool accept_paused = false;
    struct timespec accept_resume = {};
} g;

static void daemonize()
{
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        syslog(LOG_ERR, "failed to open /dev/null: %s\n", strerror(errno));
        exit(1);
    }
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "fork failed: %s\n", strerror(errno));
        exit(1);
    }
    if (pid > 0)
        _exit(0);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // Started with a standard descriptor closed, /dev/null may itself be 0, 1 or 2.
    if (null_fd > 2)
        close(null_fd);
    if (setsid() < 0) {
        syslog(LOG_ERR, "setsid failed: %s\n", strerror(errno));
        exit(1);
    }
}

// Thousands of sessions need thousands of descriptors; the soft limit is
// usually far below what the hard limit allows.
static void raise_descriptor_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

static int open_listen_socket()
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "failed to create unix domain socket: %s\n", strerror(errno));
        return -1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socket_path, sizeof socket_path);
    // remove a stale socket if present, we're moving in
    unlink(socket_path);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        syslog(LOG_ERR, "failed to bind to socket: %s\n", strerror(errno));
        return -1;
    }
    chmod(socket_path, 0666);
    listen(fd, 10);
    return fd;
}

static struct timespec monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

static int accept_client(int fd, int, void*)
{
    int client = accept(fd, nullptr, nullptr);
    if (client < 0) {
        int err = errno;
        syslog(LOG_ERR, "accept: %s\n", strerror(err));
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            poll_set_events(fd, 0);
            g.accept_paused = true;
            g.accept_resume = monotonic_now();
            g.accept_resume.tv_sec += 1;
        }
        return 0;
    }
    session* s = session_new();
    if (!s) {
        close(client);
        syslog(LOG_ERR, "accept: %s\n", strerror(ENOMEM));
        return 0;
    }
    s->sock = client;
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
        s->peer_uid = cred.uid;
        s->peer_known = true;
    }
    if (!poll_register(client, POLLIN, session_on_ready, s)) {
        // No table slot: give the connection up as if the record had failed.
        sessions = s->next;
        free(s);
        close(client);
        syslog(LOG_ERR, "accept: %s\n", strerror(ENOMEM));
    }
    return 0;
}

static void resume_accepting()
{
    if (!g.accept_paused)
        return;
    struct timespec now = monotonic_now();
    if (now.tv_sec > g.accept_resume.tv_sec ||
        (now.tv_sec == g.accept_resume.tv_sec && now.tv_nsec >= g.accept_resume.tv_nsec)) {
        g.accept_paused = false;
        poll_set_events(g.listen_fd, POLLIN);
    }
}

static void open_log_file()
{
    log_file = fopen(log_path, "a");
    if (!log_file) {
        syslog(LOG_ERR, "couldn't open %s: %s\n", log_path, strerror(errno));
        exit(1);
    }
}

static void close_log_file()
{
    if (log_file) {
        fclose(log_file);
        log_file = nullptr;
    }
}

static void on_exit_cleanup()
{
    close_all_sessions(nullptr);
    syslog(LOG_INFO, "exiting\n");
    closelog();
    close_log_file();
}

// A real fault: memory may be corrupt and the fault may have struck inside
// stdio, malloc or syslog. Write the lines with write(2), release nothing and
// leave with _exit; an alarm ends the process should a lock held by the
// interrupted code block syslog.
[[noreturn]] static void on_fault(int sig)
{
    alarm(5);
    syslog(LOG_INFO, "received signal %d\n", sig);
    close_all_sessions_raw("killed");
    syslog(LOG_INFO, "exiting\n");
    closelog();
    _exit(1);
}

static void on_signal(int sig, siginfo_t* info, void*)
{
    // SA_RESETHAND has already restored SIGSEGV's default action, so a further
    // fault ends the process at once.
    if (sig == SIGSEGV && info && info->si_code > 0)
        on_fault(sig);
    int saved = errno;
    if (!g.pending_signal)
        g.pending_signal = sig;
    ssize_t ignored = write(g.signal_pipe[1], "", 1);
    (void)ignored;
    errno = saved;
}

static int drain_signal_pipe(int fd, int, void*)
{
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    return 0;
}

static void install_signal_handlers()
{
    if (pipe2(g.signal_pipe, O_NONBLOCK | O_CLOEXEC) < 0)
        g.signal_pipe[0] = g.signal_pipe[1] = -1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGHUP, SIGINT})
        sigaddset(&sa.sa_mask, s);
    for (int s : {SIGTERM, SIGHUP, SIGINT, SIGSEGV}) {
        // Reads restart after a signal: an interrupted read is no failed read.
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        if (s == SIGSEGV)
            sa.sa_flags |= SA_RESETHAND | SA_NODEFER;
        sigaction(s, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
}

[[noreturn]] static void end_on_signal(int sig)
{
    if (sig == SIGSEGV)
        signal(SIGSEGV, SIG_DFL);
    syslog(LOG_INFO, "received signal %d\n", sig);
    close_all_sessions("killed");
    exit(1);
}

int main()
{
    openlog("tallyd", LOG_PID, LOG_DAEMON);
    daemonize();
    atexit(on_exit_cleanup);
    install_signal_handlers();
    raise_descriptor_limit();
    poll_init();
    if (g.signal_pipe[0] >= 0)
        poll_register(g.signal_pipe[0], POLLIN, drain_signal_pipe, nullptr);
    g.listen_fd = open_listen_socket();
    if (g.listen_fd == -1)
        exit(1);
    poll_register(g.listen_fd, POLLIN, accept_client, nullptr);
    syslog(LOG_INFO, "started\n");
    open_log_file();
    for (;;) {
        poll_dispatch();
        close_stopping_sessions();
        if (g.pending_signal)
            end_on_signal(g.pending_signal);
        resume_accepting();
    }
}
