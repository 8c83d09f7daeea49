// The dispatcher as a process on scripted desktops: "claude" from the running-turn check to
// the press, and "claude-reload" to its reply.
#include "desktop_fixture.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sstream>

namespace corvel {
namespace {

using nlohmann::json;
using namespace testing;
namespace fs = std::filesystem;

const std::string session = "0d3c5b4e-1f2a-4b6c-8d9e-0a1b2c3d4e5f";
const std::string turn = "aaaaaaaa-1111-4111-8111-111111111111";

// One transcript line whose uuid is the turn that stop names, so that turn counts as running until
// endTurn is appended.
std::string prompt() {
    return R"({"type":"user","message":{"role":"user","content":"do it"},"uuid":")" + turn +
           R"(","timestamp":"2025-07-19T22:21:00.576Z","sessionId":")" + session + "\"}\n";
}
std::string endTurn() {
    return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"done"}],)"
           R"("stop_reason":"end_turn"},"uuid":"cccccccc-3333-4333-8333-333333333333","timestamp":"2025-07-19T22:21:04.265Z"})"
           "\n";
}

using testsupport::readFile;
using testsupport::writeFile;

// A Claude Code root whose session runs a turn in the usual Claude desktop chat.
class ScriptedRun : public ::testing::Test {
protected:
    // Leaves the session busy, in a chat that is not archived, with a prompt and no answer in its
    // transcript: the state in which a stop can succeed.
    ScriptedRun() {
        liveRecord("busy");
        // Ties the chat to the session: the file is named after the chat and its cliSessionId
        // holds the session. It lies under config, which the program gets as XDG_CONFIG_HOME.
        writeFile(config / "Claude/claude-code-sessions/group" / (std::string(chatID) + ".json"),
                  json{{"sessionId", chatID}, {"cliSessionId", session}, {"isArchived", false}}.dump());
        writeFile(transcript, prompt());
    }

    // Each call writes the same file, so the session has one record at a time. The pid is the
    // test's own, a process that stays alive while the program runs.
    void liveRecord(const std::string& status) {
        writeFile(root / "sessions/1.json", json{{"sessionId", session},
                                                 {"pid", ::getpid()},
                                                 {"status", status},
                                                 {"entrypoint", "claude-desktop"},
                                                 {"hostSessionId", chatID}}
                                                    .dump());
    }

    // Runs the scripted Corvel on `desktop`; returns the reply.
    std::string corvel(const json& desktop, const std::vector<std::string>& values) {
        writeFile(home.path() / "desktop.json", desktop.dump());
        auto run = testsupport::runProgram(
                CORVEL_SCRIPTED_PATH, values,
                std::vector<std::string>{"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + config.string(),
                                         "CORVEL_SCRIPTED_DESKTOP=" + (home.path() / "desktop.json").string(),
                                         "CORVEL_SCRIPTED_EVENTS=" + events().string()});
        // A refusal is a reply like any other, with an error member in the JSON, so the status is
        // 0 for it too.
        EXPECT_EQ(run.status, 0);
        return run.out;
    }

    std::string stop(const json& desktop) {
        return corvel(desktop, {"claude", session, turn, root.string(), transcript.string()});
    }

    fs::path events() const { return home.path() / "events"; }
    std::vector<std::string> eventLines() const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(events()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The order of these members matters, since they are initialised as declared: root and config
    // are built from home, and transcript from root.
    TempFolder home;
    fs::path root = home.path() / "claude";
    fs::path config = home.path() / "config";
    fs::path transcript = root / "projects/-home-me-work" / (session + ".jsonl");
};

const std::string pressedReply = R"({"message":"Claude 원본 채팅에 중단을 요청했어요."})";
const std::string staleReply = R"({"error":"선택한 실행이 끝났거나 다른 작업으로 바뀌었어요."})";

TEST_F(ScriptedRun, StopsTheRunningTurnInItsDesktopChat) {
    EXPECT_EQ(stop(claudeDesktop()), pressedReply);
    auto lines = eventLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              std::string("open claude://code/continue?session=") + chatID + " with " + claudeLocation + " activating");
    EXPECT_EQ(lines.back(), "press stop");
}

