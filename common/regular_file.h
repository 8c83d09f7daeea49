// Reading a small file that someone else may have put in place: a settings or key file, a
// release file, a property list. Such a path can hold anything the machine can: a named
// pipe that no one writes to, a link to /dev/zero, a sparse file of terabytes. None of them
// may stall the caller or fill its memory. And writing a new file at such a path, where
// whatever is already there is never written through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel {

// The whole contents of the regular file at `file` (links followed), at most `limit` bytes.
// Opens without blocking, so a named pipe is refused at once instead of waiting for a
// writer. Throws std::system_error naming the file: the error of open or read, EISDIR for a
// folder, EINVAL for any other file that is not a regular file (pipe, device, socket), and
// EFBIG when the file holds more than `limit` bytes (told by its size before anything is
// read, and checked again while reading, since a file can grow meanwhile).
std::string readRegularFile(const std::filesystem::path& file, std::uint64_t limit);

// The same read for callers that pass over what they cannot read: 0 with the contents in
// `contents`, or the error code readRegularFile would throw (the contents are then left
// unspecified). Throws only std::bad_alloc.
int tryReadRegularFile(const std::filesystem::path& file, std::uint64_t limit, std::string& contents);

// Creates `file` as a new regular file of mode 0600 holding `bytes`. Returns false, writing
// nothing, when anything is at `file` already (a link there is not followed). Throws
// std::system_error naming the file for any other failure, once the file it made is gone
// again: a half-written file is never left behind.
bool writeNewFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace ombrel
