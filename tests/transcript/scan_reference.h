// The values the transcript scan picks out of a record, read instead with simdjson's DOM
// parser: the reference that the scan is checked against, in tests and under the fuzzer.
#pragma once

#include "core/claude_transcript_scan.h"

#include <simdjson.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

// Gives one record's picked-out values a comparable form that can be filled in two independent
// ways. fromScan copies a scan Record and unescapes its strings, while fromDom parses the same
// line with simdjson and walks the object for the same values. The defaulted equality compares
// every member, so a difference in a flag, a string or the kind, text or order of items makes two
// results unequal. Strings are owned copies and outlive the parser or buffer they came from. An
// absent string is nullopt, which differs from an empty one.
struct Values {
    std::optional<std::string> type, entrypoint, uuid, stopReason, contentText;
    bool sidechain = false, meta = false, synthetic = false, compactSummary = false, compactSummarySnakeCase = false;
    bool message = false, timestamp = false, toolUseResult = false, sourceToolAssistant = false, origin = false;
    bool promptSource = false, turnOrigin = false, permissionMode = false;
    std::vector<std::pair<corvel::scan::ItemKind, std::optional<std::string>>> items;
    friend bool operator==(const Values&, const Values&) = default;
};

// The text of a scanned string, unescaped by simdjson.
inline std::optional<std::string> unescaped(const corvel::scan::Text& text) {
    if (!text.escaped) return std::string(text.raw);
    simdjson::dom::parser parser;
    std::string_view value;
    // The raw text comes without its quotes, so they are put back to make a complete JSON
    // document: a\"b is parsed as "a\"b" and yields a"b. padded_string also supplies the spare
    // bytes simdjson may read past the end.
    simdjson::padded_string token(std::string("\"") + std::string(text.raw) + "\"");
    // A non-zero error code from simdjson means failure, so an invalid escape gives nullopt.
    if (parser.parse(token).get_string().get(value)) return std::nullopt;
    return std::string(value);
}

inline std::optional<std::string> unescaped(const std::optional<corvel::scan::Text>& text) {
    if (!text) return std::nullopt;
    return unescaped(*text);
}

inline Values fromScan(const corvel::scan::Record& r) {
    Values v;
    v.type = unescaped(r.type);
    v.entrypoint = unescaped(r.entrypoint);
    v.uuid = unescaped(r.uuid);
    v.stopReason = unescaped(r.stopReason);
    v.contentText = unescaped(r.contentText);
    v.sidechain = r.sidechain, v.meta = r.meta, v.synthetic = r.synthetic;
    v.compactSummary = r.compactSummary, v.compactSummarySnakeCase = r.compactSummarySnakeCase;
    v.message = r.message, v.timestamp = r.timestamp, v.toolUseResult = r.toolUseResult;
    v.sourceToolAssistant = r.sourceToolAssistant, v.origin = r.origin, v.promptSource = r.promptSource;
    v.turnOrigin = r.turnOrigin, v.permissionMode = r.permissionMode;
    for (const auto& item : r.items) v.items.emplace_back(item.kind, unescaped(item.text));
    return v;
}

inline std::optional<std::string> textOf(simdjson::dom::element e) {
    std::string_view s;
    // The error code rejects any value that is not a string. The view points into the parser's
    // memory, hence the copy below.
    if (e.get_string().get(s)) return std::nullopt;
    return std::string(s);
}

inline bool isTrue(simdjson::dom::element e) {
    bool b = false;
    // Only the literal true counts: null, 1 and the string "true" all give false.
    return !e.get_bool().get(b) && b;
}

// How deep arrays and objects nest in `e`, counting `e` itself when it is one.
inline std::size_t depth(simdjson::dom::element e) {
    // Stays 0 for an empty container, so [] has depth 1, {"a":[1]} has depth 2 and a bare number
    // has depth 0.
    std::size_t inner = 0;
    if (e.is_array()) {
        for (auto item : simdjson::dom::array(e)) inner = std::max(inner, depth(item));
        return inner + 1;
    }
    if (e.is_object()) {
        for (auto [key, value] : simdjson::dom::object(e)) inner = std::max(inner, depth(value));
        return inner + 1;
    }
    return 0;
}

