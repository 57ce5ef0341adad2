// tallyreport: reading a fleet's central store. A second thread opens the
// files of the hosts it takes, in turn, and unpacks the gzip ones while the
// calling thread rebuilds the runs, as "zcat | ..." would use two processors.
#include "store.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

// The system's zlib, loaded at run time when it is there. A store holds
// thousands of small files, and a process started for each costs more than
// unpacking it (6 to 14 ms a process on the machine this was measured on);
// where the library is missing, each file goes through the system's gzip.
struct zlib_api {
    decltype(&inflateInit2_) init = nullptr;
    decltype(&inflate) step = nullptr;
    decltype(&inflateReset) reset = nullptr;
    decltype(&inflateEnd) end = nullptr;

    bool load()
    {
        void* lib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return false;
        init = reinterpret_cast<decltype(init)>(dlsym(lib, "inflateInit2_"));
        step = reinterpret_cast<decltype(step)>(dlsym(lib, "inflate"));
        reset = reinterpret_cast<decltype(reset)>(dlsym(lib, "inflateReset"));
        end = reinterpret_cast<decltype(end)>(dlsym(lib, "inflateEnd"));
        return init && step && reset && end;
    }
};

constexpr size_t batch_bytes = 512 << 10;
constexpr size_t batches_queued = 4; // what the reading thread may run ahead

// What the reading thread hands over, many small files at a time: the steps
// in order, and the bytes of their data.
struct batch {
    struct step {
        enum kind_t { HOST, FILE, DATA, DONE, FAILED, OUT_OF_MEMORY, END } kind;
        size_t index;       // HOST: the host; FILE: the file of the current host
        size_t from, bytes; // DATA: where in data
        std::string error;  // FAILED
    };
    std::vector<step> steps;
    std::unique_ptr<char[]> data{new char[batch_bytes]}; // not cleared: it is written before it is read
    size_t used = 0;
};

// The batches in order, bounded; stop() releases a reader that waits.
class batch_queue {
public:
    // False once the queue was stopped: the reader gives up.
    bool push(std::unique_ptr<batch> b)
    {
        std::unique_lock<std::mutex> lock(m_);
        room_.wait(lock, [this] { return stopped_ || q_.size() < batches_queued; });
        if (stopped_)
            return false;
        q_.push_back(std::move(b));
        ready_.notify_one();
        return true;
    }
    // Null when the queue was stopped and is empty.
    std::unique_ptr<batch> pop()
    {
        std::unique_lock<std::mutex> lock(m_);
        ready_.wait(lock, [this] { return stopped_ || !q_.empty(); });
        if (q_.empty())
            return nullptr;
        std::unique_ptr<batch> b = std::move(q_.front());
        q_.pop_front();
        room_.notify_one();
        return b;
    }
    void stop()
    {
        std::lock_guard<std::mutex> lock(m_);
        stopped_ = true;
        room_.notify_all();
        ready_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable room_, ready_;
    std::deque<std::unique_ptr<batch>> q_;
    bool stopped_ = false;
};

const char damaged[] = "gzip data is damaged or cut short";

// The reading thread. Its calls that return a bool return false once the
// queue was stopped.
class reader {
public:
    reader(host_queue& hosts, batch_queue& q) : hosts_(hosts), q_(q) { zlib_ = api_.load(); }

    void run()
    {
        try {
            const std::vector<host_files>& all = hosts_.hosts();
            for (size_t h; (h = hosts_.take()) < all.size();) {
                step(batch::step::HOST, h);
                for (size_t f = 0; f < all[h].files.size(); ++f) {
                    step(batch::step::FILE, f);
                    if (!read_file(all[h].files[f]))
                        return;
                }
            }
            step(batch::step::END, 0);
            flush();
        } catch (const std::bad_alloc&) {
            b_.reset();
            try {
                b_ = std::make_unique<batch>();
                b_->steps.push_back({batch::step::OUT_OF_MEMORY, 0, 0, 0, {}});
                flush();
            } catch (const std::bad_alloc&) {
                q_.stop(); // the other side finds no more batches: see read_hosts
            }
        }
    }

private:
    host_queue& hosts_;
    batch_queue& q_;
    zlib_api api_;
    bool zlib_ = false;
    std::unique_ptr<batch> b_ = std::make_unique<batch>();

    bool flush()
    {
        if (!q_.push(std::move(b_)))
            return false;
        b_ = std::make_unique<batch>();
        return true;
    }
    void step(batch::step::kind_t kind, size_t index, std::string error = {})
    {
        b_->steps.push_back({kind, index, 0, 0, std::move(error)});
    }
    // Room for data: where to write, and how much fits.
    bool room(char*& at, size_t& n)
    {
        if (b_->used == batch_bytes && !flush())
            return false;
        at = b_->data.get() + b_->used;
        n = batch_bytes - b_->used;
        return true;
    }
    void wrote(size_t n)
    {
        if (n == 0)
            return;
        auto& steps = b_->steps;
        if (!steps.empty() && steps.back().kind == batch::step::DATA)
            steps.back().bytes += n;
        else
            steps.push_back({batch::step::DATA, 0, b_->used, n, {}});
        b_->used += n;
    }

