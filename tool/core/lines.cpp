#include "lines.h"

#include "errors.h"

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

// The cause of a failed file call, in the words the user reads.
std::string cause(int error) {
    switch (error) {
        case ENOENT: return "파일이나 폴더가 없어요.";
        case EACCES:
        case EPERM: return "읽을 권한이 없어요.";
        case EISDIR: return "파일이 아니라 폴더예요.";
        case ENOTDIR: return "경로 중간에 폴더가 아닌 항목이 있어요.";
        case ELOOP: return "심볼릭 링크가 너무 많이 이어져 있어요.";
        case ENAMETOOLONG: return "경로가 너무 길어요.";
        case EIO: return "입출력 오류가 났어요.";
        default: return std::string("오류 ") + std::to_string(error) + " (" + std::strerror(error) + ")";
    }
}

[[noreturn]] void fail(const std::filesystem::path& file, int error) {
    throw PlatformError::fileRead(file, cause(error));
}

// Owns a file descriptor; closing errors are of no interest to a reader.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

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

void Lines::Buffer::append(const char* bytes, std::size_t count) {
    if (count == 0) return;
    if (count > capacity - size) {
        std::size_t wanted = std::max<std::size_t>({size + count, capacity * 2, 4096});
        wanted = std::min(wanted, std::max(size + count, imageLineLimit));
        auto grown = std::unique_ptr<char[]>(new char[wanted + padding]);
        if (size > 0) std::memcpy(grown.get(), data.get(), size);
        data = std::move(grown);
        capacity = wanted;
    }
    std::memcpy(data.get() + size, bytes, count);
    size += count;
}

void Lines::Buffer::release() {
    data.reset();
    size = 0;
    capacity = 0;
}

bool Lines::carriesImage(std::string_view bytes) {
    if (contains(bytes, "\"base64\"") && contains(bytes, "\"image\"")) return true;
    return contains(bytes, "data:image") &&
           (contains(bytes, "\"user_message\"") || contains(bytes, "\"UserMessage\""));
}

bool Lines::padded(std::string_view line) const {
    return within(line, chunk_.get(), chunkSize) || within(line, pending_.data.get(), pending_.capacity);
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

    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail(file, errno);
    if (offset_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) fail(file, EOVERFLOW);
    if (::lseek(fd.get(), static_cast<off_t>(offset_), SEEK_SET) < 0) fail(file, errno);
    if (!chunk_) chunk_ = std::make_unique<char[]>(chunkSize + padding);  // zeroed, padding included

    // Bytes appended after the size was taken are left for the next call.
    while (offset_ < size) {
        auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, size - offset_));
        ssize_t got = ::read(fd.get(), chunk_.get(), wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(file, errno);
        }
        if (got == 0) break;
        offset_ += static_cast<std::uint64_t>(got);
        split(chunk_.get(), static_cast<std::size_t>(got), accept);
    }
}

void Lines::startOver(const Reset& reset) {
    offset_ = 0;
    pending_.release();
    oversized_ = false;
    imageInstruction_ = false;
    reset();
}

void Lines::split(const char* chunk, std::size_t length, const Accept& accept) {
    const char* position = chunk;
    const char* end = chunk + length;
    while (position < end) {
        auto* lf = static_cast<const char*>(std::memchr(position, '\n', static_cast<std::size_t>(end - position)));
        std::size_t piece = static_cast<std::size_t>((lf ? lf : end) - position);
        // A line that starts and ends inside this chunk is handed over from the chunk itself;
        // it is never longer than a chunk, so never over a limit.
        bool whole = !oversized_ && lf != nullptr && pending_.size == 0;
        if (!oversized_ && !whole) {
            std::size_t total = pending_.size + piece;
            if (total > lineLimit && !imageInstruction_)
                imageInstruction_ = carriesImage({pending_.data.get(), pending_.size});
            std::size_t limit = imageInstruction_ ? imageLineLimit : lineLimit;
            if (total > limit) {
                oversized_ = true;
                pending_.release();
            } else {
                pending_.append(position, piece);
            }
        }
        if (lf == nullptr) return;  // the unfinished line carries over

        if (whole) {
            if (piece > 0) accept({position, piece});
        } else if (!oversized_ && pending_.size > 0) {
            std::memset(pending_.data.get() + pending_.size, ' ', padding);
            accept({pending_.data.get(), pending_.size});
        }
        if (imageInstruction_) pending_.release();
        else pending_.clear();
        oversized_ = false;
        imageInstruction_ = false;
        position = lf + 1;
    }
}

}  // namespace corvel
