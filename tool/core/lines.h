// Incremental reader of a growing JSONL file: hands each new complete line to a callback
// and starts over (through a reset callback) when the file was replaced or rewritten.
#pragma once

#include <chrono>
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
    // Every line handed over is followed by at least this many readable bytes of the reader's
    // own buffers, so a parser that reads ahead (simdjson) can work on the line in place.
    static constexpr std::size_t padding = 64;

    // Takes the complete lines a run at a time. A run holds one or more whole lines in file
    // order, each with its LF (empty lines included), none over its limit, and is followed by
    // at least `padding` readable bytes.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void lines(std::string_view run) = 0;
    };

    // What a read feeds that may split a large stretch of new bytes over several threads. The
    // bytes are cut into stretches; each stretch's lines (those that begin in it) go to a sink
    // of their own on a worker thread, and the sinks come back to `merge` in file order on the
    // calling thread. Reads too small to be worth threads, and reads for which no thread or
    // not enough memory could be had, hand their runs to `lines` on the calling thread; a read
    // may also begin so and go to threads part-way, after runs given to `lines`.
    class Consumer : public Sink {
    public:
        virtual void reset() = 0;
        // A read on `workers` threads begins (or its rest, after runs given to `lines`). When
        // this throws, `end(false)` follows all the same.
        virtual void begin(unsigned workers) = 0;
        // A new sink for the next stretch, called on the thread of worker `worker`.
        virtual std::unique_ptr<Sink> stretch(unsigned worker) = 0;
        virtual void merge(Sink& stretch) = 0;
        // The threaded read is over. `kept` false: nothing it merged counts, and the same
        // bytes go to `lines` next. Never throws.
        virtual void end(bool kept) noexcept = 0;
    };

    // How reads are split over threads. A read of `least` new bytes or more goes to threads at
    // once. A smaller one begins on the calling thread, which times its chunks after the first:
    // once `probe` of them are timed, and after each one from there, it judges by the median
    // cost of the latest few how long the rest would take it; when longer than `budget`, the
    // rest goes to threads (once a read). So reads of lines that cost little stay on the
    // calling thread below `least`, and a read whose lines cost much (each of them a change to
    // the turns) gets threads from a few MiB on.
    struct Split {
        unsigned threads = 1;                 // worker threads at most; 1: none
        std::size_t stretch = 8 * chunkSize;  // bytes per stretch, 1 to lineLimit
        std::uint64_t least = 24 * 1024 * 1024;
        unsigned probe = 3;  // chunks, at least 1
        std::chrono::nanoseconds budget = std::chrono::milliseconds(8);
    };
    // Up to eight threads, as many as this process may run on.
    static Split defaultSplit();
    Split split = defaultSplit();

    // Reads what was appended since the last call. Returns the modification date read at the
    // start of the call. Throws PlatformError for file errors; what `reset` and `accept` throw
    // (running out of memory) passes through and makes the next call start over.
    FileTime read(const std::filesystem::path& file, const Reset& reset, const Accept& accept);
    // The same with the attributes supplied by the caller.
    void read(const std::filesystem::path& file, std::uint64_t size, FileTime modified,
              std::optional<std::uint64_t> inode, const Reset& reset, const Accept& accept);
    // The same for a consumer of runs, on several threads where that pays.
    FileTime read(const std::filesystem::path& file, Consumer& consumer);
    void read(const std::filesystem::path& file, std::uint64_t size, FileTime modified,
              std::optional<std::uint64_t> inode, Consumer& consumer);

    // True when `line` lies in this reader's buffers with `padding` readable bytes after it:
    // the case for every line `accept` is given, while `accept` runs.
    bool padded(std::string_view line) const;

    // The marker test for image-bearing user messages, applied to the bytes of a line.
    static bool carriesImage(std::string_view bytes);

    std::uint64_t offset() const { return offset_; }

private:
    // Page-aligned bytes of their own mapping, with `padding` spare bytes behind the capacity.
    class Buffer {
    public:
        Buffer() = default;
        // `populate`: its pages are made at once rather than at their first use.
        explicit Buffer(std::size_t capacity, bool populate = false);
        Buffer(Buffer&& other) noexcept;
        Buffer& operator=(Buffer&& other) noexcept;
        ~Buffer();
        char* data() const { return data_; }
        std::size_t capacity() const { return capacity_; }
        explicit operator bool() const { return data_ != nullptr; }

    private:
        char* data_ = nullptr;
        std::size_t capacity_ = 0;
        std::size_t mapped_ = 0;
    };

    // Where the cutting of lines stands: the unfinished current line.
    struct Cut {
        std::size_t start = 0;    // buffer index of the current line's first collected byte
        std::size_t pending = 0;  // bytes of the current line collected so far
        bool oversized = false;   // the current line went over its limit: skip to its LF
        bool image = false;       // the current line has the image line limit
        bool release = false;     // give back a grown buffer once the pending bytes fit
    };

    class Cutter;  // cuts bytes read into lines (lines.cpp)

    void readWith(const std::filesystem::path& file, std::uint64_t size, FileTime modified,
                  std::optional<std::uint64_t> inode, Consumer& consumer, bool threads);
    // `threads`: the consumer to hand the rest of the read to when threads pay for it.
    void readHere(int fd, const std::filesystem::path& file, std::uint64_t size, Sink& sink, Consumer* threads);
    // Reads from `offset_` on, in chunks that follow one another from `origin`, where the call
    // began to read.
    bool readThreaded(int fd, const std::filesystem::path& file, std::uint64_t size, Consumer& consumer,
                      std::uint64_t origin);
    void startOver(Consumer& consumer);

    std::uint64_t offset_ = 0;
    FileTime modified_;  // nullopt: the distant past
    std::optional<std::uint64_t> inode_;
    bool void_ = false;  // a failed call left the state behind: start over
    // Chunks are read into one buffer, behind the unfinished line they continue, so that a
    // line is handed over from where it was read, never copied. Every byte lies at a buffer
    // index congruent to its file offset modulo the page size, so reads go to destinations
    // aligned like the page cache's pages (much faster to copy to on some processors).
    Buffer buffer_;
    Cut cut_;
};

}  // namespace corvel
