// A fixture Claude Code configuration root with one session hosted by the Claude desktop app:
// its live record, its desktop chat record and its transcript.
#pragma once

#include "fixture.h"

namespace testfix {

// The constructor puts this id into all three files; they belong together only while it is the
// same in each.
inline const std::string session = "0d3c5b4e-1f2a-4b6c-8d9e-0a1b2c3d4e5f";
inline const std::string chatID = "local_9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
inline const std::string turnA = "aaaaaaaa-1111-4111-8111-111111111111";
inline const std::string turnB = "bbbbbbbb-2222-4222-8222-222222222222";

// Builds one transcript line. `text` goes into the JSON unescaped, so quotes and backslashes in it
// must already be escaped.
inline std::string prompt(const std::string& uuid, const std::string& text = "do it") {
    return R"({"type":"user","message":{"role":"user","content":")" + text + R"("},"uuid":")" + uuid +
           R"(","timestamp":"2025-07-19T22:21:00.576Z","sessionId":")" + session + "\"}\n";
}
// The uuid is fixed, so a transcript that takes this line twice repeats it.
inline std::string endTurn() {
    return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"done"}],)"
           R"("stop_reason":"end_turn"},"uuid":"cccccccc-3333-4333-8333-333333333333","timestamp":"2025-07-19T22:21:04.265Z"})"
           "\n";
}
inline std::string interrupt() {
    return R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user]"}]},)"
           R"("uuid":"dddddddd-4444-4444-8444-444444444444","timestamp":"2025-07-19T22:21:05.000Z"})"
           "\n";
}

struct ClaudeRoot {
    // Must stay first: members are initialised in order of declaration, and the paths below are
    // built from it and from each other.
    TempDir home;
    fs::path root = home.path() / "claude";
    // Only a path; the constructor does not set the variable.
    fs::path config = home.path() / "config";  // XDG_CONFIG_HOME
    fs::path chats = config / "Claude/claude-code-sessions";
    fs::path transcript = root / "projects/-home-me-work" / (session + ".jsonl");

    // Starts in the middle of a turn: the status is "busy" and the transcript holds a prompt with
    // no `endTurn` or `interrupt` after it.
    ClaudeRoot() {
        liveRecord(R"("status":"busy","entrypoint":"claude-desktop","hostSessionId":")" + chatID + "\"");
        writeFile(chats / "group" / (chatID + ".json"),
                  R"({"sessionId":")" + chatID + R"(","cliSessionId":")" + session + R"(","isArchived":false})");
        writeFile(transcript, prompt(turnA));
    }
    // Replaces the session's live record; `fields` are the keys besides "sessionId" and "pid".
    void liveRecord(const std::string& fields, const std::string& pid = livePid()) const {
        // `pid` is written unquoted and so becomes a JSON number. Empty `fields` adds no comma,
        // which would make the record invalid.
        writeFile(root / "sessions/1.json",
                  "{\"sessionId\":\"" + session + "\",\"pid\":" + pid + (fields.empty() ? "" : "," + fields) + "}");
    }
};

}  // namespace testfix
