// The worker's output as lines: bytes are gathered until a LF, each complete
// line is decoded as UTF-8 with every maximal invalid subpart replaced by
// U+FFFD (ombrel::decodeUtf8Lossy), and
// the bytes after the last LF wait for more.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The longest worker line taken.  Far above the largest answer a page can take
// in one string; a worker that writes more without a LF (a stuck loop, a binary
// stream) would otherwise grow the app until the system ends it.
inline constexpr std::size_t workerLineLimit = std::size_t(64) << 20;

class LineBuffer {
public:
    explicit LineBuffer(std::size_t limit = workerLineLimit) : limit_(limit) {}

    // Appends `data` and hands every line it completes (without its LF) to
    // `line`.  Returns false once a line is longer than the limit, complete or
    // not; that line is not handed on and every later call returns false.
    bool append(std::string_view data, const std::function<void(std::string&)>& line);
    bool append(std::string_view data, std::vector<std::string>& lines);
    // Bytes of an unfinished last line.
    std::size_t pending() const { return buffer_.size(); }

private:
    std::size_t limit_;
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no LF
    bool overflowed_ = false;
};

}  // namespace kivo
