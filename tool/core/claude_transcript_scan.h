// The first, fast look at a transcript line: the values of the record that the turn rules
// read, picked out of the raw bytes without building anything.
//
// The scan is exact for valid JSON and checks nothing else: it does not validate UTF-8, escapes,
// numbers or what follows the record. The tracker therefore acts on a line only after simdjson
// has parsed it in full; the scan only tells which lines could change anything at all.
#pragma once

#include "core/claude_transcript_json.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace corvel::scan {

// The bytes of a JSON string between its quotes, as written.
struct Text {
    std::string_view raw;
    bool escaped = false;  // holds a backslash: the raw bytes are not the text
};

enum class ItemKind { other, text, image, toolResult };

struct Item {
    ItemKind kind = ItemKind::other;
    std::optional<Text> text;
};

// When a key appears twice, the later value counts, as in the object a JSON reader builds.
struct Record {
    std::optional<Text> type, entrypoint, uuid, stopReason;
    bool sidechain = false, meta = false, synthetic = false;
    bool compactSummary = false, compactSummarySnakeCase = false;
    bool message = false, timestamp = false;
    bool toolUseResult = false, sourceToolAssistant = false, origin = false;
    bool promptSource = false, turnOrigin = false, permissionMode = false;
    std::optional<Text> contentText;  // "content" as a string
    std::vector<Item> items;          // "content" as a list of objects; empty for any other form
};

// The first double quote at or after `s` that no backslash escapes, or nullptr when there is
// none before `end`; `escaped` is set when a backslash comes before it. `s` is the byte after
// an opening quote (not escaped). Reads up to 64 bytes past `end`.
const char* stringEnd(const char* s, const char* end, bool& escaped);
// The same with the instructions every machine of the platform has (what `stringEnd` uses
// where AVX2 is missing).
const char* stringEndBaseline(const char* s, const char* end, bool& escaped);

// Whether the text equals `name`, an ASCII text; escapes are resolved first.
bool equals(const Text& text, std::string_view name);

// Whether the first bytes at `a` are the ASCII literal `name`, compared a word at a time (the
// last word overlapping the one before): a few loads, never a call to memcmp, which the
// compiler leaves in the paths it takes for rare ones.
template <std::size_t N>
inline bool begins(const char* a, const char (&name)[N]) {
    constexpr std::size_t n = N - 1;
    auto word = [](const char* p, auto type) {
        decltype(type) v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if constexpr (n >= 8) {
        std::uint64_t diff = 0;
        for (std::size_t i = 0; i + 8 < n; i += 8)
            diff |= word(a + i, std::uint64_t{}) ^ word(name + i, std::uint64_t{});
        diff |= word(a + n - 8, std::uint64_t{}) ^ word(name + n - 8, std::uint64_t{});
        return diff == 0;
    } else if constexpr (n >= 4) {
        return ((word(a, std::uint32_t{}) ^ word(name, std::uint32_t{})) |
                (word(a + n - 4, std::uint32_t{}) ^ word(name + n - 4, std::uint32_t{}))) == 0;
    } else {
        bool equal = true;
        for (std::size_t i = 0; i < n; ++i) equal = equal && a[i] == name[i];
        return equal;
    }
}

// Whether `bytes` are the literal `name`, and whether they begin with it.
template <std::size_t N>
inline bool same(std::string_view bytes, const char (&name)[N]) {
    return bytes.size() == N - 1 && begins(bytes.data(), name);
}
template <std::size_t N>
inline bool startsWith(std::string_view bytes, const char (&name)[N]) {
    return bytes.size() >= N - 1 && begins(bytes.data(), name);
}

// `equals` for a literal, without a call when the text holds no escapes (the usual case).
template <std::size_t N>
inline bool equals(const Text& text, const char (&name)[N]) {
    return text.escaped ? equals(text, std::string_view(name, N - 1)) : same(text.raw, name);
}

// Deeper nesting than the platform's reader allows is refused, as simdjson is told to refuse it.
constexpr std::size_t maxDepth = json_text::maxDepth;

// Reads `line` as one JSON object into `record`, replacing what it held (its storage is kept for
// the next line). False when the bytes are not an object (or not JSON in a way the scan
// notices). `line` must be followed by at least 64 readable bytes, the first of them white
// space (the line's LF, or padding).
bool read(std::string_view line, Record& record);

}  // namespace corvel::scan
