// The checks that read a whole JSON text with nlohmann/json: for the texts simdjson cannot
// decide (integers beyond 64 bits) and for the viewer state line of artifact prompts. Both
// refuse nesting deeper than the platform's reader allows, as simdjson and the scan do.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvel::json_text {

// Deeper nesting of arrays and objects than this is refused (the outermost one counts 1).
constexpr std::size_t maxDepth = 512;

// Whether `text` is one JSON text (a byte order mark ahead of it allowed) nested no deeper
// than `maxDepth`. Throws std::bad_alloc when memory runs out.
bool accepts(std::string_view text);

// Whether `text` is such a text whose top level is an object with an object as its
// "context" member (the last one, when the key appears twice).
bool holdsContextObject(std::string_view text);

}  // namespace corvel::json_text
