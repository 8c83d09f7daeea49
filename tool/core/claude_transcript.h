// The turn tracker of one Claude Code session, fed line by line from its transcript.
#pragma once

#include "core/lines.h"
#include "common/uuid.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// One turn of a conversation.
struct KivoTask {
    std::string id;  // thread identifier, "/", and the prompt record's "uuid" as written
    std::string thread;
    std::string status;  // "running", "unknown", "stopped" or "done"

    friend bool operator==(const KivoTask&, const KivoTask&) = default;
};

class ClaudeTranscript {
public:
    static constexpr std::size_t maxTurns = 16;

    // `history` and `firstLiveMessage` take no part in the rules the command tool relies on
    // (it passes neither); they are accepted and ignored.
    explicit ClaudeTranscript(const ombrel::Uuid& session, bool history = false,
                              std::optional<std::string> firstLiveMessage = std::nullopt);
    ~ClaudeTranscript();
    ClaudeTranscript(ClaudeTranscript&&) noexcept;
    ClaudeTranscript& operator=(ClaudeTranscript&&) noexcept;

    // Applies one line. Throws std::bad_alloc when memory runs out, and only then: a line that
    // cannot be read for want of memory must not pass for one that is not JSON.
    void consume(std::string_view line);
    void reset();  // never throws
    // Reads the lines appended to the transcript since the last call through `lines`, with
    // `reset` and `consume` as its callbacks; a large stretch of new lines is scanned on
    // several threads, with the same result. Throws what `lines.read` throws.
    FileTime read(const std::filesystem::path& transcript);

    const ombrel::Uuid& session() const { return session_; }
    const std::string& thread() const { return thread_; }

    Lines lines;
    std::vector<KivoTask> turns;
    bool vscode = false;

    // Prompt text cleaners. All are pure; they throw nothing but std::bad_alloc.

    // Whether a user record is the summary Claude Code writes when it carries a conversation
    // over into a new context.
    static bool isCompactSummary(const nlohmann::json& record);
    // The same rule over the record's values already read: the two summary flags and
    // "isSynthetic" (each true only when a JSON true), and the message's summary text (the
    // content string, or the first item's "text" of a content list of objects), if any.
    static bool isCompactSummary(bool flagged, bool flaggedSnakeCase, bool synthetic,
                                 std::optional<std::string_view> text);
    // The prompt without the VS Code context blocks (opened file, selection) ahead of it.
    static std::string editorInstruction(std::string_view text);
    // The user's words after an artifact-view context block, with a note on the images
    // attached ahead of it; nullopt when the text is not such a prompt.
    static std::optional<std::string> artifactInstruction(std::string_view text);

private:
    struct Reader;   // simdjson parsers and scratch buffers of one thread, kept out of this header
    class Threaded;  // what `read` hands `lines`

    void step(std::string_view line);  // `line` followed by Lines::padding readable bytes

    ombrel::Uuid session_;
    std::string thread_;
    std::unique_ptr<Reader> reader_;
};

}  // namespace corvel
