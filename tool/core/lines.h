// Incremental reader of a growing JSONL file: hands each new complete line to a callback
// and starts over (through a reset callback) when the file was replaced or rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

    static constexpr std::size_t chunkSize = 262'144;
    static constexpr std::size_t lineLimit = 4 * 1024 * 1024;
    static constexpr std::size_t imageLineLimit = 32 * 1024 * 1024;
    // Every line handed to `accept` is followed by at least this many readable bytes of the
    // reader's own buffers, the first of them a line feed or a space, so a parser that reads
    // ahead (simdjson) can work on the line in place. See `padded()`.
    static constexpr std::size_t padding = 64;

    // Reads what was appended since the last call. Returns the modification date read at the
    // start of the call. Throws PlatformError for file errors.
    FileTime read(const std::filesystem::path& file, const Reset& reset, const Accept& accept);
    // The same with the attributes supplied by the caller.
    void read(const std::filesystem::path& file, std::uint64_t size, FileTime modified,
              std::optional<std::uint64_t> inode, const Reset& reset, const Accept& accept);

    // True when `line` lies in this reader's buffers with `padding` readable bytes after it:
    // the case for every line `accept` is given, while `accept` runs.
    bool padded(std::string_view line) const;

    // The marker test for image-bearing user messages, applied to the bytes of a line.
    static bool carriesImage(std::string_view bytes);

    std::uint64_t offset() const { return offset_; }

private:
    void startOver(const Reset& reset);
    char* reserveChunk();
    void split(std::size_t length, const Accept& accept);
    void dropStorage();

    std::uint64_t offset_ = 0;
    FileTime modified_;                   // nullopt: the distant past
    std::optional<std::uint64_t> inode_;
    bool oversized_ = false;              // the current line went over its limit: skip to its LF
    bool imageInstruction_ = false;       // the current line has the image line limit
    // Chunks are read into one buffer, behind the unfinished line they continue, so that a
    // line is handed over from where it was read, never copied. The unfinished current line
    // (the pending bytes) is buffer_[start_, start_ + pending_).
    std::unique_ptr<char[]> buffer_;      // capacity_ + padding bytes
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;
    std::size_t pending_ = 0;
    bool release_ = false;                // give back a grown buffer before the next chunk
};

}  // namespace corvel
