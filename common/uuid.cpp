/*
 * Converts UUIDs between text and 16 bytes, and makes random ones. Parsing and formatting both
 * take the high nibble of a byte first, so a parsed text formats back to the same digits; its
 * letter case is not kept, as lower and upper each choose their own.
 */
#include "common/uuid.h"

#include "common/hex.h"

#include <sys/random.h>

#include <cerrno>

#include <stdexcept>

namespace ombrel {

namespace {

bool isHyphenAt(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::string format(const std::array<std::uint8_t, 16>& b, const char* digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Byte positions, not text positions: two digits per byte plus the hyphens already written
        // put these at 8, 13, 18 and 23, the places isHyphenAt names.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 0x0F]);
    }
    return out;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid u;
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < 36; ++i) {
        if (isHyphenAt(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int v = hexDigitValue(text[i]);
        if (v < 0) return std::nullopt;
        auto& byte = u.bytes_[nibble / 2];
        // The high nibble replaces the byte and the low one is merged in: "a7" gives 0xA0, then
        // 0xA7.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
        ++nibble;
    }
    return u;
}

Uuid Uuid::random() {
    Uuid u;
    // The kernel's random source, which OpenSSL seeds from too; taking it directly spares a
    // one-shot run the few milliseconds OpenSSL needs to set up its own generator.
    std::size_t filled = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so it is called until the
    // array is full.
    while (filled < u.bytes_.size()) {
        ssize_t n = getrandom(u.bytes_.data() + filled, u.bytes_.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("무작위 값을 만들지 못했어요.");
        }
        filled += static_cast<std::size_t>(n);
    }
    // The high nibble of byte 6 is the version, 4, and the top two bits of byte 8 are the variant,
    // binary 10. The third group of the text thus starts with 4 and the fourth with 8, 9, a or b.
    u.bytes_[6] = static_cast<std::uint8_t>((u.bytes_[6] & 0x0F) | 0x40);
    u.bytes_[8] = static_cast<std::uint8_t>((u.bytes_[8] & 0x3F) | 0x80);
    return u;
}

std::string Uuid::lower() const { return format(bytes_, "0123456789abcdef"); }
std::string Uuid::upper() const { return format(bytes_, "0123456789ABCDEF"); }

}  // namespace ombrel
