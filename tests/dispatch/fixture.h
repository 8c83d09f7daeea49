// Small helpers for tests that build configuration roots in temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace testfix {

namespace fs = std::filesystem;

// A fresh temporary folder, removed with everything in it when the test ends.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "corvel-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Writes `contents` to `file`, creating the folders above it.
inline void write(const fs::path& file, const std::string& contents) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << contents;
}

inline void append(const fs::path& file, const std::string& contents) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << contents;
}

// A pid that is certainly not running: above every pid the kernel hands out.
constexpr int deadPid = 2147483647;

inline std::string livePid() { return std::to_string(::getpid()); }

}  // namespace testfix