// nullopt when `line` is not an object nested no deeper than the platform's reader allows,
// as simdjson's DOM parser reads it.
inline std::optional<Values> fromDom(std::string_view line) {
    using corvel::scan::ItemKind;
    // Owns the parsed document. Elements, keys and views below are valid only while it lives, so
    // the result must hold copies.
    simdjson::dom::parser parser;
    // The parser gets one level more than the limit, because its own count treats empty and
    // non-empty containers differently. The exact decision is left to depth() below.
    if (parser.allocate(line.size() + 1, corvel::scan::maxDepth + 1)) return std::nullopt;
    simdjson::dom::element root;
    simdjson::dom::object record;
    simdjson::padded_string padded(line);
    if (parser.parse(padded).get(root) || root.get_object().get(record)) return std::nullopt;
    if (depth(root) > corvel::scan::maxDepth) return std::nullopt;
    Values v;
    // Duplicate keys arrive in document order and each one assigns again, so the last wins:
    // "type":"user" followed by "type":5 leaves type as nullopt.
    for (auto [key, value] : record) {
        // Keys follow different rules: some need a string, the flags need a literal true, and
        // those such as toolUseResult count by mere presence, even with the value null.
        if (key == "type")
            v.type = textOf(value);
        else if (key == "entrypoint")
            v.entrypoint = textOf(value);
        else if (key == "uuid")
            v.uuid = textOf(value);
        else if (key == "timestamp")
            v.timestamp = value.is_string();
        else if (key == "isSidechain")
            v.sidechain = isTrue(value);
        else if (key == "isMeta")
            v.meta = isTrue(value);
        else if (key == "isSynthetic")
            v.synthetic = isTrue(value);
        else if (key == "isCompactSummary")
            v.compactSummary = isTrue(value);
        else if (key == "is_compact_summary")
            v.compactSummarySnakeCase = isTrue(value);
        else if (key == "toolUseResult")
            v.toolUseResult = true;
        else if (key == "sourceToolAssistantUUID")
            v.sourceToolAssistant = true;
        else if (key == "origin")
            v.origin = true;
        else if (key == "promptSource")
            v.promptSource = true;
        else if (key == "turnOrigin")
            v.turnOrigin = true;
        else if (key == "permissionMode")
            v.permissionMode = true;
        else if (key == "message") {
            v.message = value.is_object();
            // A repeated "message" replaces the earlier one whole. After {"content":"a"} and then
            // [], neither text nor items may remain.
            v.stopReason.reset();
            v.contentText.reset();
            v.items.clear();
            if (!v.message) continue;
            for (auto [mkey, mvalue] : simdjson::dom::object(value)) {
                if (mkey == "stop_reason") v.stopReason = textOf(mvalue);
                if (mkey != "content") continue;
                // Becomes nullopt when content is an array, so text and items are never both
                // filled.
                v.contentText = textOf(mvalue);
                v.items.clear();
                if (!mvalue.is_array()) continue;
                // One element that is not an object voids the whole list:
                // [{"type":"text"},"x",{"type":"image"}] ends with no items, not two.
                bool objects = true;
                for (auto element : simdjson::dom::array(mvalue)) {
                    if (!element.is_object()) {
                        objects = false;
                        continue;
                    }
                    // An object without a "type" still yields an item, of kind other.
                    std::pair<ItemKind, std::optional<std::string>> item{ItemKind::other, std::nullopt};
                    // The last duplicate wins here too: type "text", text "a", then type "image"
                    // gives an image item that keeps the text "a".
                    for (auto [ikey, ivalue] : simdjson::dom::object(element)) {
                        if (ikey == "type") {
                            auto t = textOf(ivalue);
                            item.first = !t                    ? ItemKind::other
                                         : *t == "text"        ? ItemKind::text
                                         : *t == "image"       ? ItemKind::image
                                         : *t == "tool_result" ? ItemKind::toolResult
                                                               : ItemKind::other;
                        } else if (ikey == "text") {
                            item.second = textOf(ivalue);
                        }
                    }
                    v.items.push_back(item);
                }
                if (!objects) v.items.clear();
            }
        }
    }
    return v;
}

}  // namespace test
