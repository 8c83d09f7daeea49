// The "claude" command all the way through the stop action, on a scripted Claude desktop app:
// the running-turn check that the stop action repeats before its press reads what changed in
// the session's files since the first check.
#include "claude_root.h"
#include "platform/desktop.h"
#include "command/dispatcher.h"
#include "common/json_writer.h"
#include "platform/scripted/scripted_desktop.h"

#include <algorithm>
#include <cctype>

namespace {

using namespace testfix;
using nlohmann::json;

// Also marks the cases in which a press is expected: the first test demands the press event
// exactly where a case's reply equals this string.
const std::string pressed = R"({"message":"Claude 원본 채팅에 중단을 요청했어요."})";
const std::string stale = R"({"error":"선택한 실행이 끝났거나 다른 작업으로 바뀌었어요."})";

// The Claude desktop app with the session's chat in a window that the chat's link brings to the
// front; `onOpen` is what else happens when the link is opened.
json claudeApp(const json& onOpen) {
    json page = json::parse(R"({"id": "web", "role": "AXWebArea", "children": [
        {"id": "composer", "role": "AXGroup", "children": [
            {"id": "stop", "role": "AXButton", "attributes": {"AXTitle": "Stop response"}},
            {"id": "box", "role": "AXGroup", "children": [
                {"id": "prompt", "role": "AXTextArea", "attributes": {"AXTitle": "Prompt"}}]}]}]})");
    // Added after parsing because the raw literal cannot take in the run-time `chatID`. The URL is
    // what ties this page to the session's chat.
    page["attributes"]["AXURL"] = {{"url", "https://claude.ai/epitaxy/" + chatID}};
    // The case's own reaction and the window switch go into one object, so a single opening of the
    // link does both. An empty object from `onOpen` leaves just the switch to the chat window.
    json reaction = onOpen;
    reaction["focusWindow"] = "chat-window";
    // The app starts with the focus on a window that holds no chat, so the chat comes to the front
    // only through the opening of its link.
    return {{"trusted", true},
            {"apps", json::array({{{"bundle", "com.anthropic.claudefordesktop"},
                                   {"location", "/opt/Claude/claude-desktop.desktop"},
                                   {"pid", 4242},
                                   {"focusedWindow", "start-window"},
                                   {"open", {{"then", reaction}}},
                                   {"windows", json::array({{{"id", "start-window"}, {"role", "AXWindow"}},
                                                            {{"id", "chat-window"},
                                                             {"role", "AXWindow"},
                                                             {"children", json::array({page})}}})}}})}};
}

// Writes nothing itself: it describes an append that the scripted desktop carries out when the
// link is opened. The first check therefore still reads the untouched file and the second one
// reads the longer one.
json appendTo(const fs::path& file, const std::string& text) {
    return {{"append", {{"path", file.string()}, {"text", text}}}};
}

TEST(ClaudeStop, TheSecondCheckSeesWhatChangedWhileTheChatOpened) {
    struct Case {
        const char* name;
        // Takes the fixture because the paths to append to exist only once the case's own root has
        // been built.
        std::function<json(const ClaudeRoot&)> onOpen;
        std::string reply;
    };
    // All cases start from the same running turn A, so the first check says yes and the reply
    // depends on what the opening appends. An "x" after a record's JSON makes the record
    // unreadable. For the live record that means no running session and the stale error, for the
    // chat record the separate mismatch error.
    const Case cases[] = {
            {"nothing changed", [](const ClaudeRoot&) { return json::object(); }, pressed},
            {"the turn went on with a tool call",
             [](const ClaudeRoot& f) {
                 // A message that stops for a tool call does not end the turn, so turn A is still
                 // running and the press must go ahead. The line ends in a newline like a complete
                 // transcript entry.
                 return appendTo(
                         f.transcript,
                         R"({"type":"assistant","message":{"content":[],"stop_reason":"tool_use"},"timestamp":"t"})"
                         "\n");
             },
             pressed},
            {"the turn ended", [](const ClaudeRoot& f) { return appendTo(f.transcript, endTurn()); }, stale},
            {"the user interrupted it", [](const ClaudeRoot& f) { return appendTo(f.transcript, interrupt()); }, stale},
            {"a new turn began", [](const ClaudeRoot& f) { return appendTo(f.transcript, prompt(turnB)); }, stale},
            {"the live record was spoiled",
             [](const ClaudeRoot& f) { return appendTo(f.root / "sessions/1.json", "x"); }, stale},
            {"the chat record was spoiled",
             [](const ClaudeRoot& f) { return appendTo(f.chats / "group" / (chatID + ".json"), "x"); },
             R"({"error":"원본 채팅과 CLI 기록이 일치하는지 확인할 수 없어요."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClaudeRoot fixture;
        ::setenv("XDG_CONFIG_HOME", fixture.config.c_str(), 1);
        // Built after the fixture, since the reaction holds the fixture's file paths, and anew for
        // each case, so that events of an earlier run cannot count as this one's.
        corvel::scripted::ScriptedDesktop desktop(claudeApp(c.onOpen(fixture)));
        std::string reply;
        try {
            reply = ombrel::writeJson(corvel::Corvel::run(
                    {"Corvel", "claude", session, turnA, fixture.root.string(), fixture.transcript.string()},
                    desktop.desktop));
        } catch (const corvel::CommandError& e) {
            // Gives a thrown error the same JSON shape as a reply, so both kinds of outcome
            // compare with one string. Exceptions of other types are not caught here and fail the
            // test.
            reply = ombrel::writeJson({{"error", e.errorDescription()}});
        }
        EXPECT_EQ(reply, c.reply);
        auto events = desktop.events();
        bool didPress = std::find(events.begin(), events.end(), "press stop") != events.end();
        // The reply alone would not show a button pressed before the run reported an error, so the
        // recorded event, named after the button's id "stop", is checked as well.
        EXPECT_EQ(didPress, c.reply == pressed);
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

// Just the two ids change case here; the root and the transcript path are passed as the fixture
// made them, so the ids must match the files' contents without regard to case.
TEST(ClaudeStop, SessionAndTurnInUpperCase) {
    ClaudeRoot fixture;
    ::setenv("XDG_CONFIG_HOME", fixture.config.c_str(), 1);
    corvel::scripted::ScriptedDesktop desktop(claudeApp(json::object()));
    auto upper = [](std::string text) {
        // `std::toupper` is undefined for negative values other than EOF, which a plain `char` may
        // hold, hence the cast to unsigned first.
        for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return text;
    };
    EXPECT_EQ(ombrel::writeJson(corvel::Corvel::run({"Corvel", "claude", upper(session), upper(turnA),
                                                     fixture.root.string(), fixture.transcript.string()},
                                                    desktop.desktop)),
              pressed);
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(ClaudeStop, NoSecondCheckWhenTheFirstSaysNo) {
    ClaudeRoot fixture;
    // Written to the file at once, unlike `appendTo`, so the turn is already over when the first
    // check reads it.
    appendFile(fixture.transcript, endTurn());
    ::setenv("XDG_CONFIG_HOME", fixture.config.c_str(), 1);
    corvel::scripted::ScriptedDesktop desktop(claudeApp(json::object()));
    EXPECT_THROW(corvel::Corvel::run(
                         {"Corvel", "claude", session, turnA, fixture.root.string(), fixture.transcript.string()},
                         desktop.desktop),
                 corvel::CommandError);
    EXPECT_TRUE(desktop.events().empty());  // the app was not even opened
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
