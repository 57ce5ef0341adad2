// cdready tests: the cdready binary and image tools as child processes, and
// a builder that writes ISO 9660 structures into a byte buffer.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cdready.h"
#include "process.h"
#include "temp_dir.h"

namespace testsupport {

using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;
using run_result = test_support::outcome;

inline std::string cdready_binary()
{
    return CDREADY_BIN;
}

// Runs argv (searched in PATH) with extra environment entries, collects both
// streams, and kills it after timeout_s seconds.
inline run_result run(const std::vector<std::string>& args, int timeout_s = 120,
                      const std::vector<std::string>& extra_env = {}, const std::string& cwd = "")
{
    test_support::command c;
    c.argv = args;
    c.env = extra_env;
    c.cwd = cwd;
    c.timeout = std::chrono::seconds(timeout_s);
    return test_support::run(c);
}

// Runs the cdready binary (through the emulator on a 32-bit build); env
// entries are the program's own environment.
inline run_result run_cdready(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                              const std::string& cwd = "", int timeout_s = 120)
{
    test_support::tool_launch launch;
    launch.program = cdready_binary();
    launch.args = args;
    launch.guest_env = env;
    test_support::command c = test_support::tool_command(launch);
    c.cwd = cwd;
    c.timeout = std::chrono::seconds(timeout_s);
    return test_support::run(c);
}

// Runs a host tool that must succeed (image makers and the like).
inline bool tool(const std::vector<std::string>& args)
{
    const run_result r = run(args, 300);
    if (r.exit_code != 0)
        fprintf(stderr, "%s failed (exit %d, signal %d): %s\n", args[0].c_str(), r.exit_code, r.signal,
                r.err.c_str());
    return r.exit_code == 0;
}

inline bool have_program(const char* name)
{
    return run({"sh", "-c", std::string("command -v ") + name}).exit_code == 0;
}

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

// Bytes this process has read so far through read(2) and its kin, from the
// page cache or not (rchar in /proc/self/io): the work a walk does, in a
// figure that a busy machine does not change.
inline uint64_t bytes_read_so_far()
{
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

}  // namespace testsupport
