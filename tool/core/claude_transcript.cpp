// The turn tracker.
//
// Each line is read in one pass with simdjson's On Demand API, which picks out the few values
// the rules look at and skips the rest (tool results, assistant text, images) without building
// anything. That pass does not check the grammar of what it skips, so a line whose values would
// change the tracker is then checked in full with simdjson's DOM parser before the change is
// made: a line that is not valid JSON never changes anything, and a line that would change
// nothing needs no check. simdjson refuses numbers beyond 64 bits that JSON allows; such a line
// is checked again with nlohmann/json, which reads them as doubles.
#include "claude_transcript.h"

#include "claude_id.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstring>

namespace corvel {

namespace {

using simdjson::ondemand::json_type;

constexpr std::string_view apiRequestPrefix = R"({"type":"api-request-)";
static_assert(apiRequestPrefix.size() == 21);

// A byte buffer with simdjson's padding behind its contents.
struct PaddedBuffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;

    std::string_view hold(std::string_view bytes) {
        if (bytes.size() > capacity || !data) {
            capacity = std::max(bytes.size(), capacity * 2);
            data.reset(new char[capacity + simdjson::SIMDJSON_PADDING]);
        }
        if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
        std::memset(data.get() + bytes.size(), ' ', simdjson::SIMDJSON_PADDING);
        return {data.get(), bytes.size()};
    }
};

enum class ItemKind { other, text, image, toolResult };

struct Item {
    ItemKind kind = ItemKind::other;
    std::optional<std::string_view> text;  // the raw JSON string token of "text", quotes included
};

// The values of one record that the rules read. Views point into the line or the parser's
// string buffer. When a key appears twice, the later value counts.
struct Record {
    std::optional<std::string_view> type, entrypoint, uuid, stopReason;
    bool sidechain = false, meta = false, synthetic = false;
    bool compactSummary = false, compactSummarySnakeCase = false;
    bool message = false, timestamp = false;
    bool toolUseResult = false, sourceToolAssistant = false, origin = false;
    bool promptSource = false, turnOrigin = false, permissionMode = false;
    // Message content: a raw string token, or a list of objects.
    std::optional<std::string_view> contentText;
    std::vector<Item> items;
};

template <typename Result, typename Value>
bool take(Result&& result, Value& value) {
    return !std::forward<Result>(result).get(value);
}

bool isTrue(simdjson::ondemand::value& value) {
    json_type type{};
    bool flag = false;
    return take(value.type(), type) && type == json_type::boolean && take(value.get_bool(), flag) && flag;
}

// Text value, or nullopt for any other type. False when the line turned out not to be JSON.
bool text(simdjson::ondemand::value& value, std::optional<std::string_view>& out) {
    out.reset();
    json_type type{};
    if (!take(value.type(), type)) return false;
    if (type != json_type::string) return true;
    std::string_view s;
    if (!take(value.get_string(), s)) return false;
    out = s;
    return true;
}

// The raw token of a string value (quotes included, trailing whitespace cut), for unescaping
// later when it is needed.
bool rawText(simdjson::ondemand::value& value, std::optional<std::string_view>& out) {
    out.reset();
    json_type type{};
    if (!take(value.type(), type)) return false;
    if (type != json_type::string) return true;
    std::string_view token = value.raw_json_token();
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                              token.back() == '\r'))
        token.remove_suffix(1);
    out = token;
    return true;
}

bool readItem(simdjson::ondemand::object item, Item& out) {
    for (auto fieldResult : item) {
        simdjson::ondemand::field field;
        std::string_view key;
        if (!take(std::move(fieldResult), field) || !take(field.unescaped_key(), key)) return false;
        simdjson::ondemand::value& value = field.value();
        if (key == "type") {
            std::optional<std::string_view> type;
            if (!text(value, type)) return false;
            out.kind = !type                   ? ItemKind::other
                       : *type == "text"        ? ItemKind::text
                       : *type == "image"       ? ItemKind::image
                       : *type == "tool_result" ? ItemKind::toolResult
                                                : ItemKind::other;
        } else if (key == "text") {
            if (!rawText(value, out.text)) return false;
        }
    }
    return true;
}

