#include "regular_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrel {

RegularFileRead readRegularFile(const std::filesystem::path& path, std::size_t limit)
{
    RegularFileRead result;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        result.error = EINVAL;
    } else if (static_cast<unsigned long long>(info.st_size) > limit) {
        result.error = EFBIG;
    } else {
        // The size is a hint only: the file may change while it is read, so
        // read until its end, and one byte past the limit to see it grew beyond.
        result.bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
        std::size_t got = 0;
        while (true) {
            if (got == result.bytes.size()) {
                if (got > limit)
                    break;
                result.bytes.resize(std::min(limit + 1, got * 2 + 4096));
            }
            ssize_t n = ::read(fd, result.bytes.data() + got, result.bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                result.error = errno;
                break;
            }
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        if (!result.error && got > limit)
            result.error = EFBIG;
        result.bytes.resize(result.error ? 0 : got);
    }
    ::close(fd);
    return result;
}

}  // namespace ombrel
