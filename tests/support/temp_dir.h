// A fresh folder under /tmp for one test, removed with everything in it when
// the test is done.
#pragma once

#include <string>

namespace test_support {

struct temp_dir {
    // prefix names the folder, so that one left by a killed test says whose it is.
    explicit temp_dir(const std::string& prefix = "brisande-test");
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::string operator/(const std::string& relative) const { return path + "/" + relative; }
    // Writes text to the relative path (its folders made) and returns the whole path.
    std::string write(const std::string& relative, const std::string& text = "") const;

    std::string path;
};

// Writes a whole file, making its folders; reads one whole ("" when it cannot).
void write_file(const std::string& path, const std::string& data = "");
std::string read_file(const std::string& path);

}  // namespace test_support