bool readMessage(simdjson::ondemand::object message, Record& record) {
    for (auto fieldResult : message) {
        simdjson::ondemand::field field;
        std::string_view key;
        if (!take(std::move(fieldResult), field) || !take(field.unescaped_key(), key)) return false;
        simdjson::ondemand::value& value = field.value();
        if (key == "stop_reason") {
            if (!text(value, record.stopReason)) return false;
        } else if (key == "content") {
            record.contentText.reset();
            record.items.clear();
            json_type type{};
            if (!take(value.type(), type)) return false;
            if (type == json_type::string) {
                if (!rawText(value, record.contentText)) return false;
            } else if (type == json_type::array) {
                simdjson::ondemand::array list;
                if (!take(value.get_array(), list)) return false;
                bool objects = true;
                for (auto elementResult : list) {
                    simdjson::ondemand::value element;
                    json_type elementType{};
                    if (!take(std::move(elementResult), element) || !take(element.type(), elementType)) return false;
                    if (elementType != json_type::object) {
                        objects = false;  // the list counts as empty; its other elements need no look
                        continue;
                    }
                    if (!objects) continue;
                    simdjson::ondemand::object object;
                    Item item;
                    if (!take(element.get_object(), object) || !readItem(object, item)) return false;
                    record.items.push_back(item);
                }
                if (!objects) record.items.clear();
            }
        }
    }
    return true;
}

bool readRecord(simdjson::ondemand::object object, Record& record) {
    for (auto fieldResult : object) {
        simdjson::ondemand::field field;
        std::string_view key;
        if (!take(std::move(fieldResult), field) || !take(field.unescaped_key(), key)) return false;
        simdjson::ondemand::value& value = field.value();
        bool ok = true;
        if (key == "type") ok = text(value, record.type);
        else if (key == "message") {
            record.message = false;
            record.stopReason.reset();
            record.contentText.reset();
            record.items.clear();
            json_type type{};
            ok = take(value.type(), type);
            if (ok && type == json_type::object) {
                simdjson::ondemand::object message;
                record.message = true;
                ok = take(value.get_object(), message) && readMessage(message, record);
            }
        } else if (key == "timestamp") {
            json_type type{};
            ok = take(value.type(), type);
            record.timestamp = type == json_type::string;
        } else if (key == "uuid") ok = text(value, record.uuid);
        else if (key == "entrypoint") ok = text(value, record.entrypoint);
        else if (key == "isSidechain") record.sidechain = isTrue(value);
        else if (key == "isMeta") record.meta = isTrue(value);
        else if (key == "isSynthetic") record.synthetic = isTrue(value);
        else if (key == "isCompactSummary") record.compactSummary = isTrue(value);
        else if (key == "is_compact_summary") record.compactSummarySnakeCase = isTrue(value);
        else if (key == "toolUseResult") record.toolUseResult = true;
        else if (key == "sourceToolAssistantUUID") record.sourceToolAssistant = true;
        else if (key == "origin") record.origin = true;
        else if (key == "promptSource") record.promptSource = true;
        else if (key == "turnOrigin") record.turnOrigin = true;
        else if (key == "permissionMode") record.permissionMode = true;
        if (!ok) return false;
    }
    return true;
}

bool startsIgnored(std::string_view text) {
    for (std::string_view prefix : {"<local-command-", "<command-name>", "<system-reminder>", "<task-notification>"})
        if (text.starts_with(prefix)) return true;
    return false;
}

}  // namespace

struct ClaudeTranscript::Parsers {
    simdjson::ondemand::parser reader;
    simdjson::dom::parser checker;
    simdjson::dom::parser strings;
    PaddedBuffer line;   // lines that do not come from `lines`
    PaddedBuffer token;  // string tokens being unescaped

    // The text of a raw JSON string token, or nullopt when it is not one.
    std::optional<std::string> unescape(std::string_view raw) {
        std::string_view text;
        auto held = token.hold(raw);
        if (strings.parse(held.data(), held.size(), false).get_string().get(text)) return std::nullopt;
        return std::string(text);
    }
};

ClaudeTranscript::ClaudeTranscript(const ombrel::Uuid& session, bool /*history*/,
                                   std::optional<std::string> /*firstLiveMessage*/)
    : session_(session), thread_(ClaudeID::thread(session)), parsers_(std::make_unique<Parsers>()) {}

ClaudeTranscript::~ClaudeTranscript() = default;
ClaudeTranscript::ClaudeTranscript(ClaudeTranscript&&) noexcept = default;
ClaudeTranscript& ClaudeTranscript::operator=(ClaudeTranscript&&) noexcept = default;

