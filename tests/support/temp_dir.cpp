/*
 * Makes a fresh folder under /tmp through mkdtemp and deletes it with everything inside when the
 * object is destroyed. write joins a relative path onto it and hands off to write_file, which
 * creates any missing parent folders first.
 */
#include "temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace test_support {

temp_dir::temp_dir(const std::string& prefix)
{
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy of the
    // template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp " + tmpl);
    path = buf.data();
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path, ec);
}

std::string temp_dir::write(const std::string& relative, const std::string& text) const
{
    const std::string p = *this / relative;
    write_file(p, text);
    return p;
}

void write_file(const std::string& path, const std::string& data)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary) << data;
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // A stream that failed to open yields an empty string.
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace test_support
