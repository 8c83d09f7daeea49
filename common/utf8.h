// UTF-8 as both programs check, repair and write it. Well-formed means what Unicode calls
// well-formed: no overlong forms, no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel {

// One character read from the start of a text.
struct Utf8Char {
    char32_t point = 0;      // the code point; U+FFFD for an invalid subpart
    std::size_t length = 0;  // the bytes it takes, at least 1
    bool valid = false;
};

// The character at the start of `bytes` (which must not be empty): a well-formed sequence, or
// else the maximal invalid subpart there, that is the longest start of a well-formed sequence
// (one byte when the first byte can start none).
Utf8Char readUtf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// `bytes` with each maximal invalid subpart replaced by U+FFFD, as Unicode and the WHATWG
// encoding standard recommend: a sequence cut short counts once, a byte that can start no
// sequence counts alone. Well-formed text comes back unchanged.
std::string decodeUtf8Lossy(std::string_view bytes);

// Appends the UTF-8 form of `point`; a surrogate or a value above U+10FFFF, which has none,
// is written as U+FFFD, so that what is built here is always well-formed.
void appendUtf8(std::string& out, char32_t point);

}  // namespace ombrel