void ClaudeTranscript::reset() {
    vscode = false;
    turns.clear();
}

void ClaudeTranscript::consume(std::string_view line) {
    try {
        apply(line);
    } catch (...) {
        // Only an allocation can fail here; the line is then passed over like any unreadable one.
    }
}

bool ClaudeTranscript::valid(std::string_view line) {
    auto error = parsers_->checker.parse(line.data(), line.size(), false).error();
    if (error == simdjson::SUCCESS) return true;
    // simdjson's only refusal of valid JSON: integers beyond 64 bits.
    if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE)
        return nlohmann::json::accept(line);
    return false;
}

void ClaudeTranscript::apply(std::string_view line) {
    if (line.starts_with(apiRequestPrefix)) return;  // API request records are never read
    if (!lines.padded(line)) line = parsers_->line.hold(line);

    simdjson::ondemand::document document;
    simdjson::ondemand::object object;
    Record record;
    if (parsers_->reader.iterate(line.data(), line.size(), line.size() + simdjson::SIMDJSON_PADDING).get(document) ||
        document.get_object().get(object) || !readRecord(object, record))
        return;

    if (record.sidechain || record.meta || !record.type) return;
    bool user = *record.type == "user";
    if (!user && *record.type != "assistant") {
        return;
    }
    if (user) {
        std::optional<std::string_view> summaryToken = record.contentText;
        if (!summaryToken && !record.items.empty()) summaryToken = record.items.front().text;
        std::optional<std::string> summaryText;
        if (record.synthetic && summaryToken) summaryText = parsers_->unescape(*summaryToken);
        if (isCompactSummary(record.compactSummary, record.compactSummarySnakeCase, record.synthetic,
                             summaryText ? std::optional<std::string_view>(*summaryText) : std::nullopt))
            return;
    }
    if (!record.message || !record.timestamp) return;

    bool newVscode = vscode;
    if (record.entrypoint && !record.synthetic) newVscode = *record.entrypoint == "claude-vscode";

    enum class Change { none, stop, append, done } change = Change::none;
    if (user) {
        bool toolResult = record.toolUseResult || record.sourceToolAssistant;
        for (const auto& item : record.items) toolResult = toolResult || item.kind == ItemKind::toolResult;
        if (!toolResult && record.uuid) {
            std::string prompt;
            if (record.contentText) {
                if (auto text = parsers_->unescape(*record.contentText)) prompt = std::move(*text);
                else return;
            } else {
                bool first = true;
                for (const auto& item : record.items) {
                    std::optional<std::string> piece;
                    if (item.kind == ItemKind::text && item.text) {
                        piece = parsers_->unescape(*item.text);
                        if (!piece) return;
                    } else if (item.kind == ItemKind::image) {
                        piece = "[이미지]";
                    }
                    if (!piece) continue;
                    if (!first) prompt += '\n';
                    prompt += *piece;
                    first = false;
                }
            }
            if (newVscode && !record.origin) {
                prompt = editorInstruction(prompt);
            } else if (auto cleaned = artifactInstruction(prompt)) {
                prompt = std::move(*cleaned);
            }
            bool interrupt = record.items.size() == 1 && !record.promptSource && !record.turnOrigin &&
                             !record.permissionMode &&
                             (prompt == "[Request interrupted by user]" ||
                              prompt == "[Request interrupted by user for tool use]");
            if (interrupt && !turns.empty()) change = Change::stop;
            else if (!prompt.empty() && !startsIgnored(prompt)) change = Change::append;
        }
    } else if (!turns.empty() && record.stopReason == "end_turn") {
        change = Change::done;
    }

    bool changes = newVscode != vscode || change == Change::append ||
                   (change == Change::stop && turns.back().status != "stopped") ||
                   (change == Change::done && turns.back().status != "done");
    if (!changes || !valid(line)) return;

    vscode = newVscode;
    switch (change) {
        case Change::none: break;
        case Change::stop: turns.back().status = "stopped"; break;
        case Change::done: turns.back().status = "done"; break;
        case Change::append:
            if (!turns.empty() && turns.back().status == "running") turns.back().status = "unknown";
            turns.push_back({thread_ + "/" + std::string(*record.uuid), thread_, "running"});
            if (turns.size() > maxTurns) turns.erase(turns.begin());
            break;
    }
}

}  // namespace corvel
