// The first, fast look at a transcript line: the values of the record that the turn rules
// read, picked out of the raw bytes without building anything.
//
// The scan is exact for valid JSON and checks nothing else: it does not validate UTF-8, escapes,
// numbers or what follows the record. The tracker therefore acts on a line only after simdjson
// has parsed it in full; the scan only tells which lines could change anything at all.
#pragma once

#include "claude_transcript_json.h"

#include <cstddef>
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

// Deeper nesting than the platform's reader allows is refused, as simdjson is told to refuse it.
constexpr std::size_t maxDepth = json_text::maxDepth;

// Reads `line` as one JSON object into `record`, replacing what it held (its storage is kept for
// the next line). False when the bytes are not an object (or not JSON in a way the scan
// notices). `line` must be followed by at least 64 readable bytes.
bool read(std::string_view line, Record& record);

}  // namespace corvel::scan