TEST_F(ScriptedRun, PressesNothingWhenTheTurnEndsWhileTheChatOpens) {
    json desktop = claudeDesktop();
    // Opening the chat also appends the end of the turn to the transcript. The turn is still
    // running when the program starts and over once the chat is open, so a check made only at the
    // start would press the button.
    desktop["apps"][0]["open"]["then"]["append"] = {{"path", transcript.string()}, {"text", endTurn()}};
    EXPECT_EQ(stop(desktop), staleReply);
    for (const auto& line : eventLines()) EXPECT_NE(line, "press stop");
}

TEST_F(ScriptedRun, ReportsTheStopActionsFailures) {
    json untrusted = claudeDesktop();
    untrusted["trusted"] = false;
    json page = chatPage();
    // The path leads to composer and then stop in chatPage. The button stays on the page but is
    // disabled, and that counts as not found.
    page["children"][0]["children"][0]["attributes"]["AXEnabled"] = false;
    struct Case {
        const char* name;
        json desktop;
        std::string reply;
    };
    const Case cases[] = {
            {"not trusted", untrusted,
             R"({"error":"실행 중인 키보에 손쉬운 사용 권한이 없어요. 설정에서 이미 켜져 있다면 기존 키보 항목을 제거하고 현재 앱을 다시 추가해 주세요."})"},
            {"no enabled stop button", claudeDesktop(page),
             R"({"error":"선택한 Claude 채팅에서 활성 중지 버튼을 찾지 못했어요."})"},
            {"no Claude app", json{{"apps", json::array()}}, R"({"error":"원본 Claude 채팅을 확인할 수 없어요."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(events());
        EXPECT_EQ(stop(c.desktop), c.reply);
    }
}

TEST_F(ScriptedRun, RefusesASecondRunWhileTheLockIsHeld) {
    const fs::path lock = config / "studio.ombrel.kivodesk" / "desktop-input.lock";
    fs::create_directories(lock.parent_path());
    // The lock belongs to this open file, so the program's own attempt on the same path fails
    // while fd is open. Close-on-exec keeps a started program from inheriting fd, so closing it
    // here does release the lock.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(stop(claudeDesktop()), R"({"error":"다른 키보 창에서 원본 채팅에 전송하고 있어요."})");
    // Nothing is recorded, so the lock is tried before the chat is opened.
    EXPECT_TRUE(eventLines().empty());
    ::close(fd);
    EXPECT_EQ(stop(claudeDesktop()), pressedReply);
}

TEST_F(ScriptedRun, ReloadsPluginsInAnIdleDesktopChat) {
    liveRecord("idle");
    writeFile(root / "ombrel-portable-prompts" / (session + ".pick"), "");
    // Other labels and roles than in claude_reload_test.cpp: a combo box with a Korean filter
    // label, a button for the entry and "Slash commands" for the menu.
    json chat = json::parse(R"json({"id": "chat", "role": "AXWebArea", "children": [
        {"id": "list", "role": "AXList", "hidden": true, "attributes": {"AXTitle": "Commands"}, "children": [
            {"id": "entry", "role": "AXButton", "attributes": {"AXTitle": "/reload-plugins"}}]},
        {"id": "filter", "role": "AXComboBox", "hidden": true,
         "attributes": {"AXDescription": "명령 필터링…", "AXValue": ""},
         "onValue": {"reload-plugins": {"show": ["list"]}}},
        {"id": "menu", "role": "AXButton", "attributes": {"AXTitle": "Slash commands"},
         "onPress": {"show": ["filter"]}}]})json");
    chat["attributes"]["AXURL"] = {{"url", std::string("https://claude.ai/epitaxy/") + chatID}};
    json desktop = claudeDesktop(chat);
    // The pid is the one in the live record, the test's, not that of the program that is started.
    const std::vector<std::string> reload{"claude-reload", session, chatID, root.string(), std::to_string(::getpid())};
    EXPECT_EQ(corvel(desktop, reload), R"({"requested":true})");
    EXPECT_EQ(eventLines().back(), "press entry");

    writeFile(root / "ombrel-portable-prompts" / (session + ".claimed"), "");
    // Events are appended to the file, so those of the first run have to go before the second is
    // checked for none.
    fs::remove(events());
    EXPECT_EQ(corvel(desktop, reload), R"({"requested":false})");
    EXPECT_TRUE(eventLines().empty());
}

}  // namespace
}  // namespace corvel
