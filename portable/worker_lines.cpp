/*
 * Cuts a byte stream into lines and repairs their UTF-8. LineBuffer::append gathers bytes across
 * calls and decodes a line only once its LF has arrived, so a character split between two chunks
 * is whole again by then. A line over the limit puts the buffer into a lasting overflow state.
 */
#include "worker_lines.h"

#include <cstring>

namespace kivo {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid sequence that starts at `s[0]`, or the length of the
// maximal invalid subpart (at least 1) as a negative number.
int sequenceAt(const unsigned char* s, std::size_t n)
{
    unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // The narrowed second-byte ranges keep out overlong forms (E0, F0), surrogates (ED) and
        // values above U+10FFFF (F4).
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (static_cast<std::size_t>(i) >= n)
            return -i;
        unsigned char b = s[i];
        // The result covers the bytes accepted so far: E2 82 41 gives -2, so one U+FFFD replaces
        // E2 82 and 41 is read again as "A".
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
            return -i;
    }
    return need + 1;
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    while (i < n) {
        // Fast path over plain ASCII.
        std::size_t start = i;
        while (i < n && s[i] < 0x80)
            ++i;
        out.append(bytes.data() + start, i - start);
        if (i == n)
            break;
        int len = sequenceAt(s + i, n - i);
        if (len > 0) {
            out.append(bytes.data() + i, len);
            i += len;
        } else {
            out.append(replacement);
            i += -len;
        }
    }
    return out;
}

bool LineBuffer::append(std::string_view data, const std::function<void(std::string&)>& line)
{
    if (overflowed_)
        return false;
    buffer_.append(data);
    std::size_t begin = 0;
    // Bytes searched by earlier calls are skipped: after "ab", adding "c\nd" starts at index 2 and
    // hands over "abc".
    std::size_t from = scanned_;
    while (true) {
        const void* hit = std::memchr(buffer_.data() + from, '\n', buffer_.size() - from);
        if (!hit)
            break;
        std::size_t lf = static_cast<const char*>(hit) - buffer_.data();
        if (lf - begin > limit_)
            break;
        std::string text = decodeUtf8Lossy(std::string_view(buffer_).substr(begin, lf - begin));
        // `begin` is an offset into buffer_, so the callback must not append to this same buffer.
        line(text);
        begin = lf + 1;
        from = begin;
    }
    // Also reached when a complete line is too long; the lines before it have already been handed
    // over.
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

bool LineBuffer::append(std::string_view data, std::vector<std::string>& lines)
{
    return append(data, [&](std::string& text) { lines.push_back(std::move(text)); });
}

}  // namespace kivo
