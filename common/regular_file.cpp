#include "common/regular_file.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ombrel {

int tryReadRegularFile(const std::filesystem::path& file, std::uint64_t limit, std::string& contents) {
    contents.clear();
    // O_NONBLOCK: opening a pipe for reading would otherwise wait for a writer. O_NOCTTY: a
    // terminal device never becomes the process's controlling terminal.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return errno;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return errno;
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit) return EFBIG;

    // The size is only a hint: files under /proc say 0, and a file may grow while it is read.
    contents.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        // Near the limit, one byte more than is left tells a file that grew beyond it.
        std::uint64_t left = limit - contents.size();
        std::size_t want = left < sizeof buffer ? static_cast<std::size_t>(left) + 1 : sizeof buffer;
        ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (contents.size() + static_cast<std::size_t>(n) > limit) return EFBIG;
        contents.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string readRegularFile(const std::filesystem::path& file, std::uint64_t limit) {
    std::string contents;
    if (int error = tryReadRegularFile(file, limit, contents); error != 0)
        throw std::system_error(error, std::generic_category(), file.string());
    return contents;
}

bool writeNewFile(const std::filesystem::path& file, std::string_view bytes) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        if (errno == EEXIST) return false;
        throw std::system_error(errno, std::generic_category(), file.string());
    }
    auto fail = [&file](int error) {
        ::unlink(file.c_str());
        throw std::system_error(error, std::generic_category(), file.string());
    };
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // A full disk can show only at close; the descriptor is gone either way.
    if (::close(fd.release()) != 0) fail(errno);
    return true;
}

}  // namespace ombrel
