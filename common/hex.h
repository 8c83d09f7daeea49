// Hexadecimal text: one digit's value, bytes written as digits, percent escapes decoded.
#pragma once

#include <string>
#include <string_view>

namespace ombrel {

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each byte of `bytes` as two lower-case hexadecimal digits (a digest's usual text form).
std::string lowerHex(std::string_view bytes);

// `text` with each "%" and two hexadecimal digits decoded to that byte; a "%" without two
// digits after it stays as it is.
std::string percentDecode(std::string_view text);

}  // namespace ombrel
