// tallyd: program entry, daemonisation, the listening socket, accept, the log
// file, the exit handler and the signals.
#include "tallyd.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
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
    // Written once the daemon serves; its end without a byte tells the
    // starting process that start-up failed.
    int ready_fd = -1;
    // Connections refused at a user's session bound, reported at most once a
    // second so that refusals cannot flood syslog.
    unsigned long refused = 0;
    uid_t refused_uid = 0;
    time_t refused_reported = -2;
    // The file the log path named when the daemon opened it. Rotation renames
    // or removes it; the main loop then opens the path again. An inotify
    // watch on the file says at once when it was moved or lost a link; a
    // stat of the path after each pass, at most twice a second, is the
    // fallback (every idle pass ends within a second). No line pays for either.
    dev_t log_dev = 0;
    ino_t log_ino = 0;
    int log_watch_fd = -1;
    int log_watch = -1;
    bool log_check_now = false;
    struct timespec log_check_at = {};
    bool reopen_failing = false;
} g;

// The starting process waits for the daemon's word: 0 once it serves, 1 when
// start-up failed (the daemon ended without a word) or took longer than a
// minute, so that whoever started it sees a failed start as failed.
[[noreturn]] static void await_start_up(pid_t daemon, int fd)
{
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, 60000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            kill(daemon, SIGKILL);
            _exit(1);
        }
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        _exit(n == 1 ? 0 : 1);
    }
}

static void daemonize()
{
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        syslog(LOG_ERR, "failed to open /dev/null: %s\n", strerror(errno));
        exit(1);
    }
    int ready[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) < 0)
        ready[0] = ready[1] = -1;
    // Started with a standard descriptor closed, the pipe must not land
    // where /dev/null is about to go.
    for (int& end : ready) {
        if (end >= 0 && end <= 2) {
            int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
            close(end);
            end = moved;
        }
    }
    if (ready[0] < 0 || ready[1] < 0) {
        close(ready[0]);
        close(ready[1]);
        ready[0] = ready[1] = -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "fork failed: %s\n", strerror(errno));
        exit(1);
    }
    if (pid > 0) {
        if (ready[0] < 0)
            _exit(0); // no pipe to wait on: the word cannot come
        close(ready[1]);
        await_start_up(pid, ready[0]);
    }
    if (ready[0] >= 0)
        close(ready[0]);
    g.ready_fd = ready[1];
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

static void report_serving()
{
    if (g.ready_fd < 0)
        return;
    ssize_t ignored = write(g.ready_fd, "", 1);
    (void)ignored;
    close(g.ready_fd);
    g.ready_fd = -1;
}

// Thousands of sessions need thousands of descriptors; the soft limit is
// usually far below what the hard limit allows.
static void raise_descriptor_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return;
    if (rl.rlim_cur < rl.rlim_max) {
        struct rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            rl = raised;
    }
    bounds_set_descriptor_limit(rl.rlim_cur == RLIM_INFINITY ? ~0UL : static_cast<unsigned long>(rl.rlim_cur));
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

static bool time_reached(const struct timespec& now, const struct timespec& when)
{
    return now.tv_sec > when.tv_sec || (now.tv_sec == when.tv_sec && now.tv_nsec >= when.tv_nsec);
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
    struct ucred cred;
    socklen_t len = sizeof cred;
    bool known = getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
    session* s = session_new();
    if (!s) {
        close(client);
        syslog(LOG_ERR, "accept: %s\n", strerror(ENOMEM));
        return 0;
    }
    s->sock = client;
    if (!session_bind_peer(s, known, known ? cred.uid : 0)) {
        // Over the user's session bound: closed at once and never logged.
        sessions = s->next;
        free(s);
        close(client);
        ++g.refused;
        g.refused_uid = known ? cred.uid : static_cast<uid_t>(-1);
        return 0;
    }
    if (!poll_register(client, POLLIN, session_on_ready, s)) {
        // No table slot: give the connection up as if the record had failed.
        usage_detach(s);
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
    if (time_reached(monotonic_now(), g.accept_resume)) {
        g.accept_paused = false;
        poll_set_events(g.listen_fd, POLLIN);
    }
}

static void report_refusals()
{
    if (g.refused == 0)
        return;
    struct timespec now = monotonic_now();
    if (now.tv_sec - g.refused_reported < 1)
        return;
    syslog(LOG_ERR, "refused %lu connections at the per-user session limit, the last from uid %u\n", g.refused,
           static_cast<unsigned>(g.refused_uid));
    g.refused = 0;
    g.refused_reported = now.tv_sec;
}

// A new log is for root and the admins (group adm, where there is one), and
// never for everyone, whatever the starter's file-creation mask.
static void give_log_its_owner(int fd)
{
    fchmod(fd, 0640);
    struct group gr, *found = nullptr;
    char buf[4096];
    if (getgrnam_r("adm", &gr, buf, sizeof buf, &found) == 0 && found) {
        int ignored = fchown(fd, static_cast<uid_t>(-1), found->gr_gid);
        (void)ignored;
    }
}

// The log is opened without following a symbolic link (one planted there
// would make root write elsewhere) and without blocking (a FIFO planted there
// would hang start-up), and only a regular file is taken.
static int open_log_fd()
{
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(log_path, flags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(log_path, flags | O_CREAT | O_EXCL, 0640);
        if (fd >= 0)
            give_log_its_owner(fd);
        else if (errno == EEXIST)
            fd = open(log_path, flags);
    }
    if (fd < 0)
        return -1;
    struct stat st;
    int err = fstat(fd, &st) < 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err) {
        close(fd);
        errno = err;
        return -1;
    }
    fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    return fd;
}

