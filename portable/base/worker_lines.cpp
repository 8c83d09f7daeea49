/*
 * Gathers raw bytes and hands out whole decoded lines, keeping the unfinished tail for the next
 * call. Once a line passes the limit, the buffer is dropped and takes nothing more.
 */
#include "base/worker_lines.h"

#include "common/utf8.h"

#include <cstring>

namespace kivo {

bool LineBuffer::append(std::string_view data, const std::function<void(std::string&)>& line) {
    if (overflowed_) return false;
    buffer_.append(data);
    std::size_t begin = 0;
    std::size_t from = scanned_;
    while (true) {
        const void* hit = std::memchr(buffer_.data() + from, '\n', buffer_.size() - from);
        if (!hit) break;
        std::size_t lf = static_cast<const char*>(hit) - buffer_.data();
        // begin stays at the long line, so the size check after the loop trips too: with a limit
        // of 4, "abcd\n" passes and "abcde\n" does not.
        if (lf - begin > limit_) break;
        std::string text = ombrel::decodeUtf8Lossy(std::string_view(buffer_).substr(begin, lf - begin));
        line(text);
        begin = lf + 1;
        from = begin;
    }
    if (buffer_.size() - begin > limit_) {
        overflowed_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
        scanned_ = 0;
        return false;
    }
    buffer_.erase(0, begin);
    scanned_ = buffer_.size();
    return true;
}

bool LineBuffer::append(std::string_view data, std::vector<std::string>& lines) {
    return append(data, [&](std::string& text) { lines.push_back(std::move(text)); });
}

}  // namespace kivo
