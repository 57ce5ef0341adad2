// cdready tests: temp directories, child processes with time limits, image
// tools, and a builder that writes ISO 9660 structures into a byte buffer.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cdready.h"

extern char** environ;

namespace testsupport {

inline std::string cdready_binary()
{
    return CDREADY_BIN;
}

// Empty on the host; qemu-i386 when the tool is a 32-bit binary.
inline std::vector<std::string> emulator()
{
    std::string e = CDREADY_EMULATOR;
    if (e.empty())
        return {};
    return {e};
}

struct temp_dir {
    std::string path;
    temp_dir()
    {
        char tmpl[] = "/tmp/cdready-test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

inline void write_file(const std::string& path, const std::string& data = "")
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

struct run_result {
    int status = -1;  // wait status, -1 when not started
    std::string out;
    std::string err;
    bool timed_out = false;
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs argv (searched in PATH) with extra environment entries, collects both
// streams, and kills it after timeout_s seconds.
inline run_result run(const std::vector<std::string>& args, int timeout_s = 120,
                      const std::vector<std::string>& extra_env = {}, const std::string& cwd = "")
{
    run_result res;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return res;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Extra entries replace inherited ones of the same name.
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra_env)
            replaced = replaced || x.rfind(name, 0) == 0;
        if (!replaced)
            env_store.push_back(entry);
    }
    for (const auto& e : extra_env)
        env_store.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    const int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (err != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return res;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            res.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, (int)left) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? res.out : res.err).append(buf, (size_t)n);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    waitpid(pid, &res.status, 0);
    return res;
}

// Runs the cdready binary (through the emulator on a 32-bit build).
inline run_result run_cdready(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                              const std::string& cwd = "", int timeout_s = 120)
{
    std::vector<std::string> argv = emulator();
    const bool emulated = !argv.empty();
    if (emulated) {
        // qemu-user would apply LD_PRELOAD to itself: hand the entries to the guest only.
        for (const auto& e : env) {
            argv.push_back("-E");
            argv.push_back(e);
        }
    }
    argv.push_back(cdready_binary());
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, timeout_s, emulated ? std::vector<std::string>{} : env, cwd);
}

// Runs a host tool that must succeed (image makers and the like).
inline bool tool(const std::vector<std::string>& args)
{
    const run_result r = run(args, 300);
    if (r.status != 0)
        fprintf(stderr, "%s failed (%d): %s\n", args[0].c_str(), r.status, r.err.c_str());
    return r.status == 0;
}

inline bool have_program(const char* name)
{
    return run({"sh", "-c", std::string("command -v ") + name}).status == 0;
}

// The --debug dump as the admins read it, built independently of dump_bytes.
inline std::string reference_dump(const char* title, const uint8_t* b, int n)
{
    std::string s = title ? std::string("< ") + title + " >" : "";
    s += "  " + std::string(60, '-') + "\n";
    for (int line = 0; line * 16 < n; ++line) {
        char label[16];
        snprintf(label, sizeof label, "%04d: ", line * 16 + 1);
        std::string hex = label, chars;
        for (int k = 0; k < 16 && line * 16 + k < n; ++k) {
            const uint8_t c = b[line * 16 + k];
            static const char digits[] = "0123456789ABCDEF";
            hex += digits[c >> 4];
            hex += digits[c & 15];
            hex += k == 7 ? " - " : (k == 3 || k == 11) ? "  " : " ";
            chars += (c >= 0x20 && c < 0x7F) ? (char)c : '.';
            if (k == 3 || k == 7 || k == 11)
                chars += '|';
        }
        hex.resize(58, ' ');
        chars.resize(19, ' ');
        s += "  " + hex + "   " + chars + "\n";
    }
    s += "  " + std::string(80, '-') + "\n";
    return s;
}

// Writes volume descriptors and directory records into a byte buffer, so a
// test states only the bytes it changes.
struct iso_fixture {
    std::vector<uint8_t> bytes;

    explicit iso_fixture(size_t sectors = 24) : bytes(sectors * SECTOR) {}

    uint8_t* at(size_t offset)
    {
        if (offset >= bytes.size())
            bytes.resize(offset + SECTOR);
        return bytes.data() + offset;
    }
    static void put32(uint8_t* p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            p[i] = (uint8_t)(v >> (8 * i));   // little-endian half
            p[7 - i] = (uint8_t)(v >> (8 * i));  // big-endian half
        }
    }
    // A volume descriptor of the given type at a sector, with the root record.
    void descriptor(size_t sector, uint8_t type, uint32_t root_extent, uint32_t root_length,
                    const char* escape = nullptr)
    {
        uint8_t* d = at(sector * SECTOR);
        d[0] = type;
        memcpy(d + 1, "CD001", 5);
        d[6] = 1;
        if (escape)
            memcpy(d + 88, escape, strlen(escape));
        if (type != 255) {
            uint8_t* r = d + 156;
            r[0] = 34;
            put32(r + 2, root_extent);
            put32(r + 10, root_length);
            r[25] = 0x02;
            r[32] = 1;
        }
    }
    void primary(uint32_t root_extent = 20, uint32_t root_length = 2048) { descriptor(16, 1, root_extent, root_length); }
    void terminator(size_t sector) { descriptor(sector, 255, 0, 0); }

    // One directory record at offset; returns its length. The identifier is
    // taken as raw bytes; the system-use bytes follow a pad byte when needed.
    size_t record(size_t offset, uint32_t extent, uint32_t length, uint8_t flags, const std::string& ident,
                  const std::string& system_use = "")
    {
        const size_t n = ident.size();
        const size_t pad = (n % 2 == 0) ? 1 : 0;
        const size_t total = 33 + n + pad + system_use.size();
        uint8_t* r = at(offset);
        r[0] = (uint8_t)total;
        put32(r + 2, extent);
        put32(r + 10, length);
        r[25] = flags;
        r[32] = (uint8_t)n;
        memcpy(r + 33, ident.data(), n);
        memcpy(r + 33 + n + pad, system_use.data(), system_use.size());
        return total;
    }
    // "." and ".." of a directory whose records start at sector extent.
    size_t dots(uint32_t extent, uint32_t length, uint32_t parent_extent, uint32_t parent_length)
    {
        size_t off = extent * SECTOR;
        off += record(off, extent, length, 0x02, std::string(1, '\0'));
        off += record(off, parent_extent, parent_length, 0x02, std::string(1, '\1'));
        return off;
    }
    static std::string nm(const std::string& name, int length_override = -1)
    {
        std::string e = "NM";
        e += (char)(length_override >= 0 ? length_override : (int)(5 + name.size()));
        e += '\1';
        e += '\0';
        return e + name;
    }
    static std::string ucs2(const std::string& ascii)
    {
        std::string s;
        for (char c : ascii) {
            s += '\0';
            s += c;
        }
        return s;
    }
    void save(const std::string& path) const
    {
        std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    }
};

}  // namespace testsupport
