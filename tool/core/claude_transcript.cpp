// The turn tracker.
//
// Each line is first scanned for the few values the rules read (claude_transcript_scan.h);
// the scan skips the bulk of a record (tool results, assistant text, images) at memory speed
// and checks nothing. A line whose values would change the tracker is then parsed in full by
// simdjson's DOM parser before the change is made, so a line that is not valid JSON never
// changes anything, and a line that would change nothing needs no parse. simdjson refuses
// integers beyond 64 bits, which JSON allows; such a line is parsed again with nlohmann/json,
// which reads them as doubles.
#include "claude_transcript.h"

#include "claude_id.h"
#include "claude_transcript_scan.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstring>

namespace corvel {

namespace {

using scan::ItemKind;

constexpr std::string_view apiRequestPrefix = R"({"type":"api-request-)";
static_assert(apiRequestPrefix.size() == 21);
static_assert(corvel::Lines::padding >= simdjson::SIMDJSON_PADDING, "lines are parsed where they were read");

// The platform's JSON reader takes a UTF-8 byte order mark ahead of the text; simdjson does not.
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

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

bool startsIgnored(std::string_view text) {
    for (std::string_view prefix : {"<local-command-", "<command-name>", "<system-reminder>", "<task-notification>"})
        if (text.starts_with(prefix)) return true;
    return false;
}

}  // namespace

struct ClaudeTranscript::Parsers {
    simdjson::dom::parser checker;
    simdjson::dom::parser strings;
    PaddedBuffer line;   // lines that do not come from `lines`
    PaddedBuffer token;  // string tokens being unescaped

    // The text of a JSON string, or nullopt when its escapes are not valid.
    std::optional<std::string> unescape(const scan::Text& text) {
        if (!text.escaped) return std::string(text.raw);
        // The quotes around the raw bytes are part of the line.
        std::string_view view;
        auto held = token.hold({text.raw.data() - 1, text.raw.size() + 2});
        if (strings.parse(held.data(), held.size(), false).get_string().get(view)) return std::nullopt;
        return std::string(view);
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
    // simdjson's only refusal of valid JSON: integers beyond 64 bits. nlohmann/json takes a NUL
    // byte for the end of its input, so it would accept a record with bytes after it; a NUL
    // is never part of a valid JSON text.
    if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE)
        return line.find('\0') == std::string_view::npos && nlohmann::json::accept(line);
    return false;
}

void ClaudeTranscript::apply(std::string_view line) {
    if (line.starts_with(apiRequestPrefix)) return;  // API request records are never read
    if (!lines.padded(line)) line = parsers_->line.hold(line);
    if (line.starts_with(byteOrderMark)) line.remove_prefix(byteOrderMark.size());

    scan::Record record;
    if (!scan::read(line, record)) return;

    if (record.sidechain || record.meta || !record.type) return;
    bool user = scan::equals(*record.type, "user");
    if (!user && !scan::equals(*record.type, "assistant")) return;
    if (user) {
        std::optional<scan::Text> summaryToken = record.contentText;
        if (!summaryToken && !record.items.empty()) summaryToken = record.items.front().text;
        std::optional<std::string> summaryText;
        if (record.synthetic && summaryToken) summaryText = parsers_->unescape(*summaryToken);
        if (isCompactSummary(record.compactSummary, record.compactSummarySnakeCase, record.synthetic,
                             summaryText ? std::optional<std::string_view>(*summaryText) : std::nullopt))
            return;
    }
    if (!record.message || !record.timestamp) return;

    bool newVscode = vscode;
    if (record.entrypoint && !record.synthetic) newVscode = scan::equals(*record.entrypoint, "claude-vscode");

    enum class Change { none, stop, append, done } change = Change::none;
    std::string uuid;
    if (user) {
        bool toolResult = record.toolUseResult || record.sourceToolAssistant;
        for (const auto& item : record.items) toolResult = toolResult || item.kind == ItemKind::toolResult;
        if (!toolResult && record.uuid) {
            auto text = parsers_->unescape(*record.uuid);
            if (!text) return;
            uuid = std::move(*text);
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
    } else if (!turns.empty() && record.stopReason && scan::equals(*record.stopReason, "end_turn")) {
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
            turns.push_back({thread_ + "/" + uuid, thread_, "running"});
            if (turns.size() > maxTurns) turns.erase(turns.begin());
            break;
    }
}

}  // namespace corvel
