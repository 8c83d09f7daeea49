// The worker's output as lines: bytes are gathered until a LF, each complete
// line is decoded as UTF-8 with every invalid sequence replaced by U+FFFD, and
// the bytes after the last LF wait for more.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Decodes `bytes` as UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

class LineBuffer {
public:
    // Appends `data` and moves every line it completes (without its LF) to `lines`.
    void append(std::string_view data, std::vector<std::string>& lines);
    // Bytes of an unfinished last line.
    std::size_t pending() const { return buffer_.size(); }

private:
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no LF
};

}  // namespace kivo