static void remember_log_file(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0) {
        g.log_dev = st.st_dev;
        g.log_ino = st.st_ino;
    }
    if (g.log_watch_fd < 0)
        return;
    if (g.log_watch >= 0)
        inotify_rm_watch(g.log_watch_fd, g.log_watch);
    // Should the path already name another file, the once-a-second stat
    // still finds that out.
    g.log_watch = inotify_add_watch(g.log_watch_fd, log_path, IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB | IN_DONT_FOLLOW);
}

static int on_log_event(int fd, int, void*)
{
    alignas(struct inotify_event) char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    g.log_check_now = true;
    return 0;
}

static void watch_log_file()
{
    g.log_watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g.log_watch_fd >= 0 && !poll_register(g.log_watch_fd, POLLIN, on_log_event, nullptr)) {
        close(g.log_watch_fd);
        g.log_watch_fd = -1;
    }
}

static void open_log_file()
{
    int fd = open_log_fd();
    if (fd >= 0) {
        remember_log_file(fd);
        log_file = fdopen(fd, "a");
        if (!log_file)
            close(fd);
    }
    if (!log_file) {
        syslog(LOG_ERR, "couldn't open %s: %s\n", log_path, strerror(errno));
        exit(1);
    }
    log_stamp(); // the fault path reads the zone offset this leaves
}

// Log rotation renames the file (or removes it) and leaves the daemon to
// start a new one: once the path no longer names the file being written, it
// is opened again, with the checks of the first open, and every later line
// goes there. Lines written in between land in the renamed file, so none is
// lost. The new descriptor takes the old one's number, so the stream and the
// fault path need not know. While the path cannot be opened (a link planted
// there, say) the old file keeps the lines, and the failure is reported once.
static void follow_log_path()
{
    struct timespec now = monotonic_now();
    if (!log_file || (!g.log_check_now && !time_reached(now, g.log_check_at)))
        return;
    g.log_check_now = false;
    g.log_check_at = now;
    g.log_check_at.tv_nsec += 500 * 1000 * 1000;
    if (g.log_check_at.tv_nsec >= 1000 * 1000 * 1000) {
        g.log_check_at.tv_nsec -= 1000 * 1000 * 1000;
        g.log_check_at.tv_sec += 1;
    }
    struct stat st;
    if (lstat(log_path, &st) == 0 && st.st_dev == g.log_dev && st.st_ino == g.log_ino)
        return;
    int fd = open_log_fd();
    if (fd < 0) {
        if (!g.reopen_failing) {
            g.reopen_failing = true;
            syslog(LOG_ERR, "couldn't reopen %s: %s\n", log_path, strerror(errno));
        }
        return;
    }
    remember_log_file(fd);
    int moved = dup3(fd, fileno(log_file), O_CLOEXEC);
    close(fd);
    if (moved < 0)
        return;
    log_file_switched();
    if (g.reopen_failing) {
        g.reopen_failing = false;
        syslog(LOG_INFO, "reopened %s\n", log_path);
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

// A SIGSEGV ends the daemon as a fault, once its lines are out: the default
// action, raised again, lets the service manager record a crash (and restart
// the daemon) instead of an ordinary exit. No exit handler runs on that way
// out, so the callers write "exiting" themselves.
[[noreturn]] static void die_by_fault()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigset_t segv;
    sigemptyset(&segv);
    sigaddset(&segv, SIGSEGV);
    sigprocmask(SIG_UNBLOCK, &segv, nullptr);
    raise(SIGSEGV);
    _exit(1); // not reached: the default action ends the process
}

// A real fault: memory may be corrupt and the fault may have struck inside
// stdio, malloc, syslog or the time-zone code, holding their locks. The close
// lines go first, with write(2) only; then the syslog lines on a socket of our
// own; nothing takes a lock or releases memory. The alarm only guards against
// a write that never returns.
[[noreturn]] static void on_fault(int sig)
{
    alarm(5);
    close_all_sessions_raw("killed");
    syslog_raw(LOG_INFO, "received signal %d\n", sig);
    syslog_raw(LOG_INFO, "exiting\n", 0);
    die_by_fault();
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
    if (sig != SIGSEGV)
        exit(1);
    on_exit_cleanup();
    die_by_fault();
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
    watch_log_file();
    open_log_file();
    report_serving();
    for (;;) {
        poll_dispatch();
        close_stopping_sessions();
        bounds_pass_done();
        if (g.pending_signal)
            end_on_signal(g.pending_signal);
        resume_accepting();
        report_refusals();
        follow_log_path();
    }
}