    bool read_file(const log_file& file)
    {
        std::string error;
        bool gzip = false;
        fd_owner in(open_log(file, gzip, error));
        if (in.fd < 0) {
            step(batch::step::FAILED, 0, error);
            return true;
        }
        std::string failure;
        int ok = !gzip ? copy(in.fd, failure) : zlib_ ? inflate_file(in.fd, failure) : gzip_file(in.fd, failure);
        if (ok < 0)
            return false;
        if (ok)
            step(batch::step::DONE, 0);
        else
            step(batch::step::FAILED, 0, failure);
        return true;
    }

    // Reads fd to its end: 1 when whole, 0 when it failed (with failure
    // set), -1 when the queue was stopped.
    int copy(int fd, std::string& failure)
    {
        for (;;) {
            char* at;
            size_t n;
            if (!room(at, n))
                return -1;
            ssize_t got = read(fd, at, n);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                failure = strerror(errno);
                return 0;
            }
            if (got == 0)
                return 1;
            wrote(static_cast<size_t>(got));
        }
    }

    // As "gzip -dc": members one after another; anything else after the
    // last one, or an end before it, is damage, after the lines before it.
    int inflate_file(int fd, std::string& failure)
    {
        z_stream z{};
        if (api_.init(&z, 15 + 16, ZLIB_VERSION, static_cast<int>(sizeof z)) != Z_OK)
            throw std::bad_alloc();
        struct ender {
            zlib_api& api;
            z_stream& z;
            ~ender() { api.end(&z); }
        } end{api_, z};
        unsigned char in[64 << 10];
        bool member_ended = false;
        for (;;) {
            if (z.avail_in == 0) {
                ssize_t got = read(fd, in, sizeof in);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0) {
                    failure = strerror(errno);
                    return 0;
                }
                if (got == 0) {
                    if (member_ended)
                        return 1;
                    failure = damaged;
                    return 0;
                }
                z.next_in = in;
                z.avail_in = static_cast<uInt>(got);
            }
            if (member_ended) {
                api_.reset(&z); // the next member
                member_ended = false;
            }
            char* at;
            size_t n;
            if (!room(at, n))
                return -1;
            z.next_out = reinterpret_cast<Bytef*>(at);
            z.avail_out = static_cast<uInt>(n);
            int rc = api_.step(&z, Z_NO_FLUSH);
            wrote(n - z.avail_out);
            if (rc == Z_STREAM_END) {
                member_ended = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                failure = damaged;
                return 0;
            }
        }
    }

    // Without zlib: the system's gzip in a child process, as for one log.
    int gzip_file(int fd, std::string& failure)
    {
        return through_gzip(fd, [&](int out) { return copy(out, failure); }, failure);
    }
};

} // namespace

bool read_hosts(host_queue& queue, tally& t, store_events& events)
{
    const std::vector<host_files>& hosts = queue.hosts();
    batch_queue q;
    reader r(queue, q);
    // Whichever way this thread leaves (memory may run out here), the
    // reading thread is released and joined.
    struct joiner {
        batch_queue& q;
        std::thread th;
        ~joiner()
        {
            q.stop();
            if (th.joinable())
                th.join();
        }
    } j{q, {}};
    try {
        j.th = std::thread([&r] { r.run(); });
    } catch (const std::system_error&) {
        throw std::bad_alloc(); // no thread could be had: the memory or the threads ran out
    }
    line_feeder lines(t);
    bool ok = true;
    size_t host = 0;
    const log_file* file = nullptr;
    for (;;) {
        std::unique_ptr<batch> b = q.pop();
        if (!b)
            throw std::bad_alloc(); // the reading thread ran out of memory
        for (auto& s : b->steps) {
            switch (s.kind) {
            case batch::step::HOST:
                host = s.index;
                t.begin_host(hosts[host].name);
                break;
            case batch::step::FILE:
                file = &hosts[host].files[s.index];
                events.file_begins(file->path);
                break;
            case batch::step::DATA:
                lines.add(b->data.get() + s.from, s.bytes);
                break;
            case batch::step::DONE:
                lines.end();
                break;
            case batch::step::FAILED:
                lines.end();
                events.file_failed(host, file->path, s.error);
                ok = false;
                break;
            case batch::step::OUT_OF_MEMORY:
                throw std::bad_alloc();
            case batch::step::END:
                return ok;
            }
        }
    }
}
