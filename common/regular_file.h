// Reads a file that must be a regular file, whole, without ever waiting on it.
//
// Whatever sits at a path the program reads is the user's: a FIFO there would
// stall the reader (opening one waits for a writer), a link to /dev/zero would
// feed it without end.  So the file is opened non-blocking, refused unless it is
// a regular file, and refused when it holds more than `limit` bytes.  A file
// that shrinks while it is read gives the bytes it still holds; nothing is
// mapped, so no later change of the file can fault the reader.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace ombrel {

struct RegularFileRead {
    std::string bytes;
    // 0, or why the read failed: the errno of the failing call, EINVAL for a
    // file that is not a regular file, EFBIG for one larger than the limit.
    int error = 0;
    explicit operator bool() const { return error == 0; }
};

RegularFileRead readRegularFile(const std::filesystem::path& path, std::size_t limit);

}  // namespace ombrel
