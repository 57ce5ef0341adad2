// tallyreport: finding a log's rotated copies and reading files line by line,
// gzip included.
#include "input.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

extern char** environ;

namespace {

// Of a line too long to keep, -v shows the start.
constexpr size_t long_line_shown = 100;
const char long_line_note[] = "1 MiB or more; its first 100 bytes";

// logrotate's numbered names: PATH.N, or PATH.N.gz once compressed.
bool rotation_number(std::string_view entry, std::string_view base, unsigned long& n, bool& gz)
{
    if (entry.size() <= base.size() + 1 || entry.substr(0, base.size()) != base || entry[base.size()] != '.')
        return false;
    std::string_view rest = entry.substr(base.size() + 1);
    gz = rest.size() > 3 && rest.substr(rest.size() - 3) == ".gz";
    if (gz)
        rest.remove_suffix(3);
    if (rest.empty() || rest.size() > 9 || rest[0] == '0')
        return false;
    n = 0;
    for (char c : rest) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    return true;
}

} // namespace

line_feeder::line_feeder(tally& t) : t_(t), buf_(chunk + max_line) {}

void line_feeder::commit(size_t n)
{
    const char* p = buf_.data();
    const char* end = buf_.data() + held_ + n;
    while (const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)))) {
        size_t length = static_cast<size_t>(lf - p);
        if (skipping_)
            skipping_ = false;
        else if (length >= max_line)
            t_.add_flawed_line(std::string_view(p, long_line_shown), long_line_note);
        else
            t_.add_line(std::string_view(p, length));
        p = lf + 1;
    }
    held_ = static_cast<size_t>(end - p);
    if (skipping_ || held_ >= max_line) {
        if (!skipping_)
            t_.add_flawed_line(std::string_view(p, long_line_shown), long_line_note); // counted once
        skipping_ = true;
        held_ = 0;
    } else if (held_ > 0) {
        memmove(buf_.data(), p, held_);
    }
}

void line_feeder::add(const char* p, size_t n)
{
    while (n > 0) {
        size_t room = buf_.size() - held_, take = n < room ? n : room;
        memcpy(buf_.data() + held_, p, take);
        commit(take);
        p += take;
        n -= take;
    }
}

void line_feeder::end()
{
    if (held_ > 0 && !skipping_)
        t_.add_flawed_line(std::string_view(buf_.data(), held_), "no line feed at the end");
    held_ = 0;
    skipping_ = false;
}

namespace {

// Reads fd to its end, handing each line to the tally. A last piece without a
// line feed was torn off and counts as a line that does not parse.
bool feed(int fd, tally& t, std::string& error)
{
    line_feeder lines(t);
    for (;;) {
        ssize_t n = read(fd, lines.space(), lines.room());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        lines.commit(static_cast<size_t>(n));
    }
    lines.end();
    return true;
}

// gzip data goes through the system's gzip, so that unpacking runs beside the
// parsing on a second processor, as "zcat | ..." would.
bool feed_gzip(int fd, tally& t, std::string& error)
{
    return through_gzip(fd, [&](int out) { return feed(out, t, error) ? 1 : 0; }, error) == 1;
}

} // namespace

int through_gzip(int fd, const std::function<int(int)>& consume, std::string& error)
{
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) {
        error = strerror(errno);
        return 0;
    }
    fd_owner out(pipefd[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 0);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    static const char gzip_path[] = "/bin/gzip";
    char arg0[] = "gzip", arg1[] = "-dc";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t child;
    int rc = posix_spawn(&child, gzip_path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[1]);
    if (rc != 0) {
        error = std::string("cannot start ") + gzip_path + ": " + strerror(rc);
        return 0;
    }
    int result = consume(out.fd);
    close(out.release()); // a gzip still writing now ends on SIGPIPE
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (result == 1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        // gzip has said what was wrong on standard error.
        error = WIFEXITED(status) ? "gzip data is damaged or cut short"
                                  : std::string("gzip ended on signal ") + std::to_string(WTERMSIG(status));
        result = 0;
    }
    return result;
}

