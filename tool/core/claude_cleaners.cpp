// The prompt text cleaners of the transcript tracker.
#include "core/claude_transcript.h"

#include "core/claude_transcript_json.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace corvel {

namespace {

// A synthetic record must open with this exact text to count as a summary, so the assert stops an
// accidental edit from changing its length.
constexpr std::string_view compactSentence =
        "This session is being continued from a previous conversation that ran out of context.";
static_assert(compactSentence.size() == 85);

constexpr std::string_view imageLine = "[이미지]";
// Ends just after the opening quote, so the bytes that follow it in a header are the identifier
// itself.
constexpr std::string_view artifactMarker = "<artifact-view-context artifact=\"";
static_assert(artifactMarker.size() == 33);

// The length of the newline character at the start of `text` (LF, VT, FF, CR, CR LF, NEL,
// LINE SEPARATOR, PARAGRAPH SEPARATOR in UTF-8), or 0.
std::size_t leadingNewline(std::string_view text) {
    if (text.empty()) return 0;
    switch (text[0]) {
        case '\n':
        case '\v':
        case '\f': return 1;
        case '\r': return text.size() > 1 && text[1] == '\n' ? 2 : 1;
        default: break;
    }
    if (text.starts_with("\xC2\x85")) return 2;
    if (text.starts_with("\xE2\x80\xA8") || text.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

// `text` with every CR LF made an LF, split at each LF (n LFs give n + 1 lines).
std::vector<std::string_view> splitLines(std::string_view text, std::string& storage) {
    // The returned lines are views into `storage`, so the caller must keep it alive and unchanged
    // while using them.
    storage.clear();
    storage.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the CR of a CR LF pair is dropped; a lone CR stays inside its line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        storage.push_back(text[i]);
    }
    std::vector<std::string_view> lines;
    std::string_view rest = storage;
    for (;;) {
        auto lf = rest.find('\n');
        // With no LF left, `lf` is npos and substr takes the whole rest, so "a\n" gives "a" and an
        // empty last line.
        lines.push_back(rest.substr(0, lf));
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return lines;
}

// A missing key, the text "true" and the number 1 all count as false.
bool isTrue(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Either flag decides alone, whatever the text; a synthetic record needs the opening sentence as
// well.
bool ClaudeTranscript::isCompactSummary(bool flagged, bool flaggedSnakeCase, bool synthetic,
                                        std::optional<std::string_view> text) {
    if (flagged || flaggedSnakeCase) return true;
    if (!synthetic) return false;
    return text && text->starts_with(compactSentence);
}

bool ClaudeTranscript::isCompactSummary(const nlohmann::json& record) {
    if (!record.is_object()) return false;
    std::optional<std::string_view> text;
    auto message = record.find("message");
    if (message != record.end() && message->is_object()) {
        auto content = message->find("content");
        if (content != message->end()) {
            if (content->is_string()) {
                text = content->get_ref<const std::string&>();
            } else if (content->is_array() && !content->empty()) {
                bool objects = true;
                // One item that is not an object discards the whole array's text; otherwise only
                // the first item's text is looked at.
                for (const auto& item : *content) objects = objects && item.is_object();
                if (objects) {
                    auto first = content->front().find("text");
                    if (first != content->front().end() && first->is_string())
                        text = first->get_ref<const std::string&>();
                }
            }
        }
    }
    // Without a message object there is no text, which the rule below treats as false.
    return isCompactSummary(isTrue(record, "isCompactSummary"), isTrue(record, "is_compact_summary"),
                            isTrue(record, "isSynthetic"), text);
}

// Strips leading editor blocks one after another, each with the newlines behind it:
// "<ide_selection>The user selected x</ide_selection>\n\nFix" gives "Fix". Spaces are kept.
std::string ClaudeTranscript::editorInstruction(std::string_view text) {
    static constexpr std::string_view openedFile = "<ide_opened_file>The user opened the file ";
    static constexpr std::string_view selection = "<ide_selection>The user selected ";
    static_assert(openedFile.size() == 42 && selection.size() == 33);
    std::string_view rest = text;
    while (rest.starts_with("<ide_")) {
        std::string_view closing;
        if (rest.starts_with(openedFile))
            closing = "</ide_opened_file>";
        else if (rest.starts_with(selection))
            closing = "</ide_selection>";
        else
            break;
        // A block ends at its first closing tag; without one, it stays in the result untouched.
        auto at = rest.find(closing);
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + closing.size());
        while (std::size_t n = leadingNewline(rest)) rest.remove_prefix(n);
    }
    return std::string(rest);
}

// Nothing means the text lacks the exact wrapper layout; an empty string means the wrapper was
// there but held neither instruction nor images.
std::optional<std::string> ClaudeTranscript::artifactInstruction(std::string_view text) {
    bool applies = text.starts_with(artifactMarker) ||
                   (text.starts_with(imageLine) && text.find(artifactMarker) != std::string_view::npos);
    if (!applies) return std::nullopt;

    std::string storage;
    auto lines = splitLines(text, storage);
    std::size_t k = 0;
    while (k < lines.size() && lines[k] == imageLine) ++k;
    // Header, JSON line, note and closing tag are the least that can follow the images; this also
    // keeps the accesses up to `k + 3` in range.
    if (lines.size() - k < 4) return std::nullopt;

    std::string_view header = lines[k];
    // The size test stops the marker's final quote from also serving as the closing one: a header
    // of the marker plus ">" has 34 bytes, passes both text tests, and would make the length below
    // wrap (34 - 33 - 2).
    if (!header.starts_with(artifactMarker) || !header.ends_with("\">") || header.size() < artifactMarker.size() + 2)
        return std::nullopt;
    auto identifier = header.substr(artifactMarker.size(), header.size() - artifactMarker.size() - 2);
    if (!ombrel::Uuid::parse(identifier)) return std::nullopt;

    // nlohmann/json ends its input at a NUL byte; a NUL is never part of a valid JSON text.
    if (lines[k + 1].find('\0') != std::string_view::npos) return std::nullopt;
    if (!json_text::holdsContextObject(lines[k + 1])) return std::nullopt;

    if (!lines[k + 2].starts_with("(The JSON line above is this viewer's live state in the artifact,") ||
        !lines[k + 2].ends_with(")"))
        return std::nullopt;

    std::size_t i = k + 3;
    // Skipping this optional line can move `i` past the end, hence the bound check next.
    if (lines[i] == "<artifact-content-authored-by-others/>") ++i;
    if (i >= lines.size() || lines[i] != "</artifact-view-context>") return std::nullopt;

    std::size_t first = i + 1;
    while (first < lines.size() && lines[first].empty()) ++first;
    std::string body;
    for (std::size_t line = first; line < lines.size(); ++line) {
        if (line > first) body += '\n';
        body += lines[line];
    }
    // Each leading image line counts as one image: two of them before the wrapper and the body
    // "Fix" give "Fix", a blank line and "첨부 이미지 2장".
    std::string note = k == 0 ? std::string() : "첨부 이미지 " + std::to_string(k) + "장";
    if (body.empty()) return note;
    if (note.empty()) return body;
    return body + "\n\n" + note;
}

}  // namespace corvel
