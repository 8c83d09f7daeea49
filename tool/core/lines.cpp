#include "lines.h"

#include "errors.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvel {

namespace {

[[noreturn]] void fail(const std::filesystem::path& file, int error) {
    throw PlatformError::fileRead(file, PlatformError::cause(error));
}

bool contains(std::string_view bytes, std::string_view marker) {
    return ::memmem(bytes.data(), bytes.size(), marker.data(), marker.size()) != nullptr;
}

bool within(std::string_view line, const char* base, std::size_t capacity) {
    if (base == nullptr) return false;
    auto start = reinterpret_cast<std::uintptr_t>(line.data());
    auto first = reinterpret_cast<std::uintptr_t>(base);
    return start >= first && start - first <= capacity && line.size() <= capacity - (start - first);
}

}  // namespace

namespace {

// The buffer's usual size: four chunks, so that an unfinished line is moved to the front at
// most once every few chunks. It grows only for a line longer than that.
constexpr std::size_t baseCapacity = 4 * Lines::chunkSize;
constexpr std::size_t largestCapacity = Lines::imageLineLimit + Lines::chunkSize;

std::unique_ptr<char[]> allocate(std::size_t capacity) {
    auto bytes = std::unique_ptr<char[]>(new char[capacity + Lines::padding]);
    std::memset(bytes.get() + capacity, ' ', Lines::padding);
    return bytes;
}

}  // namespace

bool Lines::carriesImage(std::string_view bytes) {
    if (contains(bytes, "\"base64\"") && contains(bytes, "\"image\"")) return true;
    return contains(bytes, "data:image") &&
           (contains(bytes, "\"user_message\"") || contains(bytes, "\"UserMessage\""));
}

bool Lines::padded(std::string_view line) const {
    return within(line, buffer_.get(), capacity_);
}

FileTime Lines::read(const std::filesystem::path& file, const Reset& reset, const Accept& accept) {
    struct stat attributes {};
    if (::stat(file.c_str(), &attributes) != 0) fail(file, errno);
    // Nanoseconds since the epoch; dates beyond the 64-bit range (about 292 years) saturate.
    constexpr std::int64_t perSecond = 1'000'000'000;
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / perSecond - 1;
    std::int64_t seconds = std::clamp<std::int64_t>(attributes.st_mtim.tv_sec, -most, most);
    FileTime modified = seconds * perSecond + attributes.st_mtim.tv_nsec;
    auto size = attributes.st_size > 0 ? static_cast<std::uint64_t>(attributes.st_size) : 0;
    read(file, size, modified, static_cast<std::uint64_t>(attributes.st_ino), reset, accept);
    return modified;
}

void Lines::read(const std::filesystem::path& file, std::uint64_t size, FileTime modified,
                 std::optional<std::uint64_t> inode, const Reset& reset, const Accept& accept) {
    // Another file, a shorter one, or the same length rewritten: the lines read so far are void.
    if (inode_ != inode || size < offset_ || (size == offset_ && modified != modified_)) startOver(reset);
    inode_ = inode;
    modified_ = modified;
    if (offset_ >= size) return;

    ombrel::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail(file, errno);
    if (offset_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) fail(file, EOVERFLOW);
    if (::lseek(fd.get(), static_cast<off_t>(offset_), SEEK_SET) < 0) fail(file, errno);
    // Bytes appended after the size was taken are left for the next call.
    while (offset_ < size) {
        auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, size - offset_));
        char* chunk = reserveChunk();
        ssize_t got = ::read(fd.get(), chunk, wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(file, errno);
        }
        if (got == 0) break;
        std::memset(chunk + got, ' ', padding);  // what a parser reading ahead of a line sees
        offset_ += static_cast<std::uint64_t>(got);
        split(static_cast<std::size_t>(got), accept);
    }
}

void Lines::startOver(const Reset& reset) {
    offset_ = 0;
    dropStorage();
    oversized_ = false;
    imageInstruction_ = false;
    reset();
}

void Lines::dropStorage() {
    buffer_.reset();
    capacity_ = 0;
    start_ = 0;
    pending_ = 0;
    release_ = false;
}

char* Lines::reserveChunk() {
    if (pending_ == 0) start_ = 0;
    // After an image line or a line over its limit, a grown buffer is given back as soon as
    // the unfinished line fits the usual size.
    if (release_ && capacity_ > baseCapacity && pending_ + chunkSize <= baseCapacity) {
        auto smaller = allocate(baseCapacity);
        if (pending_ > 0) std::memcpy(smaller.get(), buffer_.get() + start_, pending_);
        buffer_ = std::move(smaller);
        capacity_ = baseCapacity;
        start_ = 0;
    }
    if (capacity_ <= baseCapacity) release_ = false;
    if (!buffer_) {
        buffer_ = allocate(baseCapacity);
        capacity_ = baseCapacity;
    }
    if (capacity_ - start_ - pending_ < chunkSize) {
        if (pending_ > 0 && start_ > 0) std::memmove(buffer_.get(), buffer_.get() + start_, pending_);
        start_ = 0;
        if (capacity_ - pending_ < chunkSize) {
            std::size_t wanted = std::min(std::max(capacity_ * 2, pending_ + chunkSize), largestCapacity);
            auto larger = allocate(wanted);
            std::memcpy(larger.get(), buffer_.get(), pending_);
            buffer_ = std::move(larger);
            capacity_ = wanted;
        }
    }
    return buffer_.get() + start_ + pending_;
}

void Lines::split(std::size_t length, const Accept& accept) {
    char* base = buffer_.get();
    char* position = base + start_ + pending_;
    char* end = position + length;
    // The current line's bytes collected so far, directly ahead of `position`.
    char* line = base + start_;
    std::size_t collected = pending_;
    while (position < end) {
        auto* lf = static_cast<char*>(std::memchr(position, '\n', static_cast<std::size_t>(end - position)));
        std::size_t piece = static_cast<std::size_t>((lf ? lf : end) - position);
        if (!oversized_) {
            std::size_t total = collected + piece;
            if (total > lineLimit && !imageInstruction_) imageInstruction_ = carriesImage({line, collected});
            std::size_t limit = imageInstruction_ ? imageLineLimit : lineLimit;
            if (total > limit) {
                oversized_ = true;  // the line is dropped; its storage goes back
                collected = 0;
                release_ = true;
            } else {
                collected = total;
            }
        }
        if (lf == nullptr) break;  // the unfinished line carries over

        if (!oversized_ && collected > 0) accept({line, collected});
        if (imageInstruction_) release_ = true;
        oversized_ = false;
        imageInstruction_ = false;
        position = lf + 1;
        line = position;
        collected = 0;
    }
    start_ = oversized_ ? 0 : static_cast<std::size_t>(line - base);
    pending_ = oversized_ ? 0 : collected;
}

}  // namespace corvel
