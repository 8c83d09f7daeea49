// The running-turn check of the "claude" command.
#pragma once

#include "core/claude_transcript.h"
#include "common/uuid.h"

#include <filesystem>
#include <string>

namespace corvel {

// Whether a given turn is still the running last turn of a Claude Code session hosted by the
// Claude desktop app. Holds the transcript reader, so a later call reads only what was
// appended since the previous one.
class RunningTurn {
public:
    RunningTurn(std::filesystem::path root, const ombrel::Uuid& session, std::string desktopSession,
                std::filesystem::path chatRecordFolder, std::filesystem::path transcript, const ombrel::Uuid& turn);
    RunningTurn(const RunningTurn&) = delete;
    RunningTurn& operator=(const RunningTurn&) = delete;

    // The running-turn check: false for every "no"; throws the chat record check's and the
    // transcript reader's errors.
    bool current();

    const ClaudeTranscript& tracker() const { return tracker_; }

private:
    std::filesystem::path root_;
    std::string thread_;
    std::string desktopSession_;
    ombrel::Uuid session_;
    std::filesystem::path chatRecordFolder_;
    ClaudeTranscript tracker_;
    std::filesystem::path transcript_;
    std::string turnID_;  // thread identifier, "/", lower-case turn UUID
};

}  // namespace corvel
