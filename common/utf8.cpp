/*
 * Reads, checks, repairs and writes UTF-8 one character at a time. readUtf8 alone judges
 * multi-byte sequences; isValidUtf8 and decodeUtf8Lossy walk a text by adding the length it
 * returns, which is at least 1 even for bad input, so both loops come to an end. appendUtf8 is the
 * opposite direction and shares no state with them.
 */
#include "common/utf8.h"

namespace ombrel {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

Utf8Char readUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    // Reads the first byte without a size check, which is why `bytes` must not be empty.
    const unsigned char lead = s[0];
    if (lead < 0x80) return {lead, 1, true};
    // The lead byte decides how many continuation bytes follow and the range of the first of
    // them, which rules out overlong forms, surrogates and values above U+10FFFF.
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t point;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        point = lead & 0x0F;
        // E0 80 80 would be an overlong U+0000; with A0 as second byte the values start at U+0800,
        // the first that needs three bytes.
        if (lead == 0xE0) lo = 0xA0;
        // ED A0 80 would be U+D800, the first surrogate.
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        point = lead & 0x07;
        // F0 8F BF BF would be U+FFFF, which fits in three bytes.
        if (lead == 0xF0) lo = 0x90;
        // F4 90 80 80 would be 0x110000, one past the last code point.
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // The `i` bytes before this one fitted, so they are the invalid subpart. E2 82 41 gives
        // length 2, and the 41 is read afresh as "A".
        if (i >= bytes.size()) return {0xFFFD, i, false};
        const unsigned char next = s[i];
        if (i == 1 ? (next < lo || next > hi) : (next < 0x80 || next > 0xBF)) return {0xFFFD, i, false};
        // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
        point = (point << 6) | (next & 0x3F);
    }
    return {point, need + 1, true};
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        Utf8Char c = readUtf8(bytes.substr(i));
        if (!c.valid) return false;
        i += c.length;
    }
    return true;
}

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: a single bad byte grows to the three bytes of the replacement.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Plain ASCII is copied in runs.
        std::size_t start = i;
        while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
        out.append(bytes, start, i - start);
        // The run may have reached the end, and readUtf8 must not get an empty text.
        if (i == bytes.size()) break;
        Utf8Char c = readUtf8(bytes.substr(i));
        if (c.valid)
            out.append(bytes, i, c.length);
        else
            out.append(replacement);
        i += c.length;
    }
    return out;
}

void appendUtf8(std::string& out, char32_t point) {
    if ((point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) point = 0xFFFD;
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

}  // namespace ombrel
