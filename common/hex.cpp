/*
 * Turns bytes into hexadecimal text and percent escapes back into bytes, each in one pass.
 */
#include "common/hex.h"

namespace ombrel {

std::string lowerHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // A plain char may be negative and would then index before digits; as unsigned, 0xE9 gives
        // 14 and 9, "e9".
        auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        int high = -1, low = -1;
        if (text[i] == '%' && i + 2 < text.size()) {
            high = hexDigitValue(text[i + 1]);
            low = hexDigitValue(text[i + 2]);
        }
        if (high >= 0 && low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            // With the loop's own step this passes the whole escape, so "%2541" gives "%41" and is
            // not decoded twice.
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace ombrel