std::vector<log_file> rotated_set(const std::string& path, bool rotated, std::string& error)
{
    if (!rotated)
        return {{path, false}};
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* d = opendir(dir.c_str());
    if (!d) {
        error = dir + ": " + strerror(errno);
        return {{path, false}};
    }
    struct copy {
        unsigned long n;
        bool gz;
        std::string name;
    };
    std::vector<copy> copies;
    while (struct dirent* e = readdir(d)) {
        unsigned long n;
        bool gz;
        if (rotation_number(e->d_name, base, n, gz))
            copies.push_back({n, gz, e->d_name});
    }
    closedir(d);
    // Oldest first; while logrotate compresses a copy both forms may be
    // there for a moment, and the plain one is the whole one.
    std::sort(copies.begin(), copies.end(), [](const copy& a, const copy& b) {
        return a.n != b.n ? a.n > b.n : !a.gz && b.gz;
    });
    std::vector<log_file> files;
    for (size_t i = 0; i < copies.size(); ++i) {
        if (i > 0 && copies[i].n == copies[i - 1].n)
            continue;
        files.push_back({dir == "/" ? "/" + copies[i].name : dir + "/" + copies[i].name, true});
    }
    files.push_back({path, false});
    return files;
}

int open_log(const log_file& file, bool& gzip, std::string& error)
{
    // A rotated copy is one that logrotate made: a FIFO or a device among
    // them must not hold the report up. It is looked at before it is opened,
    // and opened without waiting in case it was swapped in between. A FILE
    // the admin names may be a pipe (tallyreport <(zcat ...)).
    struct stat st;
    if (file.rotated_copy && stat(file.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return -1;
    }
    fd_owner in(open(file.path.c_str(), O_RDONLY | O_CLOEXEC | (file.rotated_copy ? O_NONBLOCK : 0)));
    if (in.fd < 0) {
        error = strerror(errno);
        return -1;
    }
    if (file.rotated_copy) {
        if (fstat(in.fd, &st) < 0) {
            error = strerror(errno);
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            error = "not a regular file";
            return -1;
        }
        int flags = fcntl(in.fd, F_GETFL);
        if (flags < 0 || fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            error = strerror(errno);
            return -1;
        }
    }
    unsigned char magic[2];
    ssize_t got = pread(in.fd, magic, sizeof magic, 0);
    gzip = got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    if (got < 0 && errno == EISDIR) {
        error = strerror(errno);
        return -1;
    }
    return in.release();
}

bool read_log(const log_file& file, tally& t, std::string& error)
{
    if (file.path == "-")
        return feed(0, t, error);
    bool gzip = false;
    fd_owner in(open_log(file, gzip, error));
    if (in.fd < 0)
        return false;
    if (gzip)
        return feed_gzip(in.fd, t, error);
    return feed(in.fd, t, error);
}

int read_logs(const std::vector<std::string>& paths, bool rotated, tally& t, reading_position& where)
{
    int status = 0;
    for (auto& path : paths) {
        std::string error;
        where.begin(path, t);
        std::vector<log_file> files = rotated_set(path, rotated && path != "-", error);
        if (!error.empty()) {
            fprintf(stderr, "tallyreport: %s\n", error.c_str());
            status = 1;
        }
        for (auto& file : files) {
            where.begin(file.path, t);
            t.begin_file(file.path == "-" ? "(standard input)" : file.path);
            if (!read_log(file, t, error)) {
                fprintf(stderr, "tallyreport: %s: %s\n", file.path.c_str(), error.c_str());
                status = 1;
            }
        }
    }
    where.path.clear();
    return status;
}

void reading_position::say_out_of_memory(const tally& t) const
{
    if (path.empty())
        fprintf(stderr, "tallyreport: out of memory making the report of %zu groups\n", t.group_count());
    else
        fprintf(stderr, "tallyreport: out of memory at line %llu of %s (%zu groups so far); no report\n",
                static_cast<unsigned long long>(std::max<uint64_t>(t.lines - first_line, 1)), path.c_str(),
                t.group_count());
}
