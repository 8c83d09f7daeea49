// The turn tracker of one Claude Code session, fed line by line from its transcript.
#pragma once

#include "lines.h"
#include "uuid.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// One turn of a conversation.
struct KivoTask {
    std::string id;      // thread identifier, "/", and the prompt record's "uuid" as written
    std::string thread;
    std::string status;  // "running", "unknown", "stopped" or "done"
};

class ClaudeTranscript {
public:
    explicit ClaudeTranscript(const ombrel::Uuid& session, bool history = false,
                              std::optional<std::string> firstLiveMessage = std::nullopt);

    void consume(std::string_view line);  // never throws
    void reset();                         // never throws

    Lines lines;
    std::vector<KivoTask> turns;
    bool vscode = false;

    // The prompt text cleaners are static members declared by the tracker's implementation.
};

}  // namespace corvel
