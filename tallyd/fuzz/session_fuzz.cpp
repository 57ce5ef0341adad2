// tallyd fuzz target: bytes from a client, through a real socket pair into the
// session's read, line splitting, commands and close sequence.
#include "tallyd.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

static bool session_alive(const session* s)
{
    for (const session* p = sessions; p; p = p->next)
        if (p == s)
            return true;
    return false;
}

// Input: one flag byte (bit 0: the peer is root, else it is bounded), then
// the bytes the client sends, cut into separate reads at each 0xFF byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static bool ready = [] {
        poll_init();
        return true;
    }();
    (void)ready;
    // Lines reach the file through write(2), so the log is a real file.
    log_file = tmpfile();
    if (!log_file)
        abort();
    log_write_reset();

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0)
        abort();
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    session* s = session_new();
    s->sock = pair[0];
    if (!session_bind_peer(s, true, (data[0] & 1) ? 0 : 65534))
        abort(); // one session cannot be over any bound
    poll_register(pair[0], POLLIN, session_on_ready, s);

    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    while (session_alive(s)) {
        size_t cut = rest.find('\xff');
        std::string_view chunk = rest.substr(0, cut);
        if (!chunk.empty() && write(pair[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            abort();
        bool last = cut == std::string_view::npos;
        if (last) {
            close(pair[1]);
            pair[1] = -1;
        }
        // Passes as the dispatcher runs them, with the events poll reports,
        // until nothing is ready (or the session is gone).
        for (int turn = 0; turn < 4096 && session_alive(s); ++turn) {
            struct pollfd p = poll_fds[0];
            p.revents = 0;
            if (poll(&p, 1, 0) <= 0)
                break;
            session_on_ready(p.fd, p.revents, s);
            close_stopping_sessions();
            bounds_pass_done();
        }
        if (last)
            break;
        rest = rest.substr(cut + 1);
    }
    if (session_alive(s))
        abort(); // a hung-up session must have ended
    if (pair[1] >= 0)
        close(pair[1]);
    if (poll_count != 0)
        abort(); // its descriptor must have left the table

    // Every session's account ends with its stopserver line.
    std::string log_text;
    rewind(log_file);
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, log_file)) > 0;)
        log_text.append(chunk, n);
    std::string_view log(log_text);
    if (log.empty() || log.back() != '\n')
        abort();
    size_t prev = log.rfind('\n', log.size() - 2);
    std::string_view last_line = log.substr(prev == std::string_view::npos ? 0 : prev + 1);
    if (last_line.find("] stopserver") == std::string_view::npos)
        abort();
    fclose(log_file);
    log_file = nullptr;
    return 0;
}
