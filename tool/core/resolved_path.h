// One place, however it is spelled: the form in which the tool compares paths.
#pragma once

#include <filesystem>
#include <system_error>

namespace corvel {

// `path` with every symbolic link resolved as far as it exists, the rest normalised. Where the
// links cannot be read (a folder on the way that may not be searched), the path as written,
// made absolute and normalised, so that two spellings of one place still compare equal.
inline std::filesystem::path resolvedPath(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
    if (!ec) return real;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

}  // namespace corvel
