// Incremental reader of a growing JSONL file: hands each new complete line to a callback
// and starts over (through a reset callback) when the file was replaced or rewritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

// Modification time in nanoseconds since the epoch; nullopt stands for "no date" (distant past).
using FileTime = std::optional<std::int64_t>;

class Lines {
public:
    using Reset = std::function<void()>;
    using Accept = std::function<void(std::string_view line)>;

    // Reads what was appended since the last call. Returns the modification date read at the
    // start of the call. Throws PlatformError for file errors.
    FileTime read(const std::filesystem::path& file, const Reset& reset, const Accept& accept);
    // The same with the attributes supplied by the caller.
    void read(const std::filesystem::path& file, std::uint64_t size, FileTime modified,
              std::optional<std::uint64_t> inode, const Reset& reset, const Accept& accept);

    // Filled in by the line reader's implementation (offset, identity, pending bytes, ...).
};

}  // namespace corvel
